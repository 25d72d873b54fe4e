#include "storage/ZipUtility.h"

#include <wchar.h>
#include <wctype.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "storage/ZipReader.h"

namespace Vorel {
namespace {

enum : u32 { kMaxWorkers = 8, kItemsPerWorker = 32 };
// A few large items are worth a thread each as well: a client's packed data comes in files of
// many megabytes.
const uint64_t kBytesPerWorker = 4u << 20;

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

// The item's target path, or empty when it has none that fits.
std::wstring TargetOf(ZipHandle* zip, i32 index, const wchar_t* folder, i32 flatten, uint64_t* bytes) {
  ZipEntry e;
  if (GetZipItem(zip, index, &e) != kZipOk) return std::wstring();
  *bytes += static_cast<u32>(e.uncompressedSize);
  std::wstring target = folder;
  if (!target.empty() && target.back() != L'\\') target += L'\\';
  target += ItemName(e.name, flatten);
  for (wchar_t& c : target)
    if (c == L'/') c = L'\\';
  // A name the path cannot hold is a failed item, not a silently shortened one.
  return target.size() < kPathChars ? target : std::wstring();
}

// Items in groups by target: a group keeps the archive's order, so that a later item with the
// same target still replaces an earlier one; different groups may be unpacked side by side.
struct Plan {
  const wchar_t* zipPath;
  std::vector<std::wstring> targets;
  std::vector<std::vector<i32>> groups;
  uint64_t bytes = 0;  // unpacked, all items
  volatile LONG next = 0;
  volatile LONG failed = 0;
  volatile LONG* stop = nullptr;
};

void MakePlan(ZipHandle* zip, i32 count, const wchar_t* folder, i32 flatten, Plan* plan) {
  std::unordered_map<std::wstring, size_t> byTarget;
  plan->targets.resize(count);
  for (i32 i = 0; i < count; ++i) {
    plan->targets[i] = TargetOf(zip, i, folder, flatten, &plan->bytes);
    std::wstring key = plan->targets[i];
    while (!key.empty() && key.back() == L'\\') key.pop_back();
    for (wchar_t& c : key) c = towlower(c);
    auto found = byTarget.emplace(key, plan->groups.size());
    if (found.second) plan->groups.emplace_back();
    plan->groups[found.first->second].push_back(i);
  }
}

void RunPlan(Plan* plan, ZipHandle* zip) {
  for (;;) {
    LONG g = InterlockedIncrement(&plan->next) - 1;
    if (g >= static_cast<LONG>(plan->groups.size())) return;
    for (i32 index : plan->groups[g]) {
      if (ZipStopRequested()) {
        InterlockedExchange(&plan->failed, 1);
        return;
      }
      const std::wstring& target = plan->targets[index];
      // A failed item does not stop the others, but the archive is then not unpacked.
      if (target.empty() || UnzipItemToFile(zip, index, target.c_str()) != kZipOk)
        InterlockedExchange(&plan->failed, 1);
    }
  }
}

DWORD WINAPI Helper(void* arg) {
  Plan* plan = static_cast<Plan*>(arg);
  ZipStopScope scope(plan->stop);
  ZipHandle* zip = OpenZipFile(plan->zipPath, nullptr);
  if (zip == nullptr) {
    InterlockedExchange(&plan->failed, 1);
    return 0;
  }
  RunPlan(plan, zip);
  CloseZip(zip);
  return 0;
}

// Inflating is most of the work: large archives are shared out among a few threads, each with
// its own reader; the call still returns only when every item is done.
void Unpack(Plan* plan, ZipHandle* zip) {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  u32 workers = info.dwNumberOfProcessors < kMaxWorkers ? info.dwNumberOfProcessors : kMaxWorkers;
  u32 useful = static_cast<u32>(plan->groups.size() / kItemsPerWorker);
  uint64_t bySize = plan->bytes / kBytesPerWorker;
  if (bySize > plan->groups.size()) bySize = plan->groups.size();
  if (bySize > useful) useful = static_cast<u32>(bySize);
  if (workers > useful) workers = useful;
  std::vector<HANDLE> helpers;
  for (u32 i = 1; i < workers; ++i) {
    HANDLE h = CreateThread(nullptr, 0, &Helper, plan, 0, nullptr);
    if (h != nullptr) helpers.push_back(h);
  }
  RunPlan(plan, zip);
  for (HANDLE h : helpers) {
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
  }
}

}  // namespace

i32 CZipUtility::UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) {
  if (zipPath == nullptr || folder == nullptr) return 0;
  // Names are asked for before an archive is unpacked, not after: they need not stay in memory.
  names_.Clear();
  ZipHandle* zip = OpenZipFile(zipPath, nullptr);
  i32 count = ItemCount(zip);
  if (count == 0) {
    if (zip != nullptr) CloseZip(zip);
    return 0;
  }
  Plan plan;
  plan.zipPath = zipPath;
  plan.stop = ZipStopFlag();
  MakePlan(zip, count, folder, flatten, &plan);
  Unpack(&plan, zip);
  CloseZip(zip);
  return plan.failed ? 0 : 1;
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
  std::wstring stored;
  if (!names_.Get(zipPath, index, &stored)) return 0;
  const wchar_t* name = ItemName(stored.c_str(), flatten);
  // A name that does not fit is a failure, not a success on a buffer left as it was.
  if (wcslen(name) >= capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  wcscpy(buffer, name);
  Backslashes(buffer, capacity);
  return 1;
}

VOREL_REGISTER_COMPONENT(CZipUtility);

}  // namespace Vorel
