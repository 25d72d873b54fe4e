// CRC-32 of a 512 MiB file: the file CRC reader against rhash --crc32 on the same file in the
// same run (best of three each; rhash is timed inside the Linux shell, without process start-up).
#include <windows.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "install/CRCOperator.h"
#include "support/LinuxProcess.h"

using namespace Vorel;

namespace {

const unsigned kFileBytes = 512u << 20;
const int kRounds = 3;

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

bool WriteText(const std::wstring& path, const std::string& text) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == text.size();
}

bool MakeData(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<u8> chunk(1 << 20);
  u32 x = 4242;
  for (unsigned written = 0; written < kFileBytes; written += chunk.size()) {
    for (u8& b : chunk) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
    DWORD n = 0;
    WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
  }
  CloseHandle(h);
  return true;
}

// Seconds rhash takes and the CRC it printed.
double RhashSeconds(const std::wstring& folder, const std::wstring& file, std::string* crc) {
  std::wstring ready = folder + L"\\crc.ready", script = folder + L"\\crc.sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  std::string text = "s=$(date +%s.%N); c=$(rhash --crc32 --simple '" + UnixPath(file) + "'); e=$(date +%s.%N);"
                     " echo \"$c $(awk \"BEGIN{print $e - $s}\")\" > '" + r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n";
  if (!WriteText(script, text) || !StartLinuxProgram("/bin/sh " + UnixPath(script))) return -1;
  for (int i = 0; i < 12000 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  char line[512] = {};
  FILE* f = _wfopen(ready.c_str(), L"rb");
  if (f == nullptr) return -1;
  fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  char hex[64] = {}, name[400] = {};
  double seconds = -1;
  if (sscanf(line, "%63s %399s %lf", hex, name, &seconds) != 3) return -1;
  *crc = hex;
  return seconds;
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"drubase-bench-crc";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring file = folder + L"\\data.bin";
  if (!MakeData(file)) return 1;
  CRCOperator crc;
  if (!crc.AllocReadBuffer()) return 1;
  std::string reference;
  wchar_t ours[16] = L"";
  double best = 1e9, mine = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double s = RhashSeconds(folder, file, &reference);
    if (s > 0 && s < best) best = s;
    double t0 = Now();
    crc.GetFileCRC(file.c_str(), nullptr, ours, 16, nullptr, nullptr);
    double t = Now() - t0;
    if (t < mine) mine = t;
  }
  std::wstring theirs(reference.begin(), reference.end());
  double mb = kFileBytes / 1e6;
  printf("crc32 of 512 MiB: ours %.1f MB/s, rhash %.1f MB/s, ratio %.2f (CRCs %s)\n", mb / mine, mb / best,
         best / mine, CRCOperator::IsSameCRC(ours, theirs.c_str()) ? "agree" : "DIFFER");
  DeleteFileW(file.c_str());
  DeleteFileW((folder + L"\\crc.sh").c_str());
  DeleteFileW((folder + L"\\crc.ready").c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
