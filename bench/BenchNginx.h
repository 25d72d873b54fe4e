#pragma once
// The HTTP benchmarks' server and shell: nginx on a free loopback port serving <folder>/www, and
// native commands timed inside the Linux shell so that their start-up is left out.
#include <winsock2.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "BenchFiles.h"
#include "vorel/Types.h"

namespace benchhttp {
using Vorel::u16;

inline std::wstring g_folder;
inline u16 g_port;

inline std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline void Pump() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Runs a shell line natively and returns what it printed to its result file ("" when it did not
// finish within the limit).
inline std::string Shell(const std::string& line, int limitSeconds = 1200) {
  static int counter;
  std::wstring tag = g_folder + L"\\sh" + std::to_wstring(++counter);
  std::wstring ready = tag + L".ready", script = tag + L".sh";
  std::string r = UnixPath(ready);
  std::string text = "( " + line + " ) > '" + r + ".tmp' 2>/dev/null; mv '" + r + ".tmp' '" + r + "'\n";
  if (!WriteBytes(script, text) || !StartLinuxProgram("/bin/sh " + UnixPath(script))) return "";
  for (int i = 0; i < limitSeconds * 100 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
    Pump();
    Sleep(10);
  }
  std::string out;
  FILE* f = _wfopen(ready.c_str(), L"rb");
  if (f == nullptr) return "";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) out.append(buffer, n);
  fclose(f);
  DeleteFileW(ready.c_str());
  DeleteFileW(script.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Seconds a native command takes, measured inside the shell so that its start-up is left out.
inline double Timed(const std::string& command) {
  std::string out = Shell("s=$(date +%s.%N); " + command + " >/dev/null 2>&1; e=$(date +%s.%N); awk \"BEGIN{print $e - $s}\"");
  return out.empty() ? -1 : atof(out.c_str());
}

inline std::string Md5(const std::wstring& file) {
  std::string out = Shell("md5sum '" + UnixPath(file) + "' | cut -c1-32");
  return out;
}

// The MD5 of the files of a folder joined in name order.
inline std::string FolderMd5(const std::wstring& folder) {
  return Shell("cd '" + UnixPath(folder) + "' && cat $(ls | sort) | md5sum | cut -c1-32");
}

inline u16 FreePort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
  int length = sizeof at;
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
  closesocket(s);
  return ntohs(at.sin_port);
}

inline bool StartNginx() {
  g_port = FreePort();
  std::string dir = UnixPath(g_folder);
  std::string conf = "daemon on;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                     "/error.log;\nevents { worker_connections 1024; }\nhttp {\n access_log off;\n"
                     " client_body_temp_path " + dir + "/cb;\n proxy_temp_path " + dir + "/px;\n fastcgi_temp_path " +
                     dir + "/fc;\n default_type application/octet-stream;\n keepalive_requests 100000;\n"
                     " server { listen 127.0.0.1:" + std::to_string(g_port) + "; root " + dir + "/www; }\n}\n";
  WriteBytes(g_folder + L"\\nginx.conf", conf);
  Shell("/usr/sbin/nginx -p '" + dir + "' -c '" + dir + "/nginx.conf'");
  for (int i = 0; i < 200; ++i) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    at.sin_port = htons(g_port);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    closesocket(s);
    if (up) return true;
    Sleep(20);
  }
  return false;
}

inline void StopNginx() { Shell("kill $(cat '" + UnixPath(g_folder) + "/nginx.pid')"); }

inline std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(g_port) + "/" + path; }

// One result line: time, rate and whether every md5 matched; a time <= 0 did not finish.
inline void Report(const char* what, double seconds, double bytes, bool md5ok, int width = 34) {
  if (seconds <= 0) {
    printf("  %-*s did not finish\n", width, what);
    return;
  }
  printf("  %-*s %8.2f s  %8.1f MiB/s  md5 %s\n", width, what, seconds, bytes / seconds / (1 << 20), md5ok ? "ok" : "WRONG");
}

}  // namespace benchhttp
