// CRC-32 of a 512 MiB file: the file CRC reader against rhash --crc32 on the same file in the
// same run (best of three each; rhash is timed inside the Linux shell, without process start-up).
#include <windows.h>

#include <stdio.h>

#include <string>

#include "BenchFiles.h"
#include "install/CRCOperator.h"

using namespace Vorel;

namespace {

const unsigned kFileBytes = 512u << 20;
const int kRounds = 3;

}  // namespace

int main() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"drubase-bench-crc";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring file = folder + L"\\data.bin";
  if (!MakeData(file, kFileBytes, 4242)) return 1;
  CRCOperator crc;
  if (!crc.AllocReadBuffer()) return 1;
  std::string reference;
  wchar_t ours[16] = L"";
  double best = 1e9, mine = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    double s = ReferenceSeconds(folder, L"crc", "rhash --crc32 --simple", file, &reference);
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
  RemoveDirectoryW(folder.c_str());
  return 0;
}
