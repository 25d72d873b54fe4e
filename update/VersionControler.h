#pragma once
#include <windows.h>

#include <map>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IVersionControler.h"
#include "vorel/IXMLParser.h"

namespace Vorel {

// The versions of one version file, read once through its parser and kept while the file's
// size and write time stay the same: a check asks for every entry, and the files are large.
struct VersionIndex {
  bool valid = false;
  bool listed = false;  // the file was loaded and holds a "filelist"
  uint64_t size = 0;
  uint64_t writeTime = 0;
  std::map<std::wstring, i32> versions;  // lower-cased entry name -> version (kNoVersion: none)
};

class CVersionControler
    : public IEventProducerImpl<IVersionControlerEvent, TComponentImpl<IVersionControler, CVersionControler, 138, 1, 0>>,
      public IEventImpl<IVersionControlerReadyEvent, 1>,
      public FileManipulate<CVersionControler>,
      public StringManipulate<CVersionControler>,
      public TLogHelp<CVersionControler, 138> {
 public:
  CVersionControler();
  ~CVersionControler() override;

  i32 IsUpdateVersionFileExist() override;
  i32 GetLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) override;
  i32 GetUpdateFileVersion(const wchar_t* downloadType, const wchar_t* fileName) override;
  void SyncLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) override;
  void SetLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName, i32 version) override;
  i32 DeleteLocalFileVersion(const wchar_t* downloadType, const wchar_t* fileName) override;
  i32 IsFileVersionCurrent(const wchar_t* downloadType, const wchar_t* fileName) override;
  i32 IsValidVersion(i32 version) override;
  void LoadUpdateVersionFile() override;
  void Reserved17(u32 value) override;
  void ComponentFinalize() override;

  void OnReady() override;

 private:
  bool InitVersionFiles();
  bool ResolvePaths();
  bool CreateLocalFile();
  // The entry's version in the file (kNoVersion when not listed or unreadable).
  i32 ReadVersion(IXMLParser* parser, const wchar_t* path, VersionIndex* index, const wchar_t* downloadType,
                  const wchar_t* fileName);
  bool Refresh(IXMLParser* parser, const wchar_t* path, VersionIndex* index, bool force, bool* exists = nullptr);
  void WriteVersion(const wchar_t* downloadType, const wchar_t* fileName, i32 version);
  i32 DeleteVersion(const wchar_t* downloadType, const wchar_t* fileName);
  // Loads the local file and enters its "filelist"; a file without one is started afresh.
  bool EnterLocalList();
  // Steps through the children of the entered "filelist" to the entry; FALSE when not listed.
  bool FindEntry(IXMLParser* parser, const std::wstring& key);

  IXMLParser* localParser_ = nullptr;
  IXMLParser* updateParser_ = nullptr;
  wchar_t localPath_[MAX_PATH] = {};
  wchar_t updatePath_[MAX_PATH] = {};
  i32 updateLoaded_ = 0;
  i32 initialised_ = 0;
  VersionIndex local_;
  VersionIndex update_;
};

// "downloadType@fileName", lower-cased for comparison; FALSE (nothing built) when it would not
// fit the 260 characters a reader reads back.
bool BuildEntryKey(const wchar_t* downloadType, const wchar_t* fileName, std::wstring* name, std::wstring* key);

}  // namespace Vorel
