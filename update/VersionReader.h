#pragma once
#include <windows.h>

#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/ITinyXMLParser.h"
#include "vorel/IVersionControler.h"
#include "vorel/IVersionReader.h"

namespace Vorel {

class CVersionReader : public TComponentImpl<IVersionReader, CVersionReader, 946, 1, 0>,
                       public FileManipulate<CVersionReader>,
                       public StringManipulate<CVersionReader>,
                       public TLogHelp<CVersionReader, 946> {
 public:
  CVersionReader();
  ~CVersionReader() override;

  i32 Open(const wchar_t* path) override;
  i32 Read(VersionFileList* list, i32 max) override;
  i32 ReadList(VersionFileList* list, i32 max) override;
  i32 IsEnd() override;
  i32 Close() override;
  void ComponentFinalize() override;

 private:
  wchar_t path_[MAX_PATH] = {};
  ITinyXMLParser* document_ = nullptr;
  IVersionControler* controler_ = nullptr;
  i32 opened_ = 0;
  uint64_t openedSize_ = 0;   // the file as Open found it: Close writes back only over that
  uint64_t openedWrite_ = 0;
};

// Splits "downloadType@fileName" at its at signs, empty pieces skipped: exactly two pieces, each
// shorter than 260 characters; a third piece is dropped.
bool SplitVersionKey(const wchar_t* name, std::wstring* downloadType, std::wstring* fileName);

}  // namespace Vorel
