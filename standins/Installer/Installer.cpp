// Stand-in for an installer of a client package. It is started with the command line
//   /user <monitor window title> /S [/D=<install folder>]
// (no program name first; "/D=" takes the rest of the line) and runs the script file named by
// the environment variable DRUBASE_INSTALLER_SCRIPT, one command a line:
//   write <relative path> <text>           writes text (rest of line) to the file under /D
//   report <code> <value> <text> <cb> <ms> waits ms, then sends WM_COPYDATA to the window
//       <text>: "-" for no text, "big:N" for N bytes of 'x', else the word ("~" stands for a blank)
//       <cb>:   "z" = length + 1 (with the NUL), "n" = length (no NUL), or a number of bytes
//   title <text>                           reports go to this title instead
//   live <ms>                              stays alive that long before it ends
//   exit <code> | crash                    ends with the code, or by an access violation
// A command prefixed "@N " applies to the Nth run only (runs are counted in the call log).
// Every run appends to the call log named by DRUBASE_INSTALLER_LOG: "run N pid=P", "cmdline=...",
// "title=... silent=... folder=...", each file written, each report with its answer, the exit.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

const DWORD kLongestLifeMs = 120000;  // never outlives a test that died
const UINT kSendTimeoutMs = 60000;
const int kDefaultExitCode = 0;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::string ReadAll(const std::wstring& path) {
  std::string bytes;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return bytes;
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) bytes.append(chunk, got);
  CloseHandle(file);
  return bytes;
}

class CallLog {
 public:
  explicit CallLog(const std::wstring& path) : path_(path) {}
  void Add(const std::string& line) {
    if (path_.empty()) return;
    HANDLE file = CreateFileW(path_.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
  }
  int Runs() const {
    std::istringstream in(ReadAll(path_));
    std::string line;
    int runs = 0;
    while (std::getline(in, line)) runs += line.compare(0, 4, "run ") == 0 ? 1 : 0;
    return runs;
  }

 private:
  std::wstring path_;
};

struct CommandLine {
  std::wstring title, folder;
  bool silent = false;
};

// The line exactly as the installer type gives it; "/D=" runs to the end.
CommandLine Parse(const std::wstring& line) {
  CommandLine parsed;
  std::wstring rest = line;
  size_t d = rest.find(L" /D=");
  if (d != std::wstring::npos) {
    parsed.folder = rest.substr(d + 4);
    rest.resize(d);
  }
  std::wistringstream in(rest);
  std::wstring word;
  while (in >> word) {
    if (word == L"/user") {
      in >> parsed.title;
    } else if (word == L"/S") {
      parsed.silent = true;
    }
  }
  return parsed;
}

bool WriteUnder(const std::wstring& folder, const std::wstring& relative, const std::string& text) {
  std::wstring path = folder + L"\\" + relative;
  // Every missing level of the folder, as an installer makes its target.
  for (size_t at = path.find(L'\\') + 1; (at = path.find(L'\\', at)) != std::wstring::npos; ++at) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == text.size();
}

std::string Ansi(const std::wstring& text) {
  if (text.empty()) return std::string();
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

void Report(CallLog* log, const std::wstring& title, std::istringstream& in) {
  long code = 0, value = 0;
  std::string text, cb;
  DWORD delay = 0;
  in >> code >> value >> text >> cb >> delay;
  Sleep(delay);
  bool none = text == "-";
  std::string bytes;
  if (text.compare(0, 4, "big:") == 0) {
    bytes.assign(strtoul(text.c_str() + 4, nullptr, 10), 'x');
  } else if (!none) {
    for (char& c : text) {
      if (c == '~') c = ' ';
    }
    bytes = Ansi(Wide(text));
  }
  DWORD cbData = cb == "z" ? static_cast<DWORD>(bytes.size() + 1)
                 : cb == "n" ? static_cast<DWORD>(bytes.size())
                             : static_cast<DWORD>(strtoul(cb.c_str(), nullptr, 10));
  // The buffer holds what cbData names; a NUL only where the text's own end falls inside it.
  std::vector<char> buffer(cbData > bytes.size() ? cbData : bytes.size() + 1, 'y');
  memcpy(buffer.data(), bytes.data(), bytes.size());
  if (bytes.size() < buffer.size() && (cb == "z" || cbData > bytes.size())) buffer[bytes.size()] = '\0';
  COPYDATASTRUCT data;
  data.dwData = static_cast<ULONG_PTR>(value);
  data.cbData = cbData;
  data.lpData = none ? nullptr : buffer.data();
  HWND window = FindWindowW(nullptr, title.c_str());
  char line[160];
  if (window == nullptr) {
    snprintf(line, sizeof line, "report code=%ld value=%ld no window", code, value);
    log->Add(line);
    return;
  }
  DWORD_PTR answer = 0;
  LRESULT sent = SendMessageTimeoutW(window, WM_COPYDATA, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(&data),
                                     SMTO_NORMAL, kSendTimeoutMs, &answer);
  snprintf(line, sizeof line, "report code=%ld value=%ld cb=%lu answer=%ld%s", code, value, cbData,
           static_cast<long>(answer), sent ? "" : " timeout");
  log->Add(line);
}

// No fault dialog or debugger: the process ends with the exception's code, as a crashed
// installer's does.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* exception) {
  TerminateProcess(GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

int Run() {
  DWORD born = GetTickCount();
  CallLog log(Variable(L"DRUBASE_INSTALLER_LOG"));
  int run = log.Runs() + 1;
  std::wstring raw = GetCommandLineW();
  CommandLine command = Parse(raw);
  log.Add("run " + std::to_string(run) + " pid=" + std::to_string(GetCurrentProcessId()));
  log.Add("cmdline=" + Utf8(raw));
  log.Add("title=" + Utf8(command.title) + " silent=" + (command.silent ? "1" : "0") + " folder=" + Utf8(command.folder));
  std::wstring title = command.title;
  int exitCode = kDefaultExitCode;
  std::istringstream script(ReadAll(Variable(L"DRUBASE_INSTALLER_SCRIPT")));
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 1 && line[0] == '@') {
      size_t space = line.find(' ');
      if (space == std::string::npos || atoi(line.c_str() + 1) != run) continue;
      line = line.substr(space + 1);
    }
    std::istringstream in(line);
    std::string verb;
    if (!(in >> verb)) continue;
    if (verb == "write") {
      std::string relative, text;
      in >> relative;
      std::getline(in >> std::ws, text);
      bool ok = WriteUnder(command.folder, Wide(relative), text);
      log.Add((ok ? "wrote " : "write failed ") + relative);
    } else if (verb == "report") {
      Report(&log, title, in);
    } else if (verb == "title") {
      std::string text;
      in >> text;
      title = Wide(text);
    } else if (verb == "live") {
      DWORD ms = 0;
      in >> ms;
      if (ms > kLongestLifeMs) ms = kLongestLifeMs;
      DWORD lived = GetTickCount() - born;
      if (lived < ms) Sleep(ms - lived);
    } else if (verb == "exit") {
      in >> exitCode;
    } else if (verb == "crash") {
      log.Add("crash");
      SetUnhandledExceptionFilter(&EndWithExceptionCode);
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }
  }
  log.Add("exit " + std::to_string(exitCode));
  return exitCode;
}

}  // namespace

int main() { return Run(); }
