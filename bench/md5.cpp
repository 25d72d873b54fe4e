// MD5 of a 256 MiB file against md5sum on the same file in the same run, and cipher throughput.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "support/LinuxProcess.h"
#include <vector>

#include "framework/Md5Hash.h"
#include "vorel/Exports.h"
#include "vorel/ISymmetryCrypt.h"

using namespace Vorel;

namespace {

const unsigned kFileBytes = 256u << 20;

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

bool WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  return ok && written == bytes.size();
}

bool MakeData(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<u8> chunk(1 << 20);
  u32 x = 12345;
  for (unsigned written = 0; written < kFileBytes; written += chunk.size()) {
    for (u8& b : chunk) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 24);
    DWORD n = 0;
    WriteFile(h, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr);
  }
  CloseHandle(h);
  return true;
}

// Seconds md5sum takes, measured inside the Linux shell so that process start-up is left out.
double Md5SumSeconds(const std::wstring& folder, const std::wstring& file, std::string* digest) {
  std::wstring ready = folder + L"\\md5.ready", script = folder + L"\\md5.sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  std::string text = "s=$(date +%s.%N); d=$(md5sum '" + UnixPath(file) + "'); e=$(date +%s.%N);"
                     " echo \"$d $(awk \"BEGIN{print $e - $s}\")\" > '" + r + ".tmp' && mv '" + r + ".tmp' '" + r + "'\n";
  if (!WriteBytes(script, text)) return -1;
  std::string unixScript = UnixPath(script);
  if (!StartLinuxProgram("/bin/sh " + unixScript)) return -1;
  for (int i = 0; i < 6000 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  char line[256] = {};
  FILE* f = _wfopen(ready.c_str(), L"rb");
  if (f == nullptr) return -1;
  fread(line, 1, sizeof(line) - 1, f);
  fclose(f);
  char hex[64] = {}, name[512] = {};
  double seconds = -1;
  if (sscanf(line, "%63s %511s %lf", hex, name, &seconds) != 3) return -1;
  *digest = hex;
  return seconds;
}

std::string Hex(const u8* d) {
  char s[33];
  for (int i = 0; i < 16; ++i) sprintf(s + 2 * i, "%02x", d[i]);
  return s;
}

void BenchCipher() {
  ISymmetryCrypt* crypt = static_cast<ISymmetryCrypt*>(::CreateComponent(64, 0));
  if (crypt == nullptr) return;
  const i32 n = 32 << 20;
  std::vector<u8> plain(n, 0x5A), cipher(crypt->GetEncryptedLength(n)), back(n);
  const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  i32 length = 0, plainLength = n;
  double t0 = Now();
  crypt->Encrypt(plain.data(), n, key, cipher.data(), &length);
  double t1 = Now();
  i32 ok = crypt->Decrypt(cipher.data(), length, key, back.data(), &plainLength);
  double t2 = Now();
  printf("cipher: encrypt %.1f MB/s, decrypt %.1f MB/s (round trip %s)\n", n / 1e6 / (t1 - t0), n / 1e6 / (t2 - t1),
         ok && back == plain ? "ok" : "FAILED");
  crypt->Release(0);
}

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"drubase-bench-md5";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring file = folder + L"\\data.bin";
  if (!MakeData(file)) return 1;

  std::string reference;
  double best = 1e9, ours = 1e9;
  u8 digest[16];
  for (int round = 0; round < 3; ++round) {
    double s = Md5SumSeconds(folder, file, &reference);
    if (s > 0 && s < best) best = s;
    double t0 = Now();
    HashFileMd5(file.c_str(), digest, nullptr);
    double t = Now() - t0;
    if (t < ours) ours = t;
  }
  double mb = kFileBytes / 1e6;
  printf("md5 of 256 MiB: ours %.1f MB/s, md5sum %.1f MB/s, ratio %.2f (digests %s)\n", mb / ours, mb / best,
         best / ours, Hex(digest) == reference ? "agree" : "DIFFER");
  BenchCipher();
  DeleteFileW(file.c_str());
  DeleteFileW((folder + L"\\md5.sh").c_str());
  DeleteFileW((folder + L"\\md5.ready").c_str());
  RemoveDirectoryW(folder.c_str());
  return 0;
}
