#pragma once
// Pieces the file benchmarks share: a clock, a data file, and a reference tool timed inside the
// Linux shell so that its process start-up is left out.
#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/LinuxProcess.h"

// The middle of a few rounds' figures: one slow round on a shared machine does not decide it.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

inline bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

// size bytes of a linear congruential sequence from seed.
inline bool MakeData(const std::wstring& path, unsigned size, unsigned seed) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> chunk(1 << 20);
  unsigned x = seed;
  // Exactly size bytes: the last chunk is cut to what is left.
  for (unsigned written = 0; written < size;) {
    unsigned piece = size - written < chunk.size() ? size - written : static_cast<unsigned>(chunk.size());
    for (unsigned i = 0; i < piece; ++i) chunk[i] = static_cast<unsigned char>((x = x * 1103515245 + 12345) >> 24);
    DWORD n = 0;
    WriteFile(h, chunk.data(), piece, &n, nullptr);
    written += piece;
  }
  CloseHandle(h);
  return true;
}

// Seconds a "tool 'file'" command line takes, and the first word it printed (a digest); -1 when
// it did not run. tag names the script and ready files in folder.
inline double ReferenceSeconds(const std::wstring& folder, const std::wstring& tag, const std::string& tool,
                               const std::wstring& file, std::string* firstWord) {
  std::wstring ready = folder + L"\\" + tag + L".ready", script = folder + L"\\" + tag + L".sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  std::string text = "s=$(date +%s.%N); d=$(" + tool + " '" + UnixPath(file) + "'); e=$(date +%s.%N);" +
                     " echo \"$d $(awk \"BEGIN{print $e - $s}\")\" > '" + r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n";
  if (!WriteBytes(script, text) || !StartLinuxProgram("/bin/sh " + UnixPath(script))) return -1;
  for (int i = 0; i < 12000 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  char line[768] = {};
  FILE* f = _wfopen(ready.c_str(), L"rb");
  if (f == nullptr) return -1;
  fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  DeleteFileW(ready.c_str());
  DeleteFileW(script.c_str());
  char word[64] = {}, name[512] = {};
  double seconds = -1;
  if (sscanf(line, "%63s %511s %lf", word, name, &seconds) != 3) return -1;
  *firstWord = word;
  return seconds;
}

// Runs a shell command line as a Linux process in folder and returns what it printed (the first
// 511 bytes), or "" when it did not end within the wait.
inline std::string RunShell(const std::wstring& folder, const std::string& command, int waitSeconds) {
  std::wstring ready = folder + L"\\shell.ready", script = folder + L"\\shell.sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  if (!WriteBytes(script, "{ " + command + "; } > '" + r + ".tmp' 2>&1; mv '" + r + ".tmp' '" + r + "'\n")) return "";
  if (!StartLinuxProgram("/bin/sh " + UnixPath(script))) return "";
  for (int i = 0; i < waitSeconds * 100 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  char buffer[512] = {};
  FILE* f = _wfopen(ready.c_str(), L"rb");
  if (f == nullptr) return "";
  fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  return buffer;
}

// Seconds a Linux command takes, timed inside the shell so that process start-up is left out;
// -1 when it did not run.
inline double TimedShell(const std::wstring& folder, const std::string& command) {
  std::string out = RunShell(folder, "s=$(date +%s.%N); " + command + " >/dev/null 2>&1; e=$(date +%s.%N); "
                                     "awk \"BEGIN{print $e - $s}\"", 600);
  double seconds = -1;
  if (sscanf(out.c_str(), "%lf", &seconds) != 1) return -1;
  return seconds;
}

// 3000 files in 60 folders, 1 KiB to 200 KiB each; two in three compress like text, the rest
// like already-compressed data.
inline const char kMakeZipArchive[] =
    "import os, random, sys, zipfile\n"
    "random.seed(7)\n"
    "words = [b'alpha', b'bravo', b'charlie', b'delta', b'echo', b'foxtrot', b'golf', b'hotel']\n"
    "with zipfile.ZipFile(sys.argv[1] + '.tmp', 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
    "    for i in range(3000):\n"
    "        size = random.randint(1024, 200 * 1024)\n"
    "        if i % 3 == 2:\n"
    "            data = os.urandom(size)\n"
    "        else:\n"
    "            data = b' '.join(random.choice(words) for _ in range(size // 6))[:size]\n"
    "        z.writestr('data/d%02d/f%04d.bin' % (i % 60, i), data)\n"
    "os.rename(sys.argv[1] + '.tmp', sys.argv[1])\n";
