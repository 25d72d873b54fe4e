#include "support/TestExit.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <set>

namespace {

DWORD g_watcher;

std::set<DWORD> ThreadsOfThisProcess() {
  std::set<DWORD> ids;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return ids;
}

}  // namespace

void StartMainThreadWatcher() {
  std::set<DWORD> before = ThreadsOfThisProcess();
  { testing::ScopedTrace first(__FILE__, __LINE__, ""); }  // the first use starts the watcher
  std::set<DWORD> after = ThreadsOfThisProcess();
  for (DWORD id : after) {
    if (before.count(id) == 0) {
      // More than one new thread: none can be told for the watcher, and none is ended.
      g_watcher = g_watcher == 0 ? id : static_cast<DWORD>(-1);
    }
  }
  if (g_watcher == static_cast<DWORD>(-1)) g_watcher = 0;
}

// The watcher holds nothing while it waits: ending it loses only its clean-up of the main thread's
// per-thread state, which the exit discards anyway.
void EndMainThreadWatcher() {
  if (g_watcher == 0) return;
  HANDLE watcher = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, g_watcher);
  if (watcher == nullptr) return;
  if (TerminateThread(watcher, 0)) WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);
}
