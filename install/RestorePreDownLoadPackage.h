#pragma once
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/ClientUpdateRecords.h"

namespace Vorel {

// Packages of update strategy 8 or 9 lie in the patch folder with a blanked package-file header;
// the restore writes the magic and the file-directory offset back and proves the file by the
// server's MD5 of the restored file.
class CRestorePreDownLoadPackage : public FileOperator<CRestorePreDownLoadPackage>,
                                   public TLogHelp<CRestorePreDownLoadPackage, 0> {
 public:
  enum : u32 {
    kHeaderBytes = 156,
    kMagic = 0x20736676,  // "vfs "
    kMagicAt = 0,
    kDirectoryOffsetAt = 24,
    kOffsetDigits = 8,  // only the first 8 characters of the offset text count
  };

  static i32 IsPreDownLoadPackage(u32 updateStrategy);
  // Restores the header and checks the MD5 of the whole file; TRUE only when both succeed.
  i32 CombinePreDownLoadPackage(const stPackageInfo& package);
  i32 GetInstallPackageFullName(const wchar_t* packageName, wchar_t* out, i32 outLen);
  // Rewrites the first 156 bytes with the magic and the offset; a shorter file stays unchanged.
  static i32 RestoreVfsHeader(const wchar_t* path, u32 directoryOffset);

  // The offset text of the server: hexadecimal after a first "0x" (or "0X"), other characters
  // skipped. The text is read within its 128-byte field even when it has no terminator.
  static u32 ParseOffsetText(const char (&text)[PreDownloadBlock::kTextBytes]);
  // The server's MD5 text, trimmed and lower-cased; empty when it has more than 127 characters.
  static std::wstring ServerHashText(const char (&text)[PreDownloadBlock::kTextBytes]);
  // Digits against the server text: trimmed, equal length, equal ignoring case.
  static bool HashTextsMatch(const std::wstring& server, const wchar_t* digits);

 private:
  CLiveUpdateConfig config_;
};

}  // namespace Vorel
