#pragma once
#include <windows.h>

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Vorel {

// Runs step(0) .. step(count - 1) on a few threads at once. The steps must not depend on each
// other. With stopOnFailure, no step starts after one has failed; the steps already started
// finish. True when every step returned true.
template <class Step>
bool RunFileSteps(size_t count, bool stopOnFailure, Step& step);

// The attributes of many files, read folder by folder from listings: one listing of a folder
// costs about what one lookup of a file costs on this platform.
class FolderListings {
 public:
  // INVALID_FILE_ATTRIBUTES when the path is not there.
  DWORD Attributes(const std::wstring& path);

 private:
  typedef std::unordered_map<std::wstring, DWORD> Listing;  // by name, lower case
  std::unordered_map<std::wstring, Listing> folders_;       // by folder, lower case
};

// Files an "UNZIP" keeps in its unpacking folder, named so that no entry's first name is theirs
// ('\' or '/' separated entry names): "stem.ext", else "stem.1.ext" and on.
std::wstring FreeEntryName(const std::vector<std::wstring>& entries, const wchar_t* stem, const wchar_t* extension);
// Left by an undo once every installed file that had no old version is back in the folder: after
// it, a target without a backup is an old one already put back.
inline std::wstring PutBackMarkName(const std::vector<std::wstring>& entries) {
  return FreeEntryName(entries, L"put-back", L".mark");
}
// Makes the mark (empty); true when it is there.
bool MakePutBackMark(const std::wstring& path);
// Written before any target is moved aside: which backup is this command's for each target it
// replaces, so that no other command's backup of the same file is taken for it after a crash.
inline std::wstring BackupListName(const std::vector<std::wstring>& entries) {
  return FreeEntryName(entries, L"backups", L".list");
}

// The list's text: a "target<TAB>backup" line for each, both relative to the target folder, then
// "end". Read gives false, and no pairs, when the file is missing or cut short.
typedef std::vector<std::pair<std::wstring, std::wstring>> BackupPairs;
bool WriteBackupList(const std::wstring& path, const BackupPairs& pairs);
bool ReadBackupList(const std::wstring& path, BackupPairs* pairs);

namespace file_steps {
enum : size_t { kThreads = 4, kMinStepsPerThread = 16 };

template <class Step>
struct Run {
  Step* step;
  size_t count;
  bool stopOnFailure;
  volatile LONG next = 0;
  volatile LONG failed = 0;

  static DWORD WINAPI Entry(void* self) {
    static_cast<Run*>(self)->Work();
    return 0;
  }
  void Work() {
    for (;;) {
      if (stopOnFailure && failed) return;
      size_t i = static_cast<size_t>(InterlockedIncrement(&next) - 1);
      if (i >= count) return;
      if (!(*step)(i)) InterlockedExchange(&failed, 1);
    }
  }
};
}  // namespace file_steps

template <class Step>
bool RunFileSteps(size_t count, bool stopOnFailure, Step& step) {
  file_steps::Run<Step> run;
  run.step = &step;
  run.count = count;
  run.stopOnFailure = stopOnFailure;
  HANDLE threads[file_steps::kThreads - 1];
  size_t started = 0;
  // This thread is one of the workers; a short walk is not worth a thread.
  size_t wanted = count / file_steps::kMinStepsPerThread;
  if (wanted > file_steps::kThreads) wanted = file_steps::kThreads;
  for (size_t t = 1; t < wanted; ++t) {
    threads[started] = CreateThread(nullptr, 0, &file_steps::Run<Step>::Entry, &run, 0, nullptr);
    if (threads[started] != nullptr) ++started;
  }
  run.Work();
  if (started > 0) WaitForMultipleObjects(static_cast<DWORD>(started), threads, TRUE, INFINITE);
  for (size_t t = 0; t < started; ++t) CloseHandle(threads[t]);
  return !run.failed;
}

}  // namespace Vorel
