// LZMA filter on small files: the dictionary sized to the data (ours) against the fixed 16 MiB
// one (the reference), time per call and peak memory, in the same run.
#include <windows.h>
#include <psapi.h>

#include <Lzma86.h>
#include <stdio.h>

#include <string>

#include "vfs/LZMARWFilter.h"

using namespace Vorel;

namespace {
enum : unsigned { kFileBytes = 1024, kCalls = 20, kFixedDictionary = 16u << 20, kLevel = 5 };

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

double PeakMiB() {
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PeakWorkingSetSize / 1048576.0;
}

// Milliseconds per call; 0 when an encode fails.
double Encode(const std::string& data, unsigned dictionary, size_t* size) {
  std::string out(2 * data.size() + 1024, '\0');
  double start = Now();
  for (unsigned i = 0; i < kCalls; ++i) {
    *size = out.size();
    if (Lzma86_Encode(reinterpret_cast<Byte*>(&out[0]), size, reinterpret_cast<const Byte*>(data.data()), data.size(),
                      kLevel, dictionary, SZ_FILTER_AUTO) != SZ_OK) {
      return 0;
    }
  }
  return (Now() - start) * 1000 / kCalls;
}
}  // namespace

int main() {
  std::string data;
  for (unsigned i = 0; data.size() < kFileBytes; ++i) data += "entry " + std::to_string(i * 7919 % 1000) + "\r\n";
  data.resize(kFileBytes);
  size_t oursSize = 0, fixedSize = 0;
  unsigned dictionary = CLZMARWFilter::DictionarySizeFor(kFileBytes);
  double ours = Encode(data, dictionary, &oursSize);
  double oursPeak = PeakMiB();
  double fixed = Encode(data, kFixedDictionary, &fixedSize);
  double fixedPeak = PeakMiB();
  printf("lzma 1 KiB: ours (dictionary %u) %.2f ms/call, %u bytes, peak %.1f MiB; 16 MiB dictionary %.2f ms/call, "
         "%u bytes, peak %.1f MiB\n",
         dictionary, ours, unsigned(oursSize), oursPeak, fixed, unsigned(fixedSize), fixedPeak);
  return ours > 0 && fixed > 0 ? 0 : 1;
}
