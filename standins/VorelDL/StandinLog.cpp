/*
 * Gives the library and its child process a common call log and a script of test lines, both
 * located by environment variables. ScriptHas and ScriptNumber read the script file afresh through
 * ScriptLines on each query, so an edited script counts from the next lookup on. An unset variable
 * or a file that can't be opened means no logging or an empty script, not an error.
 */
#include "StandinLog.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

namespace voreldl {

std::wstring Variable(const wchar_t* name) {
  wchar_t value[2048];
  DWORD n = GetEnvironmentVariableW(name, value, 2048);
  // For a value that doesn't fit, the call returns the size needed, so 2048 or more means the
  // buffer is unusable. Such a value is treated like an unset one.
  return n > 0 && n < 2048 ? std::wstring(value, n) : std::wstring();
}

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

// One write per line on a file opened for appending: lines of the library and of the program
// never interleave.
void LogCall(const std::string& what, const std::string& details) {
  std::wstring path = Variable(L"VORELDL_LOG");
  if (path.empty()) return;
  std::ostringstream line;
  line << what << " pid=" << GetCurrentProcessId() << " thread=" << GetCurrentThreadId();
  if (!details.empty()) line << " " << details;
  line << "\n";
  std::string text = line.str();
  // Append access puts each write at the current end of the file, and the sharing flags let both
  // processes have it open at once.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
}

namespace {

std::vector<std::string> ScriptLines() {
  std::vector<std::string> out;
  std::wstring path = Variable(L"VORELDL_SCRIPT");
  if (path.empty()) return out;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return out;
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(file);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    out.push_back(line);
  }
  return out;
}

}  // namespace

// The whole line must match, case included: "port" doesn't find "port 80".
bool ScriptHas(const char* wanted) {
  for (const std::string& line : ScriptLines()) {
    if (line == wanted) return true;
  }
  return false;
}

// The first matching line wins. The space in the prefix keeps "fail" from matching "failure 3",
// and "create fail" doesn't match because the key must open the line. Text that isn't a number
// gives 0, not the fallback.
long ScriptNumber(const char* key, long fallback) {
  std::string prefix = std::string(key) + " ";
  for (const std::string& line : ScriptLines()) {
    if (line.compare(0, prefix.size(), prefix) == 0) return strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return fallback;
}

// The folder comes without its last backslash: "C:\a\b.dll" gives "C:\a".
std::wstring ModuleFolder(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  std::wstring text(path, n);
  size_t cut = text.rfind(L'\\');
  return cut == std::wstring::npos ? std::wstring() : text.substr(0, cut);
}

}  // namespace voreldl
