/*
 * Makes a pre-downloaded package usable by writing the missing header values into it and then
 * comparing its hash with the server's. CombinePreDownLoadPackage drives the work: it builds the
 * path in the patch folder, parses the offset text, rewrites the header on disk and hashes the
 * result. The order matters, because the server's hash is that of the restored file. The text
 * helpers keep no state and accept fields without a terminator.
 */
#include "install/RestorePreDownLoadPackage.h"

#include <windows.h>
#include <string.h>

#include "framework/StringManipulate.h"
#include "framework/VorelPtr.h"
#include "vorel/IMD5Hash.h"

namespace Vorel {

namespace {

enum : u32 { kUpdateStrategyPreDownload = 8, kUpdateStrategyPreDownloadSilent = 9 };
enum : i32 { kFullPathChars = 520, kPatchFolderChars = 260, kHashTextChars = 128 };

// The bytes of a fixed ANSI field up to its terminator or its end.
std::wstring WidenField(const char* field, size_t size) {
  // strnlen stops at the field's end, so a field filled to the last byte is not read past.
  size_t n = strnlen(field, size);
  if (n == 0) return std::wstring();
  // The first call only measures. As the length is passed without a terminator, the count has none
  // either and is exactly the size of the string.
  int chars = MultiByteToWideChar(CP_ACP, 0, field, static_cast<int>(n), nullptr, 0);
  std::wstring text(static_cast<size_t>(chars), L'\0');
  if (chars > 0) MultiByteToWideChar(CP_ACP, 0, field, static_cast<int>(n), &text[0], chars);
  return text;
}

std::wstring Trimmed(const std::wstring& text, const wchar_t* blanks) {
  size_t first = text.find_first_not_of(blanks);
  // A text of nothing but blanks becomes empty, which also keeps npos out of the arithmetic below.
  if (first == std::wstring::npos) return std::wstring();
  size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit, which ParseOffsetText
// skips.
i32 HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

}  // namespace

i32 CRestorePreDownLoadPackage::IsPreDownLoadPackage(u32 updateStrategy) {
  return updateStrategy == kUpdateStrategyPreDownload || updateStrategy == kUpdateStrategyPreDownloadSilent ? 1 : 0;
}

i32 CRestorePreDownLoadPackage::GetInstallPackageFullName(const wchar_t* packageName, wchar_t* out, i32 outLen) {
  LogInfo(L"[Update][CRestorePreDownLoadPackage::GetInstallPackageFullName]");
  if (packageName == nullptr || out == nullptr || outLen < 1) return 0;
  wchar_t folder[kPatchFolderChars] = L"";
  config_.GetPatchSavePath(folder, kPatchFolderChars);
  StringOps::SafeFormat(out, outLen, 1, L"%s\\%s", folder, packageName);
  // An empty result counts as failure, so the caller does not go on with an empty path.
  if (out[0] == L'\0') return 0;
  LogInfo(L"[Update][CUpdateClientStep::GetInstallPackageFullName]PackageName = %s, PackageFullName = %s", packageName,
          out);
  return 1;
}

u32 CRestorePreDownLoadPackage::ParseOffsetText(const char (&text)[PreDownloadBlock::kTextBytes]) {
  // Cutting to 8 characters before the scan means at most 8 digits are read, so the value fits in
  // 32 bits. With a prefix at most 6 digits remain.
  std::wstring offset = WidenField(text, kOffsetDigits);
  size_t prefix = offset.find(L"0x");
  if (prefix == std::wstring::npos) prefix = offset.find(L"0X");
  size_t at = prefix == std::wstring::npos ? 0 : prefix + 2;
  u32 value = 0;
  for (; at < offset.size(); ++at) {
    i32 digit = HexDigit(offset[at]);
    // "0x0001F4" skips the prefix and gives 1 * 256 + 15 * 16 + 4 = 500. A text with no digit at
    // all gives 0.
    if (digit >= 0) value = value * 16 + static_cast<u32>(digit);
  }
  return value;
}

std::wstring CRestorePreDownLoadPackage::ServerHashText(const char (&text)[PreDownloadBlock::kTextBytes]) {
  std::wstring hash = Trimmed(WidenField(text, sizeof(text)), L" ");
  // Too long a text becomes empty, and HashTextsMatch refuses an empty server text, so the package
  // then fails the check.
  if (hash.size() >= kHashTextChars) return std::wstring();
  for (wchar_t& c : hash) c = static_cast<wchar_t>(towlower(c));
  return hash;
}

bool CRestorePreDownLoadPackage::HashTextsMatch(const std::wstring& server, const wchar_t* digits) {
  std::wstring a = Trimmed(server, L" \t"), b = Trimmed(digits != nullptr ? digits : L"", L" \t");
  // The test for an empty text is needed: two empty texts would otherwise be equal and pass a
  // package that has no server hash.
  return !a.empty() && a.size() == b.size() && _wcsicmp(a.c_str(), b.c_str()) == 0;
}

i32 CRestorePreDownLoadPackage::RestoreVfsHeader(const wchar_t* path, u32 directoryOffset) {
  // Sharing only reads makes the open fail while another handle has the file open for writing, and
  // keeps new writers out during the rewrite.
  HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  u8 header[kHeaderBytes];
  DWORD got = 0, written = 0;
  i32 result = 0;
  // A short read means the file is smaller than the header. Nothing is written then, so the file
  // does not grow.
  if (ReadFile(file, header, kHeaderBytes, &got, nullptr) && got == kHeaderBytes) {
    u32 magic = kMagic;
    // Only these two 4-byte values change; the other bytes go back as they were read.
    memcpy(header + kMagicAt, &magic, 4);
    memcpy(header + kDirectoryOffsetAt, &directoryOffset, 4);
    // The read moved the file pointer to 156, so it must return to the start before the write. A
    // partial write counts as failure.
    result = SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && WriteFile(file, header, kHeaderBytes, &written, nullptr) &&
                     written == kHeaderBytes
                 ? 1
                 : 0;
  }
  CloseHandle(file);
  return result;
}

i32 CRestorePreDownLoadPackage::CombinePreDownLoadPackage(const stPackageInfo& package) {
  wchar_t path[kFullPathChars] = L"";
  if (!GetInstallPackageFullName(package.strFileName.c_str(), path, kFullPathChars) || !IsFileExist(path)) return 0;
  const PreDownloadBlock& block = package.stPreDownloadInfo;
  u32 offset = ParseOffsetText(block.szPackageOffset);
  std::wstring offsetText = WidenField(block.szPackageOffset, kOffsetDigits);
  std::wstring serverText = WidenField(block.szPackageMD5, sizeof(block.szPackageMD5));
  // RestoreVfsHeader closes its handle before it returns, so the hash below opens the file anew
  // and sees the written header.
  i32 restored = RestoreVfsHeader(path, offset);
  LogInfo(L"[Update][CRestorePreDownLoadPackage::CombinePreDownLoadPackage]RestoreVfsHeader = %d, Offset = %s, MD5 = %s",
          restored, offsetText.c_str(), serverText.c_str());
  i32 result = 0;
  if (restored) {
    TVorelPtr<IMD5Hash, 1> md5;
    u8 digest[16] = {};
    wchar_t digits[33] = L"";
    // Without the hash component the result stays 0: a package that cannot be proven is not
    // accepted.
    if (md5) {
      md5->HashFile(digest, path);
      StringOps::BytesToHex(digest, 16, digits, 33);
      result = HashTextsMatch(ServerHashText(block.szPackageMD5), digits) ? 1 : 0;
      if (!result) {
        LogError(L"[Update][CRestorePreDownLoadPackage::CombinePreDownLoadPackage]ServerMD5 = %s, FileMD5 = %s",
                 serverText.c_str(), digits);
      }
    }
  }
  LogError(L"[Update][CRestorePreDownLoadPackage::CombinePreDownLoadPackage]%s result = %d", path, result);
  return result;
}

}  // namespace Vorel
