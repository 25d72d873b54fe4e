// Unpacking a zip of a few hundred MiB and a few thousand files: the zip utility 67 against
// unzip and Python's zipfile on the same archive in the same run.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "support/LinuxProcess.h"

#include "vorel/Exports.h"
#include "vorel/IZipUtility.h"

using namespace Vorel;

namespace {

// 3000 files in 60 folders, 1 KiB to 200 KiB each; two in three compress like text, the rest
// like already-compressed data.
const char kMakeArchive[] =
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

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

bool WriteText(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == text.size();
}

std::string ReadText(const std::wstring& path) {
  char buffer[512] = {};
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return "";
  fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  return buffer;
}

// Runs a shell command line as a Linux process and returns what it printed to the ready file.
std::string Shell(const std::wstring& folder, const std::string& command, int waitSeconds) {
  std::wstring ready = folder + L"\\shell.ready", script = folder + L"\\shell.sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  if (!WriteText(script, "{ " + command + "; } > '" + r + ".tmp' 2>&1; mv '" + r + ".tmp' '" + r + "'\n")) return "";
  std::string unixScript = UnixPath(script);
  if (!StartLinuxProgram("/bin/sh " + unixScript)) return "";
  for (int i = 0; i < waitSeconds * 100 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  return ReadText(ready);
}

// Seconds a Linux command takes, timed inside the shell so that process start-up is left out.
double TimedShell(const std::wstring& folder, const std::string& command) {
  std::string out = Shell(folder, "s=$(date +%s.%N); " + command + " >/dev/null 2>&1; e=$(date +%s.%N); "
                                  "awk \"BEGIN{print $e - $s}\"", 600);
  double seconds = -1;
  if (sscanf(out.c_str(), "%lf", &seconds) != 1) return -1;
  return seconds;
}

}  // namespace

int main() {
  std::wstring folder = L"Z:\\tmp\\drubase-bench-unzip";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string unix = UnixPath(folder);
  std::wstring archive = folder + L"\\bench.zip";
  if (GetFileAttributesW(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WriteText(folder + L"\\make.py", kMakeArchive);
    Shell(folder, "python3 '" + unix + "/make.py' '" + unix + "/bench.zip'", 600);
  }
  IZipUtility* zip = static_cast<IZipUtility*>(::CreateComponent(67, 0));
  if (zip == nullptr || GetFileAttributesW(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
    printf("unzip bench: no archive or no zip utility\n");
    return 1;
  }
  i32 count = zip->GetItemCount(archive.c_str());
  std::string clean = "rm -rf '" + unix + "/out'";
  double ours = 1e9, unzipTime = 1e9, python = 1e9;
  i32 ok = 1;
  for (int round = 0; round < 3; ++round) {
    Shell(folder, clean, 120);
    double t0 = Now();
    ok &= zip->UnzipFile(archive.c_str(), (folder + L"\\out").c_str(), 0);
    double t = Now() - t0;
    if (t < ours) ours = t;
    Shell(folder, clean, 120);
    double u = TimedShell(folder, "unzip -q -o '" + unix + "/bench.zip' -d '" + unix + "/out'");
    if (u > 0 && u < unzipTime) unzipTime = u;
    Shell(folder, clean, 120);
    double p = TimedShell(folder, "python3 -c \"import zipfile; zipfile.ZipFile('" + unix + "/bench.zip').extractall('" +
                                      unix + "/out')\"");
    if (p > 0 && p < python) python = p;
  }
  Shell(folder, clean, 120);
  std::string size = Shell(folder, "unzip -l '" + unix + "/bench.zip' | tail -1 | awk '{print $1}'", 60);
  double mib = atof(size.c_str()) / 1048576.0;
  printf("unzip of %d files, %.0f MiB (best of 3): ours %.2f s, unzip %.2f s, python zipfile %.2f s%s\n", count, mib,
         ours, unzipTime, python, ok ? "" : " (ours FAILED)");
  zip->Release(0);
  return 0;
}
