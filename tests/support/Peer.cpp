/*
 * Starts a server as a native Linux process through Python and talks to it only by files in a
 * folder made for that run. The Start methods check what they need and build the arguments; Launch
 * creates the folder, starts the script and waits for a "ready" file holding the port. Stop
 * creates a "stop" file, waits for "done" and deletes the folder. Launch calls Stop first, so one
 * Peer can be started again.
 */
#include "support/Peer.h"

#include <ctype.h>
#include <windows.h>

#include <atomic>

#include "support/LinuxProcess.h"
#include "support/Pump.h"

namespace {
const char kPython[] = "/usr/bin/python3";
const char kRoot[] = "/tmp/drubase-peers";
std::atomic<unsigned> g_counter;

std::wstring Widen(const std::string& s) {
  std::wstring w;
  // Going through unsigned char prevents sign extension: byte E9 becomes 00E9, not FFE9.
  for (char c : s) w += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return w;
}

// Wine maps Z:\ to the Unix root.
std::wstring ToWin(const std::string& unixPath) {
  // For example, /tmp/a becomes Z:\tmp\a.
  std::wstring w = L"Z:" + Widen(unixPath);
  for (auto& c : w) {
    if (c == L'/') c = L'\\';
  }
  return w;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Quotes only where needed: an empty argument becomes "" so that it is not lost, and a quote
// inside the text gets a backslash before it.
std::string Quote(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Empties the folder before removing it, because RemoveDirectoryW refuses one that still has
// entries. A folder that does not exist is no error.
void RemoveTree(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = dir + L"\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(dir.c_str());
}

std::string ReadAll(const std::wstring& path) {
  // The sharing flags allow reading a file the peer still holds open, such as its output log while
  // it runs.
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "";
  std::string out;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0) out.append(buffer, n);
  CloseHandle(f);
  return out;
}
}  // namespace

std::string PeerPct(const std::string& bytes) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps isalnum within its valid range and the shifted value within 0 to 15. Byte
  // E9 gives hex[14] and hex[9], so "%E9"; a space gives "%20".
  for (unsigned char c : bytes) {
    if (isalnum(c) || c == '/' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string PeerSourcePath(const std::string& name) {
  std::string here = __FILE__;
  // Cuts __FILE__ after its last slash, so peers/ is looked for beside this source file.
  return here.substr(0, here.find_last_of('/') + 1) + "peers/" + name;
}

Peer::~Peer() { Stop(); }

std::wstring Peer::WinPath(const std::string& name) const { return winDir_ + L"\\" + Widen(name); }

std::string Peer::ReadFile(const std::string& name) const { return ReadAll(WinPath(name)); }

std::string Peer::Output() const { return ReadFile("output.log"); }

bool Peer::StartScript(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PeerSourcePath(script)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Launch(argv);
}

bool Peer::StartProgram(const std::string& package, const std::vector<std::string>& command,
                        const std::string& configTemplate) {
  std::vector<std::string> templates;
  if (!configTemplate.empty()) templates.push_back(configTemplate);
  return StartProgram(package, command, templates);
}

bool Peer::StartProgram(const std::string& package, const std::vector<std::string>& command,
                        const std::vector<std::string>& templates) {
  // Checked before launching, so a missing program is reported with the package to install and not
  // as a peer that never got ready.
  if (command.empty() || !Exists(ToWin(command[0]))) {
    error_ = "peer program " + (command.empty() ? std::string("?") : command[0]) +
             " is missing: install the Debian package " + package;
    return false;
  }
  std::vector<std::string> argv = {PeerSourcePath("program.py")};
  for (const std::string& name : templates) {
    argv.push_back("--template");
    argv.push_back(PeerSourcePath(name));
  }
  // Ends the script's own options, so that options of the server command are not taken for them.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return Launch(argv);
}

bool Peer::StartSquid(const std::string& rules) {
  // The command below starts with /bin/sh, so the check in StartProgram would pass without squid;
  // it needs a check of its own.
  if (!Exists(ToWin("/usr/sbin/squid"))) {
    error_ = "peer program /usr/sbin/squid is missing: install the Debian package squid";
    return false;
  }
  return StartProgram("squid", {"/bin/sh", PeerSourcePath("squid/run.sh"), "{dir}", "{port}"},
                      {"squid/squid.conf.in", "squid/passwd.in", "squid/" + rules + ".rules.in"});
}

bool Peer::Launch(const std::vector<std::string>& argv) {
  Stop();
  if (!Exists(ToWin(kPython))) {
    error_ = "python3 is missing: install the Debian package python3";
    return false;
  }
  CreateDirectoryW(ToWin(kRoot).c_str(), nullptr);
  // Process id, counter and tick count together keep the folders of parallel test programs and of
  // successive peers apart.
  unixDir_ = std::string(kRoot) + "/" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++g_counter) +
             "-" + std::to_string(GetTickCount());
  winDir_ = ToWin(unixDir_);
  // A left-over "ready" or "done" file in a folder of the same name would be taken for this run's
  // answer.
  RemoveTree(winDir_);
  CreateDirectoryW(winDir_.c_str(), nullptr);

  // The script's options must precede a "--" that ends them.
  std::string line = std::string(kPython) + " -u " + Quote(argv[0]);
  line += " --dir " + Quote(unixDir_) + " --lifetime " + std::to_string(lifetimeSeconds);
  // Starts at 1 because argv[0], the script path, already follows the interpreter.
  for (size_t i = 1; i < argv.size(); ++i) line += " " + Quote(argv[i]);
  std::wstring wline = Widen(line);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &wline[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    error_ = "could not start " + line + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // A native process cannot be waited on from here.
  ForgetLinuxProcess(pi);
  // Set before the wait, since Stop does nothing while running_ is false and is needed when the
  // peer fails to get ready.
  running_ = true;

  std::wstring ready = WinPath("ready");
  std::wstring failed = WinPath("failed");
  std::wstring done = WinPath("done");
  // "failed" and "done" also end the wait, so a peer that gives up early does not cost the whole
  // time-out.
  PumpUntil([&] { return Exists(ready) || Exists(failed) || Exists(done); }, readyTimeoutMs);
  if (!Exists(ready)) {
    // Output must be read before Stop, which deletes the folder with the log in it.
    error_ = "peer did not get ready: " + line + "\n" + Output();
    Stop();
    return false;
  }
  // atoi gives 0 for text that is not a number, and port 0 counts as a failed start.
  port_ = static_cast<unsigned short>(atoi(ReadFile("ready").c_str()));
  return port_ != 0;
}

// Can be called repeatedly; only the first call after a launch acts. Afterwards the peer's files
// are gone, so Output and ReadFile return empty text, while error() keeps what it had.
void Peer::Stop() {
  if (!running_) return;
  running_ = false;
  HANDLE stop = CreateFileW(WinPath("stop").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (stop != INVALID_HANDLE_VALUE) CloseHandle(stop);
  std::wstring done = WinPath("done");
  // The folder is removed after six seconds at the latest, even if the peer never reports that it
  // ended.
  PumpUntil([&] { return Exists(done); }, 6000);
  RemoveTree(winDir_);
  port_ = 0;
}
