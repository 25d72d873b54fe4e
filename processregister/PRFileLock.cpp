/*
 * Turns a file path into a mutex name and holds that mutex for the lifetime of the lock object.
 * The constructor waits up to 30 seconds and reports no error itself, so callers must test held()
 * before touching the file.
 */
#include "processregister/PRFileLock.h"

#include <stdio.h>

#include <string>

namespace Vorel {

namespace {

enum : DWORD { kWaitMs = 30000, kPathChars = 1024 };
const unsigned long long kFnvBasis = 14695981039346656037ull, kFnvPrime = 1099511628211ull;

// One name for every spelling of the path: full, lower-cased, hashed (a mutex name may not hold
// a backslash).
std::wstring MutexName(const wchar_t* path) {
  wchar_t full[kPathChars];
  DWORD n = GetFullPathNameW(path, kPathChars, full, nullptr);
  // When the full path does not fit, n is the size needed, so the path is used as given.
  std::wstring text = n > 0 && n < kPathChars ? std::wstring(full, n) : std::wstring(path);
  if (!text.empty()) {
    LCMapStringW(LOCALE_INVARIANT, LCMAP_LOWERCASE, &text[0], static_cast<int>(text.size()), &text[0],
                 static_cast<int>(text.size()));
  }
  unsigned long long hash = kFnvBasis;
  for (wchar_t c : text) hash = (hash ^ static_cast<unsigned short>(c)) * kFnvPrime;
  wchar_t name[64];
  _snwprintf(name, 64, L"DruBase.ProcessRegister.%08lx%08lx", static_cast<unsigned long>(hash >> 32),
             static_cast<unsigned long>(hash & 0xFFFFFFFFu));
  name[63] = L'\0';
  return name;
}

}  // namespace

CPRFileLock::CPRFileLock(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return;
  mutex_ = CreateMutexW(nullptr, FALSE, MutexName(path).c_str());
  if (mutex_ == nullptr) return;
  DWORD waited = WaitForSingleObject(mutex_, kWaitMs);
  held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

CPRFileLock::~CPRFileLock() {
  // Only the thread that owns a mutex can release it, so the object must be destroyed on the
  // thread that made it.
  if (held_) ReleaseMutex(mutex_);
  if (mutex_ != nullptr) CloseHandle(mutex_);
}

}  // namespace Vorel
