/*
 * Keeps address lists by host name in one map for the whole process. Store files a list under the
 * exact text, while Find and Forget compare without case, so several spellings of a host may sit
 * side by side. Each of them holds the lock while it touches the map.
 */
#include "download/DNSCache.h"

#include <wchar.h>
#include <windows.h>

#include <map>
#include <string>

#include "framework/CSWrapper.h"
#include "framework/Locker.h"

namespace Vorel {
namespace {

enum : u32 { kHostChars = 64 };

struct Cache {
  CCSWrapper lock;
  std::map<std::wstring, IPPortPacketList> lists;  // ordered by the texts' code units
};

// Made on first use, so that a lookup during another module's static start-up finds it.
Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Reads at most 64 characters, so the text needs no terminator within them; longer names are cut
// and share an entry when their first 64 agree.
std::wstring HostText(const wchar_t* host) { return std::wstring(host, wcsnlen(host, kHostChars)); }

}  // namespace

namespace DNSCache {

bool Find(const wchar_t* host, IPPortPacketList* out) {
  if (host == nullptr || out == nullptr) return false;
  std::wstring wanted = HostText(host);
  Cache& cache = TheCache();
  CLocker<CCSWrapper> guard(cache.lock);
  // The map's order depends on case, so a full scan is needed to find other spellings. The loop
  // runs on after a match: with A.test and a.test stored, a.test sorts later and wins.
  const IPPortPacketList* found = nullptr;
  for (const auto& entry : cache.lists) {
    if (_wcsicmp(entry.first.c_str(), wanted.c_str()) == 0) found = &entry.second;
  }
  if (found == nullptr) return false;
  *out = *found;
  return true;
}

void Store(const wchar_t* host, const IPPortPacketList& list) {
  if (host == nullptr) return;
  Cache& cache = TheCache();
  CLocker<CCSWrapper> guard(cache.lock);
  cache.lists[HostText(host)] = list;
}

void Forget(const wchar_t* host) {
  if (host == nullptr) return;
  std::wstring wanted = HostText(host);
  Cache& cache = TheCache();
  CLocker<CCSWrapper> guard(cache.lock);
  for (auto it = cache.lists.begin(); it != cache.lists.end();) {
    if (_wcsicmp(it->first.c_str(), wanted.c_str()) == 0) {
      it = cache.lists.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace DNSCache
}  // namespace Vorel
