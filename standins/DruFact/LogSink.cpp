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

void KeepLocked(const wchar_t* entry, size_t length) {
  if (g_ring.empty()) g_ring.resize(kKeptLines);
  g_ring[g_next].assign(entry, length);  // the slot's earlier storage is reused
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
  void Count(const wchar_t* entry, size_t length) {
    if (at == 0) return;
    std::wstring line(entry, length);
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

// With DRUFACT_LOGFILE set when the process writes its first line, every line is appended there
// too (UTF-8), so that a child process's lines can be read after it ended. Read once: a parent
// that sets it for a child does not write its own lines there.
const std::wstring& LogFilePath() {
  static const std::wstring path = [] {
    wchar_t value[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"DRUFACT_LOGFILE", value, MAX_PATH);
    return n == 0 || n >= MAX_PATH ? std::wstring() : std::wstring(value, n);
  }();
  return path;
}

void AppendToFile(const std::wstring& path, const wchar_t* entry, size_t length) {
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  int bytes = WideCharToMultiByte(CP_UTF8, 0, entry, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  std::string utf8(bytes, '\0');
  WideCharToMultiByte(CP_UTF8, 0, entry, static_cast<int>(length), &utf8[0], bytes, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(file, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
  CloseHandle(file);
}

// Keeps the newest lines as "channel level text". An engine logs dozens of lines a file from
// several threads: the entry is made on the stack, outside the lock.
class CStandinLog : public TStandinComponent<ILog, 0x2000010> {
 public:
  i32 Write(u32 channel, i32 level, const wchar_t* line) override {
    enum : size_t { kOnStack = 1280 };
    wchar_t buffer[kOnStack];
    std::wstring longer;
    if (line == nullptr) line = L"";
    size_t textLength = wcslen(line);
    int head = _snwprintf(buffer, 32, L"%u %d ", channel, level);
    size_t length = head > 0 ? static_cast<size_t>(head) : 0;
    wchar_t* entry = buffer;
    if (length + textLength + 2 > kOnStack) {
      longer.assign(buffer, length);
      longer.resize(length + textLength + 2);
      entry = &longer[0];
    }
    wmemcpy(entry + length, line, textLength);
    length += textLength;
    if (entry[length - 1] != L'\n') entry[length++] = L'\n';
    const std::wstring& path = LogFilePath();
    std::lock_guard<SlimLock> lock(g_mutex);
    KeepLocked(entry, length);
    if (!path.empty()) AppendToFile(path, entry, length);
    Script().Count(entry, length);
    return 1;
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
