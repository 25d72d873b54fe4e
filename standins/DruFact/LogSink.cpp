#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "StandinComponent.h"
#include "StandinFactory.h"
#include "framework/SlimLock.h"
#include "vorel/ILog.h"

using namespace Vorel;

namespace {
// A long transfer logs a line per chunk: only the newest lines are kept, with the count of all.
enum : size_t { kKeptLines = 8192 };

SlimLock g_mutex;
std::vector<std::wstring> g_ring;  // kKeptLines slots once the first line came
size_t g_next;                     // the slot of the next line, also the oldest kept once full
u32 g_count;                       // every line since the last clear

void KeepLocked(const std::wstring& entry) {
  if (g_ring.empty()) g_ring.resize(kKeptLines);
  g_ring[g_next].assign(entry);  // the slot's earlier storage is reused
  g_next = (g_next + 1) % kKeptLines;
  ++g_count;
}

// Crash script: with DRUFACT_KILL_AT = N and DRUFACT_KILL_ON = texts separated by '|', the
// process ends (TerminateProcess, exit code 99) right after the Nth line holding one of them.
enum : UINT { kKilledExitCode = 99 };
enum : DWORD { kScriptChars = 1024 };
struct KillScript {
  std::vector<std::wstring> texts;
  unsigned long at = 0;
  unsigned long seen = 0;
  KillScript() {
    wchar_t value[kScriptChars];
    DWORD n = GetEnvironmentVariableW(L"DRUFACT_KILL_AT", value, kScriptChars);
    if (n == 0 || n >= kScriptChars) return;
    at = wcstoul(value, nullptr, 10);
    n = GetEnvironmentVariableW(L"DRUFACT_KILL_ON", value, kScriptChars);
    if (n == 0 || n >= kScriptChars) return;
    std::wstring list(value);
    for (size_t start = 0; start <= list.size();) {
      size_t bar = list.find(L'|', start);
      if (bar == std::wstring::npos) bar = list.size();
      if (bar > start) texts.push_back(list.substr(start, bar - start));
      start = bar + 1;
    }
  }
  // Under the sink's lock.
  void Count(const std::wstring& line) {
    if (at == 0) return;
    for (const std::wstring& text : texts) {
      if (line.find(text) == std::wstring::npos) continue;
      if (++seen == at) TerminateProcess(GetCurrentProcess(), kKilledExitCode);
      return;
    }
  }
};

KillScript& Script() {
  static KillScript script;
  return script;
}

// Keeps the newest lines as "channel level text"; with DRUFACT_LOGFILE set, appends every line
// there too (UTF-8) so that a child process's lines can be read after it ended.
class CStandinLog : public TStandinComponent<ILog, 0x2000010> {
 public:
  i32 Write(u32 channel, i32 level, const wchar_t* line) override {
    std::wstring entry = std::to_wstring(channel) + L" " + std::to_wstring(level) + L" " + (line ? line : L"");
    if (entry.empty() || entry.back() != L'\n') entry += L"\n";
    std::lock_guard<SlimLock> lock(g_mutex);
    KeepLocked(entry);
    AppendToFile(entry);
    Script().Count(entry);
    return 1;
  }

 private:
  static void AppendToFile(const std::wstring& entry) {
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"DRUFACT_LOGFILE", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, entry.c_str(), static_cast<int>(entry.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, entry.c_str(), static_cast<int>(entry.size()), &utf8[0], bytes, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(file);
  }
};
}  // namespace

IComponent* LogSinkComponent() {
  static CStandinLog log;
  return &log;
}

// The kept lines, oldest first.
std::wstring LogSinkText() {
  std::lock_guard<SlimLock> lock(g_mutex);
  std::wstring text;
  size_t kept = g_count < kKeptLines ? g_count : kKeptLines;
  for (size_t i = 0; i < kept; ++i) text += g_ring[(g_next + kKeptLines - kept + i) % kKeptLines];
  return text;
}

void LogSinkClear() {
  std::lock_guard<SlimLock> lock(g_mutex);
  for (std::wstring& line : g_ring) line.clear();
  g_next = 0;
  g_count = 0;
}

// Test control: how many lines came since the last clear, the ones no longer kept included.
extern "C" u32 DruFactLogCount() {
  std::lock_guard<SlimLock> lock(g_mutex);
  return g_count;
}
