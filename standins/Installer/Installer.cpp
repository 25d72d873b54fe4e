// Stand-in for an installer of a client package. It is started with the command line
//   /user <monitor window title> /S [/D=<install folder>]
// (no program name first; "/D=" takes the rest of the line) and runs a script, one command a
// line: the one its own file carries in a trailer (a package built for a test: the program, then
// the script, its length as 4 bytes little-endian and "DRUINSTL"), else the script file named by
// the environment variable DRUBASE_INSTALLER_SCRIPT:
//   write <relative path> <text>           writes text (rest of line) to the file under /D
//   backup <version>                       from here on a file that payload replaces is first
//                                          copied to "rollback\<version>\<relative path>" under /D
//   payload <relative path> <n>            the n bytes after this line are the file's bytes
//   report <code> <value> <text> <cb> <ms> waits ms, then sends WM_COPYDATA to the window
//       <text>: "-" for no text, "big:N" for N bytes of 'x', else the word ("~" stands for a blank)
//       <cb>:   "z" = length + 1 (with the NUL), "n" = length (no NUL), or a number of bytes
//   title <text>                           reports go to this title instead
//   live <ms>                              stays alive that long before it ends
//   exit <code> | crash                    ends with the code, or by an access violation
//   hang                                   stays alive until it is ended (or its longest life)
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

bool WriteFileAt(const std::wstring& path, const std::string& text) {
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

struct Command {
  std::string line;  // with its "@N " prefix
  std::string data;  // the bytes that follow a payload line
};

// The script its own file carries, or an empty text.
std::string Trailer() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::string();
  std::string bytes = ReadAll(std::wstring(self, n));
  const std::string magic = "DRUINSTL";
  if (bytes.size() < magic.size() + 4 || bytes.compare(bytes.size() - magic.size(), magic.size(), magic) != 0) {
    return std::string();
  }
  unsigned int length = 0;
  memcpy(&length, bytes.data() + bytes.size() - magic.size() - 4, 4);
  size_t end = bytes.size() - magic.size() - 4;
  return length <= end ? bytes.substr(end - length, length) : std::string();
}

std::vector<Command> Commands(const std::string& script) {
  std::vector<Command> commands;
  size_t at = 0;
  while (at < script.size()) {
    size_t eol = script.find('\n', at);
    Command c;
    c.line = script.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    at = eol == std::string::npos ? script.size() : eol + 1;
    if (!c.line.empty() && c.line.back() == '\r') c.line.pop_back();
    std::string body = c.line;
    if (body.size() > 1 && body[0] == '@' && body.find(' ') != std::string::npos) body = body.substr(body.find(' ') + 1);
    std::istringstream in(body);
    std::string verb, relative;
    size_t n = 0;
    if (in >> verb && verb == "payload" && in >> relative >> n) {
      c.data = script.substr(at, n);
      at += c.data.size();
    }
    commands.push_back(c);
  }
  return commands;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

int Run() {
  DWORD born = GetTickCount();
  CallLog log(Variable(L"DRUBASE_INSTALLER_LOG"));
  int run = log.Runs() + 1;
  std::wstring raw = GetCommandLineW();
  CommandLine command = Parse(raw);
  log.Add("run " + std::to_string(run) + " pid=" + std::to_string(GetCurrentProcessId()));
  log.Add("cmdline=" + Utf8(raw));
  log.Add("title=" + Utf8(command.title) + " silent=" + (command.silent ? "1" : "0") + " folder=" + Utf8(command.folder));
  std::wstring title = command.title, backup;
  int exitCode = kDefaultExitCode;
  std::string script = Trailer();
  log.Add(script.empty() ? "script from the environment" : "script from the package");
  if (script.empty()) script = ReadAll(Variable(L"DRUBASE_INSTALLER_SCRIPT"));
  for (const Command& c : Commands(script)) {
    std::string line = c.line;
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
      bool ok = WriteFileAt(command.folder + L"\\" + Wide(relative), text);
      log.Add((ok ? "wrote " : "write failed ") + relative);
    } else if (verb == "backup") {
      std::string version;
      in >> version;
      backup = command.folder + L"\\rollback\\" + Wide(version);
      log.Add("backup to rollback\\" + version);
    } else if (verb == "payload") {
      std::string relative;
      in >> relative;
      std::wstring target = command.folder + L"\\" + Wide(relative);
      if (!backup.empty() && Exists(target)) {
        bool saved = WriteFileAt(backup + L"\\" + Wide(relative), ReadAll(target));
        log.Add((saved ? "backed up " : "backup failed ") + relative);
      }
      bool ok = WriteFileAt(target, c.data);
      log.Add((ok ? "wrote " : "write failed ") + relative);
    } else if (verb == "report") {
      Report(&log, title, in);
    } else if (verb == "title") {
      std::string text;
      in >> text;
      title = Wide(text);
    } else if (verb == "live" || verb == "hang") {
      DWORD ms = kLongestLifeMs;
      if (verb == "live") in >> ms;
      if (ms > kLongestLifeMs) ms = kLongestLifeMs;
      if (verb == "hang") log.Add("hang");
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
