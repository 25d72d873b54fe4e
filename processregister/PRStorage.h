#pragma once
#include <windows.h>

#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IPRStorage.h"
#include "vorel/IProcessRegister.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// The process-register file, held as a document of the XML document component. The document
// is the working copy: value edits stay in it until a save, and a copy that holds edits of
// this process is never replaced by a load of the file.
class CPRStorage : public TComponentImpl<IPRStorage, CPRStorage, 1139, 1, 0>,
                   public FileOperator<CPRStorage>,
                   public StringManipulate<CPRStorage>,
                   public TLogHelp<CPRStorage, 1139> {
 public:
  CPRStorage();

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
  bool WriteFile();
  static FileStamp StampOf(const wchar_t* path);
  static bool SameStamp(const FileStamp& a, const FileStamp& b);

  // The document (PRStorage.cpp).
  bool WalkToKey(const wchar_t* fullName, bool create, bool* added);
  bool FindKeyElement(const wchar_t* segment);
  bool FindValueElement(const wchar_t* valueName);
  bool HasTypeAttribute();
  i32 SelectKey(const wchar_t* fullName);
  i32 SelectValue(const wchar_t* fullName, const wchar_t* valueName);
  i32 WriteText(u32 type, const void* data, u32 size);
  i32 ReadText(u32 type, u32 stored, void* data, u32 capacity);

  ITinyXMLParser* document_ = nullptr;
  std::wstring currentKey_;
  wchar_t path_[kPRNameChars] = {};
  bool loaded_ = false;  // the document is a register read from or written to the file
  bool dirty_ = false;   // it holds edits the file does not have yet
  FileStamp stamp_ = {};
};

}  // namespace Vorel
