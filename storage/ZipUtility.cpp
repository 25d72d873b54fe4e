#include "storage/ZipUtility.h"

#include <wchar.h>

#include <string>

#include "storage/ZipReader.h"

namespace Vorel {
namespace {

i32 ItemCount(ZipHandle* zip) {
  ZipEntry summary;
  if (zip == nullptr || GetZipItem(zip, -1, &summary) != kZipOk) return 0;
  return summary.index;
}

// With flatten only the part after the last "\" (or else the last "/").
const wchar_t* ItemName(const wchar_t* name, i32 flatten) {
  if (!flatten) return name;
  const wchar_t* cut = wcsrchr(name, L'\\');
  if (cut == nullptr) cut = wcsrchr(name, L'/');
  return cut ? cut + 1 : name;
}

void Backslashes(wchar_t* text, u32 capacity) {
  for (u32 i = 0; i < capacity && text[i]; ++i)
    if (text[i] == L'/') text[i] = L'\\';
}

bool UnzipItem(ZipHandle* zip, i32 index, const wchar_t* folder, i32 flatten) {
  ZipEntry e;
  if (GetZipItem(zip, index, &e) != kZipOk) return false;
  std::wstring target = folder;
  if (!target.empty() && target.back() != L'\\') target += L'\\';
  target += ItemName(e.name, flatten);
  for (wchar_t& c : target)
    if (c == L'/') c = L'\\';
  // A name the path cannot hold is a failed item, not a silently shortened one.
  if (target.size() >= kPathChars) return false;
  return UnzipItemToFile(zip, index, target.c_str()) == kZipOk;
}

}  // namespace

i32 CZipUtility::UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) {
  if (zipPath == nullptr || folder == nullptr) return 0;
  ZipHandle* zip = OpenZipFile(zipPath, nullptr);
  i32 count = ItemCount(zip);
  bool allDone = true;
  for (i32 i = 0; i < count; ++i) {
    if (ZipStopRequested()) {
      allDone = false;
      break;
    }
    // A failed item does not stop the others, but the archive is then not unpacked.
    if (!UnzipItem(zip, i, folder, flatten)) allDone = false;
  }
  if (zip != nullptr) CloseZip(zip);
  return count > 0 && allDone ? 1 : 0;
}

i32 CZipUtility::GetItemCount(const wchar_t* zipPath) {
  if (zipPath == nullptr) return 0;
  ZipHandle* zip = OpenZipFile(zipPath, nullptr);
  i32 count = ItemCount(zip);
  if (zip != nullptr) CloseZip(zip);
  return count;
}

i32 CZipUtility::GetItemName(const wchar_t* zipPath, i32 index, wchar_t* buffer, u32 capacity, i32 flatten) {
  if (zipPath == nullptr || buffer == nullptr) return 0;
  ZipHandle* zip = OpenZipFile(zipPath, nullptr);
  i32 result = 0;
  ZipEntry e;
  if (index >= 0 && index < ItemCount(zip) && GetZipItem(zip, index, &e) == kZipOk) {
    const wchar_t* name = ItemName(e.name, flatten);
    if (wcslen(name) < capacity) wcscpy(buffer, name);
    Backslashes(buffer, capacity);
    result = 1;
  }
  if (zip != nullptr) CloseZip(zip);
  return result;
}

VOREL_REGISTER_COMPONENT(CZipUtility);

}  // namespace Vorel
