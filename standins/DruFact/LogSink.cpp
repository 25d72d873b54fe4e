#include <windows.h>

#include <mutex>
#include <string>

#include "StandinComponent.h"
#include "StandinFactory.h"
#include "vorel/ILog.h"

using namespace Vorel;

namespace {
std::mutex g_mutex;
std::wstring g_lines;

// Keeps every line as "channel level text"; with DRUFACT_LOGFILE set, appends them there too
// (UTF-8) so that a child process's lines can be read after it ended.
class CStandinLog : public TStandinComponent<ILog, 0x2000010> {
 public:
  i32 Write(u32 channel, i32 level, const wchar_t* line) override {
    std::wstring entry = std::to_wstring(channel) + L" " + std::to_wstring(level) + L" " + (line ? line : L"");
    if (entry.empty() || entry.back() != L'\n') entry += L"\n";
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines += entry;
    AppendToFile(entry);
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

std::wstring LogSinkText() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_lines;
}

void LogSinkClear() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_lines.clear();
}
