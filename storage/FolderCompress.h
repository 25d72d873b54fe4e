/*
 * Declares a component that packs a folder into a cabinet file through the Windows FCI library and
 * unpacks one through FDI. Both libraries work by calling back into the static functions below,
 * while fci_, cabinet_ and the two error records hold the state that has to last from one callback
 * to the next.
 */
#pragma once
#include <windows.h>

#include <fci.h>
#include <fdi.h>

#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "vorel/IFolderCompress.h"

namespace Vorel {

class CFolderCompress
    : public IEventProducerImpl<IFolderCompressEvent, TComponentImpl<IFolderCompress, CFolderCompress, 179, 1, 0>>,
      public TLogHelp<CFolderCompress, 179> {
 public:
  CFolderCompress();
  ~CFolderCompress() override;
  i32 CompressFolder(const wchar_t* folder, const wchar_t* cabinetPath) override;
  i32 ExtractCabinet(const wchar_t* cabinetPath, const wchar_t* folder) override;
  void ComponentFinalize() override {}

 private:
  i32 Setup(const wchar_t* folder, const wchar_t* cabinetPath);
  bool FillCabinetParameters(const std::wstring& cabinetPath);
  i32 AddFolder(const std::wstring& folder, const std::wstring* prefix);
  i32 Extract(const wchar_t* cabinetPath, const wchar_t* folder);
  bool DestroyContext(const wchar_t* format);
  void LogCabinetInfo(const wchar_t* cabinetPath, const FDICABINETINFO& info);

  // FCI and FDI take plain C function pointers, so these are static and have no object of their
  // own; each signature is fixed by the library macro.
  static FNFCIFILEPLACED(FilePlaced);
  static FNFCISTATUS(Status);
  static FNFCIGETNEXTCABINET(NextCabinet);
  static FNFDINOTIFY(Notify);
  INT_PTR OnNotify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION note);
  INT_PTR OnCopyFileNote(PFDINOTIFICATION note);
  INT_PTR OnCloseFileNote(PFDINOTIFICATION note);
  std::wstring TargetOf(const char* name, USHORT attributes) const;

  // Null while no compression context exists.
  HFCI fci_ = nullptr;
  CCAB cabinet_;
  ERF compressError_;
  ERF extractError_;
  WIN32_FIND_DATAW find_;
  std::string cabinetStem_;  // names the later cabinets of a set
  wchar_t destination_[kPathChars];
};

}  // namespace Vorel
