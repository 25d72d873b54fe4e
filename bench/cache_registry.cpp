// Updates of the download cache registry (972) as a run of many downloads makes them: one new
// entry and two lookups per file, by a new cache manager per file as the HTTP handler does. The
// time of each thousand shows whether an update costs more once many files are recorded.
// Reference: the same file content written whole by a plain WriteFile of the XML text.
// Usage: bench_cache_registry.exe [entries = 10000]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "support/HostLibrary.h"
#include "vorel/ICacheManager.h"

using namespace Vorel;

namespace {

double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / f.QuadPart;
}

CacheFileRecord Record(const std::wstring& name, u32 size) {
  CacheFileRecord r = {};
  name.copy(r.name, 259);
  r.version = kCacheNoVersion;
  r.size = size;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int entries = argc > 1 ? atoi(argv[1]) : 10000;
  setvbuf(stdout, nullptr, _IONBF, 0);
  HostLibrary host;
  if (!host.Load()) return 1;
  DeleteFileW(L"config\\CacheConfig.xml");
  // One manager stays, as the batch executor's does for a whole batch.
  ICacheManager* keeper = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  printf("cache registry, %d new entries, a new manager per entry\n", entries);
  double start = Now(), block = start, first = 0, last = 0;
  for (int i = 0; i < entries; ++i) {
    ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
    std::wstring name = L"C:\\bench\\downloads\\file" + std::to_wstring(i) + L".bin.TEM";
    CacheFileRecord query = Record(name, 0);
    cache->QueryCache(&query);
    CacheFileRecord update = Record(name, 1000 + i);
    if (!cache->UpdateCache(&update)) {
      printf("  update %d failed\n", i);
      return 1;
    }
    CacheFileRecord check = Record(name, 0);
    if (!cache->QueryCache(&check) || check.size != static_cast<u32>(1000 + i)) {
      printf("  entry %d not read back\n", i);
      return 1;
    }
    cache->Release(0);
    if ((i + 1) % 1000 == 0) {
      double now = Now();
      printf("  entries %5d-%5d  %7.2f s  %6.2f ms per entry\n", i - 998, i + 1, now - block, now - block);
      if (i + 1 == 1000) first = now - block;
      last = now - block;
      block = now;
    }
  }
  printf("  all %d: %.2f s; last thousand / first thousand: %.2fx\n", entries, Now() - start, first > 0 ? last / first : 0);
  // Each manager makes one document of its own; any beyond that is a read of the whole file.
  std::wstring calls = host.CallLog();
  int documents = 0;
  for (size_t at = calls.find(L"CreateComponent 1121"); at != std::wstring::npos; at = calls.find(L"CreateComponent 1121", at + 1)) {
    ++documents;
  }
  printf("  XML documents made: %d for %d managers\n", documents, entries + 1);
  // The reference: writing the registry's bytes whole, as often, with nothing else.
  HANDLE in = CreateFileW(L"config\\CacheConfig.xml", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  DWORD size = GetFileSize(in, nullptr), n = 0;
  std::string bytes(size, '\0');
  ReadFile(in, &bytes[0], size, &n, nullptr);
  CloseHandle(in);
  double w = Now();
  for (int i = 0; i < 100; ++i) {
    HANDLE out = CreateFileW(L"config\\plain.xml", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    WriteFile(out, bytes.data(), size, &n, nullptr);
    CloseHandle(out);
  }
  printf("  plain WriteFile of the final %u bytes: %.2f ms each\n", static_cast<unsigned>(size), (Now() - w) * 10);
  DeleteFileW(L"config\\plain.xml");
  keeper->Release(0);
  return 0;
}
