#pragma once
#include <windows.h>

#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/SlimLock.h"
#include "framework/StringManipulate.h"
#include "processregister/PRChangeLog.h"
#include "vorel/IPRStorage.h"
#include "vorel/IProcessRegister.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// The process-register file, held as a document of the XML document component. The document
// is the working copy: value edits stay in it until a save, and a copy that holds edits of
// this process is never replaced by a load of the file. The edits are also kept as a list, so
// that a save lays them over the file as other processes left it, and so that they reach the
// file when the process ends without a save (PRProcessEnd.cpp).
class CPRStorage : public TComponentImpl<IPRStorage, CPRStorage, 1139, 1, 0>,
                   public FileOperator<CPRStorage>,
                   public StringManipulate<CPRStorage>,
                   public TLogHelp<CPRStorage, 1139> {
 public:
  CPRStorage();
  ~CPRStorage();

  i32 Open(const wchar_t* path) override;
  i32 CreateKey(const wchar_t* fullName) override;
  i32 SetValue(const wchar_t* fullName, const wchar_t* valueName, u32 type, const void* data, u32 size) override;
  i32 QueryValue(const wchar_t* fullName, const wchar_t* valueName, u32* type, void* data, u32* size) override;
  i32 FindValue(const wchar_t* fullName, const wchar_t* valueName) override;
  i32 DeleteValue(const wchar_t* fullName, const wchar_t* valueName) override;
  i32 DeleteKey(const wchar_t* fullName) override;
  i32 GetEntryName(const wchar_t* fullName, i32 index, wchar_t* buf, i32 len) override;
  i32 GetValueName(const wchar_t* fullName, i32 index, wchar_t* buf, i32 len) override;
  i32 Save() override;
  i32 ClearValue(const wchar_t* fullName, const wchar_t* valueName) override;
  void ComponentFinalize() override;

  // At process end, under the loader lock, after the other libraries' detach: waiting edits go
  // to the file through this library's own XML code and file calls only.
  void SaveAtProcessEnd();

 private:
  // What the file on disk was when this process last loaded or wrote it.
  struct FileStamp {
    bool valid;
    u32 sizeLow, sizeHigh;
    FILETIME written, created;
  };

  // The file (PRStorageFile.cpp).
  bool ResolvePath(const wchar_t* path);
  bool LoadRegister();
  bool Reload();
  bool CreateNewFile();
  bool MoveAside();
  void RemoveDeadAsideFiles();
  bool FormatTempPath(wchar_t* temp, u32 capacity);
  bool WriteFile();
  bool MergeIntoFile(const wchar_t* temp);
  bool WriteWorkingCopy(const wchar_t* temp);
  static FileStamp StampOf(const wchar_t* path);
  static bool SameStamp(const FileStamp& a, const FileStamp& b);

  // The document (PRStorage.cpp).
  bool WalkToKey(const wchar_t* fullName, bool create, bool* added);
  bool FindKeyElement(const wchar_t* segment);
  bool FindValueElement(const wchar_t* valueName);
  bool HasTypeAttribute();
  i32 SelectKey(const wchar_t* fullName);
  i32 SelectValue(const wchar_t* fullName, const wchar_t* valueName);
  bool TextOf(u32 type, const void* data, u32 size, std::wstring* text);
  i32 PutValue(u32 type, u32 size, const std::wstring& text);
  void Replay(const PRChange& change);
  i32 ReadText(u32 type, u32 stored, void* data, u32 capacity);

  ITinyXMLParser* document_ = nullptr;
  std::wstring currentKey_;
  wchar_t path_[kPRNameChars] = {};
  bool loaded_ = false;  // the document is a register read from or written to the file
  bool dirty_ = false;   // it holds edits the file does not have yet
  FileStamp stamp_ = {};
  CPRChangeLog changes_;  // the edits the file does not have yet
  // Held by every operation; at process end a storage whose operation was cut off is left alone.
  SlimLock lock_;
  CPRStorage* nextLive_ = nullptr;  // the process's storages, for the save at its end
  CPRStorage* previousLive_ = nullptr;
  friend struct PRLiveStorages;
};

}  // namespace Vorel
