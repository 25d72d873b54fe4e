// MD5 of a 256 MiB file against md5sum on the same file in the same run, and cipher throughput.
#include <windows.h>

#include <stdio.h>

#include <string>

#include <vector>

#include "BenchFiles.h"

#include "framework/Md5Hash.h"
#include "vorel/Exports.h"
#include "vorel/ISymmetryCrypt.h"

using namespace Vorel;

namespace {

// Hashes one generated file in three rounds, each timing md5sum and then HashFileMd5, and keeps
// the lowest time of each side. The two digests are compared as lower-case hex text. The cipher is
// measured afterwards on a buffer in memory; its outcome is only printed and does not change the
// exit code.
const unsigned kFileBytes = 256u << 20;

std::string Hex(const u8* d) {
  char s[33];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in s[32], hence 33 characters.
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
  // Decrypt gets the length that Encrypt reported, not the size of the buffer.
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
  if (!MakeData(file, kFileBytes, 12345)) return 1;

  std::string reference;
  double best = 1e9, ours = 1e9;
  u8 digest[16];
  for (int round = 0; round < 3; ++round) {
    double s = ReferenceSeconds(folder, L"md5", "md5sum", file, &reference);
    // A reading of zero or less is not a time, so it must not become the best.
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
  RemoveDirectoryW(folder.c_str());
  return 0;
}
