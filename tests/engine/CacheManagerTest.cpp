// The cache registry (972) driven through DruBase.dll in children with their own host folder, so
// that each test's "config\CacheConfig.xml" is its own: the validity rules, entry names, the
// registry's creation, damaged registries, concurrent writers in two processes, full disks.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "support/HostFolder.h"
#include "engine/CacheRegistry.h"
#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Scenario.h"
#include "vorel/ICacheManager.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/ITinyXMLParser.h"

using namespace Vorel;

namespace {

// Drives the cache manager from child processes and compares its answers with what lies on disk. A
// separate reader loads the registry through the XML parser and lays the lines of the log beside
// it on top, so stored state is judged without asking the manager. The scenarios do the work
// inside a child and report through its exit code, while the tests prepare the folder, start the
// children and inspect the files afterwards. Several scenarios depend on when a manager is
// released, because the log is then folded into the registry.
const wchar_t kRegistry[] = L"config\\CacheConfig.xml";

// The defaults stand for values that are not given, so Record(name) is a plain question about a
// name. At most 259 characters are copied, and the zeroed record supplies the terminator that
// copy() does not write.
CacheFileRecord Record(const std::wstring& name, u32 version = kCacheNoVersion, u32 size = 0, u32 modified = 0) {
  CacheFileRecord r = {};
  name.copy(r.name, 259);
  r.version = version;
  r.size = size;
  r.LastModifiedTime = modified;
  return r;
}

// Replaces the whole file. Used on a registry, this also changes its write time, which is part of
// the head that ties a log to it.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  if (f != INVALID_HANDLE_VALUE) {
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    CloseHandle(f);
  }
}

// Answers true for a folder as well as for a file.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The registry as a reader of its documented form sees it: each child of "filelist" as its
// attribute texts, in file order, then the changes of "CacheConfig.xml.log" when its head names
// this registry file; false when the registry does not load or has no "filelist".
struct Entry {
  // An attribute that the element lacks is held as "-", which keeps it apart from one that is
  // present but empty.
  std::wstring name, version, size, modified;
};

// Folds A to Z and nothing else; a letter such as É stays as it is.
std::wstring LowerName(std::wstring text) {
  for (wchar_t& c : text) c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  return text;
}

// Builds the first line a log must have to belong to this registry, from the file's size, last
// write time and creation time as they are now. Rewriting the registry therefore changes the
// expected head, and an older log no longer matches. An unreadable registry gives an empty head,
// which ApplyLog treats as no log at all.
std::string LogHead(const std::wstring& registry) {
  WIN32_FILE_ATTRIBUTE_DATA d = {};
  if (!GetFileAttributesExW(registry.c_str(), GetFileExInfoStandard, &d)) return "";
  char head[96];
  snprintf(head, sizeof head, "DruBase cache registry log 1 %08lX%08lX %08lX%08lX %08lX%08lX\n", d.nFileSizeHigh,
           d.nFileSizeLow, d.ftLastWriteTime.dwHighDateTime, d.ftLastWriteTime.dwLowDateTime,
           d.ftCreationTime.dwHighDateTime, d.ftCreationTime.dwLowDateTime);
  return head;
}

// Lines "U|D <tab> version <tab> time <tab> size <tab> name <tab> check": the name in UTF-8 with
// %XX escapes, check the FNV-1a hash of everything before its tab.
void ApplyLog(const std::wstring& registry, std::vector<Entry>* entries) {
  std::wstring logPath = registry + L".log";
  if (GetFileAttributesW(logPath.c_str()) == INVALID_FILE_ATTRIBUTES) return;
  std::string log = TempDir::Read(logPath), head = LogHead(registry);
  // An empty head has to be caught separately: compared over zero characters it would match
  // whatever the log starts with.
  if (head.empty() || log.compare(0, head.size(), head) != 0) return;
  size_t pos = head.size();
  // A line counts once its newline is found, so a tail that was cut off while being written is
  // never looked at.
  for (size_t end = log.find('\n', pos); end != std::string::npos; pos = end + 1, end = log.find('\n', pos)) {
    std::string line = log.substr(pos, end - pos);
    std::vector<std::string> f;
    // Splits at tabs and keeps empty fields, since an empty field has a meaning.
    // "U\t5\t\t5\tname\tcheck" gives six fields, the third of them empty.
    for (size_t a = 0, b; (b = line.find('\t', a)) != std::string::npos || a <= line.size(); a = b + 1) {
      f.push_back(line.substr(a, b == std::string::npos ? std::string::npos : b - a));
      if (b == std::string::npos) break;
    }
    if (f.size() != 6) continue;
    u32 hash = 2166136261u;
    // The hash covers the line up to, but not including, its last tab, which is the text the check
    // was made from.
    for (unsigned char c : line.substr(0, line.rfind('\t'))) hash = (hash ^ c) * 16777619u;
    if (strtoul(f[5].c_str(), nullptr, 16) != hash) continue;
    std::string bytes;
    for (size_t i = 0; i < f[4].size(); ++i) {
      if (f[4][i] == '%') {
        // The two digits after the percent sign are one byte in hexadecimal. In "x%25y" the digits
        // 25 become a percent sign, and the index then moves past them to reach "y". Decoding
        // gives UTF-8 bytes, so the conversion to wide characters has to wait until the whole name
        // is decoded.
        bytes += static_cast<char>(strtoul(f[4].substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
      } else {
        bytes += f[4][i];
      }
    }
    wchar_t name[1024] = L"";
    MultiByteToWideChar(CP_UTF8, 0, bytes.c_str(), -1, name, 1024);
    // Names are matched without regard to ASCII case, so a line changes the entry already read
    // from the registry instead of adding a second one.
    auto found = std::find_if(entries->begin(), entries->end(),
                              [&](const Entry& e) { return LowerName(e.name) == LowerName(name); });
    // A removal of a name that is not in the list is no error and changes nothing.
    if (f[0] == "D") {
      if (found != entries->end()) entries->erase(found);
      continue;
    }
    // A new name goes to the end with every value absent. The iterator is taken from insert()
    // because growing the vector invalidates the old one.
    if (found == entries->end()) found = entries->insert(entries->end(), Entry{name, L"-", L"-", L"-"});
    // An empty field leaves the earlier value alone: "U\t5\t\t5" sets version and size and keeps
    // the time. The log puts the time before the size, the reverse of the order in Entry.
    auto set = [](const std::string& text, std::wstring* to) {
      if (!text.empty()) *to = std::wstring(text.begin(), text.end());
    };
    set(f[1], &found->version);
    set(f[2], &found->modified);
    set(f[3], &found->size);
  }
}

// Reads the stored state without going through a cache manager. Entries are appended and the
// vector is not cleared first, so a caller that wants just the current state must pass an empty
// one.
bool ReadRegistry(HostLibrary& host, const std::wstring& path, std::vector<Entry>* entries) {
  auto create = reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(host.fact, "CreateComponent")));
  auto* doc = static_cast<ITinyXMLParser*>(create(ITinyXMLParser::DefaultComponentID, 0));
  if (doc == nullptr) return false;
  bool ok = doc->LoadFile(path.c_str()) && doc->FindElement(L"filelist");
  if (ok) {
    doc->EnterElement();
    // A null name matches a child element of any name, and the loop ends when no further child is
    // found.
    while (doc->FindElement(nullptr)) {
      auto attr = [&](const wchar_t* name) {
        wchar_t out[1024] = L"";
        return doc->GetAttribute(name, out, 1024) ? std::wstring(out) : std::wstring(L"-");
      };
      entries->push_back({attr(L"name"), attr(L"version"), attr(L"size"), attr(L"LastModifiedTime")});
    }
  }
  doc->Release(0);
  // The log comes second because its lines are changes to the entries just read; a registry that
  // failed to load gets none applied.
  if (ok) ApplyLog(path, entries);
  return ok;
}

// Gives the form in which the manager stores names, for use in expected values.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c;
  return text;
}

// Needs a local variable called row in scope, whose text labels the failure.
#define ROW_CHECK(condition) CHILD_CHECK(condition, row)

}  // namespace

// The validity rules and entry names of the cache manager.
TEST_SCENARIO(cache_edge_cases) {
  // All cases share one manager and one registry and run in list order. The first must stay first,
  // as it expects that no registry exists yet. The later ones use file names of their own, so
  // entries left behind by one case do not disturb the next.
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  if (cache == nullptr) return 101;
  std::wstring registry = HostPath(kRegistry);
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);

  struct Case {
    const char* name;
    std::function<void(const char* row)> run;
  };
  std::vector<Case> cases = {
      {"a first operation creates the registry with an empty filelist",
       [&](const char* row) {
         CacheFileRecord r = Record(L"dl\\none.bin", 3, 10);
         // Creating the manager has not made the file; the call on the next line does.
         ROW_CHECK(!Exists(registry));
         ROW_CHECK(cache->IsCacheValid(&r) == 1);
         std::vector<Entry> entries;
         ROW_CHECK(ReadRegistry(host, registry, &entries));
         ROW_CHECK(entries.empty());
         ROW_CHECK(host.LogText().find(L"[Download][CCacheManager::Initialize]缓存配置文件 " + registry + L" 创建成功!") !=
                   std::wstring::npos);
       }},
      {"a file without entry is valid, its query fails and leaves no version",
       [&](const char* row) {
         CacheFileRecord r = Record(L"dl\\none.bin", 3, 10);
         ROW_CHECK(cache->IsCacheValid(&r) == 1);
         ROW_CHECK(cache->QueryCache(&r) == 0);
         // The record went in with version 3. A query that finds no entry overwrites it, so a
         // caller cannot mistake its own input for a stored version.
         ROW_CHECK(r.version == kCacheNoVersion);
       }},
      {"versions decide first, then the size",
       [&](const char* row) {
         CacheFileRecord e = Record(L"dl\\v.bin", 5, 100);
         ROW_CHECK(cache->UpdateCache(&e) == 1);
         // The sizes agree at 100, yet version 6 against the stored 5 makes the file invalid.
         CacheFileRecord other = Record(L"dl\\v.bin", 6, 100);
         ROW_CHECK(cache->IsCacheValid(&other) == 0);
         // The reverse case: equal versions are enough even though size 1 differs from 100.
         CacheFileRecord same = Record(L"dl\\v.bin", 5, 1);
         ROW_CHECK(cache->IsCacheValid(&same) == 1);
         // Without a version in the question the size decides: 100 matches and 99 does not.
         CacheFileRecord bySize = Record(L"dl\\v.bin", kCacheNoVersion, 100);
         ROW_CHECK(cache->IsCacheValid(&bySize) == 1);
         bySize.size = 99;
         ROW_CHECK(cache->IsCacheValid(&bySize) == 0);
         // An entry exists but the question carries nothing to compare, and that counts as
         // invalid, unlike a file with no entry.
         CacheFileRecord nothing = Record(L"dl\\v.bin");
         ROW_CHECK(cache->IsCacheValid(&nothing) == 0);
       }},
      {"the modification time decides before the size",
       [&](const char* row) {
         CacheFileRecord e = Record(L"dl\\t.bin", kCacheNoVersion, 100, 77);
         ROW_CHECK(cache->UpdateCache(&e) == 1);
         // Equal times win over the differing sizes 1 and 100. The next question turns this round:
         // the sizes agree, but 78 against 77 is refused.
         CacheFileRecord r = Record(L"dl\\t.bin", kCacheNoVersion, 1, 77);
         ROW_CHECK(cache->IsCacheValid(&r) == 1);
         r = Record(L"dl\\t.bin", kCacheNoVersion, 100, 78);
         ROW_CHECK(cache->IsCacheValid(&r) == 0);
       }},
      {"case, slash direction and relative names find one entry",
       [&](const char* row) {
         CacheFileRecord e = Record(L"Dl/Case.BIN", 9, 5);
         ROW_CHECK(cache->UpdateCache(&e) == 1);
         std::wstring absolute = HostPath(L"DL\\CASE.bin");
         // The entry was recorded as "Dl/Case.BIN"; the absolute path and both relative spellings
         // must lead to it.
         for (const std::wstring& name : {absolute, std::wstring(L"dl\\case.bin"), std::wstring(L"DL/case.BIN")}) {
           CacheFileRecord q = Record(name);
           ROW_CHECK(cache->QueryCache(&q) == 1 && q.version == 9 && q.size == 5);
         }
         // Updates through yet another spelling. A lookup that missed would add a second entry,
         // which the count below would show.
         CacheFileRecord again = Record(absolute, 10);
         ROW_CHECK(cache->UpdateCache(&again) == 1);
         std::vector<Entry> entries;
         ROW_CHECK(ReadRegistry(host, registry, &entries));
         int found = 0;
         std::wstring stored;
         for (const Entry& en : entries) {
           if (_wcsicmp(en.name.c_str(), HostPath(L"dl\\case.bin").c_str()) == 0) ++found, stored = en.name;
         }
         ROW_CHECK(found == 1);
         // The stored name is the absolute path in lower case, not the spelling used by the first
         // caller.
         ROW_CHECK(stored == Lower(HostPath(L"dl\\case.bin")));
       }},
      {"an update changes only the values it is given; version 0 or above 2^31 is never written",
       [&](const char* row) {
         CacheFileRecord e = Record(L"dl\\u.bin", 3, 10, 4);
         ROW_CHECK(cache->UpdateCache(&e) == 1);
         // Zero in a field means that no value is given, so this update succeeds and leaves 3, 10
         // and 4 in place.
         CacheFileRecord blank = Record(L"dl\\u.bin", 0, 0, 0);
         ROW_CHECK(cache->UpdateCache(&blank) == 1);
         // This is one above 2^31. The call still succeeds, but the version is dropped and the
         // stored 3 remains.
         CacheFileRecord top = Record(L"dl\\u.bin", 0x80000001u);
         ROW_CHECK(cache->UpdateCache(&top) == 1);
         CacheFileRecord q = Record(L"dl\\u.bin");
         ROW_CHECK(cache->QueryCache(&q) == 1 && q.version == 3 && q.size == 10 && q.LastModifiedTime == 4);
         // A new entry can be made without a version. The query below passes version 1 in and must
         // get the no-version value back, with the time reported as 0.
         CacheFileRecord fresh = Record(L"dl\\u0.bin", 0, 20);
         ROW_CHECK(cache->UpdateCache(&fresh) == 1);
         CacheFileRecord f = Record(L"dl\\u0.bin", 1);
         ROW_CHECK(cache->QueryCache(&f) == 1 && f.version == kCacheNoVersion && f.size == 20 && f.LastModifiedTime == 0);
       }},
      {"a size of 3,000,000,000 is stored as a signed number and read back whole",
       [&](const char* row) {
         CacheFileRecord e = Record(L"dl\\big.bin", 1, 3000000000u);
         ROW_CHECK(cache->UpdateCache(&e) == 1);
         std::vector<Entry> entries;
         ReadRegistry(host, registry, &entries);
         bool written = false;
         // As a signed 32-bit number 3,000,000,000 becomes 3,000,000,000 - 4,294,967,296 =
         // -1,294,967,296, and that is the text in the registry.
         for (const Entry& en : entries) written = written || (en.name.find(L"big.bin") != std::wstring::npos && en.size == L"-1294967296");
         ROW_CHECK(written);
         CacheFileRecord q = Record(L"dl\\big.bin");
         ROW_CHECK(cache->QueryCache(&q) == 1 && q.size == 3000000000u);
       }},
      {"deleting a file without entry deletes it and succeeds, read-only or not",
       [&](const char* row) {
         std::wstring file = HostPath(L"dl\\loose.bin");
         WriteBytes(file, "abc");
         // Windows refuses to delete a read-only file, so success here means that the attribute
         // was dealt with first.
         SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY);
         ROW_CHECK(cache->DeleteCache(L"dl\\loose.bin") == 1);
         ROW_CHECK(!Exists(file));
         // The file is gone by now, and deleting a missing file still counts as success.
         ROW_CHECK(cache->DeleteCache(L"dl\\loose.bin") == 1);
         ROW_CHECK(host.LogText().find(L"[Download][CCacheManager::DeleteCache]Result(1) : CCacheManager::DeleteCache( " +
                                       Lower(HostPath(L"dl\\loose.bin")) + L" )") != std::wstring::npos);
       }},
      {"a file that cannot be deleted keeps its entry and the answer is FALSE",
       [&](const char* row) {
         std::wstring file = HostPath(L"dl\\held.bin");
         WriteBytes(file, "abcd");
         CacheFileRecord e = Record(L"dl\\held.bin", 2, 4);
         ROW_CHECK(cache->UpdateCache(&e) == 1);
         // The handle shares reading but not deletion, so the file cannot be removed until it is
         // closed.
         HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
         ROW_CHECK(held != INVALID_HANDLE_VALUE);
         ROW_CHECK(cache->DeleteCache(L"dl\\held.bin") == 0);
         ROW_CHECK(Exists(file));
         // Entry and file go together: while the file could not be deleted, its entry must still
         // answer with version 2.
         CacheFileRecord q = Record(L"dl\\held.bin");
         ROW_CHECK(cache->QueryCache(&q) == 1 && q.version == 2);
         CloseHandle(held);
         ROW_CHECK(cache->DeleteCache(L"dl\\held.bin") == 1);
         ROW_CHECK(!Exists(file));
         ROW_CHECK(cache->QueryCache(&q) == 0);
       }},
      {"a relative name too long for an entry fails instead of sharing a cut one",
       [&](const char* row) {
         // Room is the number of characters a relative name may have before its absolute form
         // passes 259. The names a and b are 8 longer than that and differ in a digit near the
         // end, so cutting them to the limit would make them the same.
         size_t room = 259 - HostPath(L"").size();
         std::wstring a = L"dl\\" + std::wstring(room, L'a') + L"1.bin", b = L"dl\\" + std::wstring(room, L'a') + L"2.bin";
         CacheFileRecord ra = Record(a, 1, 1), rb = Record(b, 2, 2);
         ROW_CHECK(cache->UpdateCache(&ra) == 0);
         // The version stays 2, while a query that merely finds no entry resets it. A name that
         // cannot be used is refused before the record is touched.
         ROW_CHECK(cache->QueryCache(&rb) == 0 && rb.version == 2);
         ROW_CHECK(cache->IsCacheValid(&rb) == 0);
         // Three characters of "dl\", room - 7 letters and four of ".bin" make exactly room
         // characters, so the absolute name has the full 259.
         std::wstring fits = L"dl\\" + std::wstring(room - 7, L'a') + L".bin";
         CacheFileRecord rf = Record(fits, 4, 4);
         ROW_CHECK(HostPath(fits).size() == 259);
         ROW_CHECK(cache->UpdateCache(&rf) == 1);
         ROW_CHECK(cache->QueryCache(&rf) == 1 && rf.version == 4);
         ROW_CHECK(cache->DeleteCache((HostPath(L"dl\\") + std::wstring(300, L'x')).c_str()) == 0);
         CacheFileRecord unterminated = Record(L"");
         // Fills all 260 elements so that the name has no terminator, which the manager must
         // refuse rather than read past the array.
         wmemset(unterminated.name, L'u', 260);
         ROW_CHECK(cache->UpdateCache(&unterminated) == 0 && cache->QueryCache(&unterminated) == 0);
       }},
      {"names with quotes, markup and other scripts round-trip uncut",
       [&](const char* row) {
         // The first name holds characters that XML must escape. The last has 200 letters that
         // take two bytes each in UTF-8, so a limit counted in bytes would cut it.
         const std::wstring names[] = {L"dl\\q\"u'o<t>&e.bin", L"dl\\\u4E2D\u6587\u00C9.bin", L"dl\\" + std::wstring(200, L'\u00E9')};
         // Each name gets its own version, 41 to 43, so an answer taken from another name's entry
         // fails.
         u32 version = 40;
         for (const std::wstring& name : names) {
           CacheFileRecord e = Record(name, ++version, 7);
           ROW_CHECK(cache->UpdateCache(&e) == 1);
           CacheFileRecord q = Record(name);
           ROW_CHECK(cache->QueryCache(&q) == 1 && q.version == version);
         }
         std::vector<Entry> entries;
         ROW_CHECK(ReadRegistry(host, registry, &entries));
         bool whole = false;
         for (const Entry& en : entries) whole = whole || en.name == Lower(HostPath(L"dl\\" + std::wstring(200, L'\u00E9')));
         ROW_CHECK(whole);
       }},
      {"the size of a file on disk, with its log lines",
       [&](const char* row) {
         WriteBytes(HostPath(L"dl\\sized.bin"), std::string(1234, 'x'));
         // Empties the captured log so that the lines searched for below come from these four
         // calls.
         host.Clear();
         ROW_CHECK(cache->GetCacheSize(L"dl/sized.bin") == 1234);
         ROW_CHECK(cache->GetCacheSize(L"dl\\missing.bin") == 0);
         ROW_CHECK(cache->GetCacheSize(nullptr) == 0);
         // A folder has no size of its own and answers 0, just like a missing file or a null name.
         ROW_CHECK(cache->GetCacheSize(L"dl") == 0);
         std::wstring log = host.LogText();
         ROW_CHECK(log.find(L"[Download][CCacheManager::GetCacheSize]CHTTPSocket::QueryLastFinishedFileSize() return [1234]") !=
                   std::wstring::npos);
         ROW_CHECK(log.find(L"[Download][CCacheManager::GetCacheSize]Result(1) : CHTTPSocket::QueryLastFinishedFileSize()") !=
                   std::wstring::npos);
         ROW_CHECK(log.find(L"[Download][CCacheManager::GetCacheSize]Result(0) : CHTTPSocket::QueryLastFinishedFileSize()") !=
                   std::wstring::npos);
       }},
      {"null and empty arguments are refused",
       [&](const char* row) {
         ROW_CHECK(cache->IsCacheValid(nullptr) == 0 && cache->UpdateCache(nullptr) == 0 && cache->QueryCache(nullptr) == 0);
         ROW_CHECK(cache->DeleteCache(nullptr) == 0 && cache->DeleteCache(L"") == 0);
       }},
  };
  for (const Case& c : cases) c.run(c.name);
  cache->Release(0);
  return ChildFinish();
}

TEST(CacheManager, EdgeCasesThroughTheExports) { ExpectScenarioPasses("cache_edge_cases"); }

namespace {

std::string ReadBytes(const std::wstring& path) { return TempDir::Read(path); }

// Entry i has version i + 1 and size 10 * i + 1, so f2.bin has 3 and 21. The names are already
// absolute and in lower case, the form the manager stores.
std::string ManyEntries(int count) {
  std::string text = "<?xml version=\"1.0\" ?>\n<filelist>\n";
  for (int i = 0; i < count; ++i) {
    text += "  <file name=\"c:\\many\\f" + std::to_string(i) + ".bin\" version=\"" + std::to_string(i + 1) +
            "\" size=\"" + std::to_string(10 * i + 1) + "\" />\n";
  }
  return text + "</filelist>\n";
}

}  // namespace

// Registries that cannot serve: every answer as for an unreadable registry, the file left as it
// was and the download file not touched; then one of 10,000 entries.
TEST_SCENARIO(cache_bad_registries) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::wstring registry = HostPath(kRegistry);
  std::wstring download = HostPath(L"kept.bin");
  // The registry is written by hand before a manager exists, so its folder must be made here.
  CreateDirectoryW(HostPath(L"config").c_str(), nullptr);
  std::string good = ManyEntries(3);
  // Pairs the damaged content with a part of the message the manager must log for it.
  struct Bad {
    const char* name;
    std::string bytes;
    const wchar_t* logged;
  };
  const Bad bad[] = {
      {"empty", "", L"has no filelist"},  // an empty file loads as an empty document
      {"truncated", good.substr(0, good.size() / 2), L"cannot be read"},
      {"not XML", "this is not a registry\n", L"cannot be read"},
      {"without filelist", "<?xml version=\"1.0\" ?>\n<files><file name=\"c:\\many\\f0.bin\" /></files>\n",
       L"has no filelist"},
  };
  for (const Bad& b : bad) {
    const char* row = b.name;
    WriteBytes(registry, b.bytes);
    WriteBytes(download, "data");
    host.Clear();
    // Each row gets a new manager after its registry is written, and releases it before the next
    // row replaces the file.
    ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
    CacheFileRecord r = Record(L"c:\\many\\f0.bin", 1, 1);
    // With an unusable registry a file counts as valid, just as one without an entry does, while
    // the query and both changes fail.
    ROW_CHECK(cache->IsCacheValid(&r) == 1);
    ROW_CHECK(cache->QueryCache(&r) == 0);
    ROW_CHECK(cache->UpdateCache(&r) == 0);
    // The deletion has to fail before it reaches the file, because the entry could not be removed
    // along with it.
    ROW_CHECK(cache->DeleteCache(L"kept.bin") == 0);
    ROW_CHECK(Exists(download));
    // The damaged file must keep its exact bytes, so it is neither repaired nor replaced by an
    // empty registry.
    ROW_CHECK(ReadBytes(registry) == b.bytes);
    ROW_CHECK(host.LogText().find(std::wstring(b.logged)) != std::wstring::npos);
    cache->Release(0);
  }

  const char* row = "10,000 entries";
  WriteBytes(registry, ManyEntries(10000));
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  // Asks for the last entry in another spelling. For i = 9999 the version is 10000 and the size
  // 99991.
  CacheFileRecord last = Record(L"C:/MANY/f9999.bin");
  ROW_CHECK(cache->QueryCache(&last) == 1 && last.version == 10000 && last.size == 99991);
  CacheFileRecord added = Record(L"c:\\many\\new.bin", 3, 3);
  ROW_CHECK(cache->UpdateCache(&added) == 1);
  std::vector<Entry> entries;
  // The reader adds the log's lines, so the new entry is counted whether it is still in the log or
  // already in the registry.
  ROW_CHECK(ReadRegistry(host, registry, &entries) && entries.size() == 10001);
  cache->Release(0);
  return ChildFinish();
}

TEST(CacheManager, DamagedRegistriesAreLeftAsTheyAreAndLargeOnesServe) { ExpectScenarioPasses("cache_bad_registries"); }

namespace {

// What the registry and its log hold on disk; equal when nothing was written in between.
std::string Written(const std::wstring& registry) { return TempDir::Read(registry) + "|" + TempDir::Read(registry + L".log"); }

}  // namespace

// The cache managers of a process answer from one copy of the registry: a record it already
// holds is not saved again, what one manager writes the other reads at once, and the copy
// follows the file when something else rewrites it while the managers live.
TEST_SCENARIO(cache_shared_copy) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::wstring registry = HostPath(kRegistry);
  // Both managers stay alive to the end, so whatever one sees of the other's work comes from
  // shared state and not from a fresh load.
  ICacheManager* first = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  ICacheManager* second = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CacheFileRecord a = Record(L"dl\\a.bin", 4, 40);
  CHILD_CHECK(first->UpdateCache(&a) == 1, "first record");
  // Taken before the two updates that must not write, so even one extra log line would show as a
  // difference.
  std::string saved = Written(registry);
  CHILD_CHECK(second->UpdateCache(&a) == 1, "the same record again");
  // Another spelling of the same file, with the size it already has and no version, leaves nothing
  // to store.
  CacheFileRecord partial = Record(L"DL/A.BIN", kCacheNoVersion, 40);
  CHILD_CHECK(first->UpdateCache(&partial) == 1, "a record that sets nothing new");
  CHILD_CHECK(saved == Written(registry), "a record already held was saved again");
  CacheFileRecord bigger = Record(L"dl\\a.bin", 4, 41);
  CHILD_CHECK(second->UpdateCache(&bigger) == 1, "a changed size");
  CHILD_CHECK(saved != Written(registry), "a changed record was not saved");
  // The second manager changed the size to 41, and the first must answer with it.
  CacheFileRecord read = Record(L"dl\\a.bin");
  CHILD_CHECK(first->QueryCache(&read) == 1 && read.version == 4 && read.size == 41, "the other manager's change");

  // Replaces the registry under the live managers. The log written so far belongs to the old file,
  // so dl\a.bin must vanish.
  WriteBytes(registry, ManyEntries(3));
  CacheFileRecord gone = Record(L"dl\\a.bin");
  CHILD_CHECK(first->QueryCache(&gone) == 0, "an entry the rewritten file no longer has");
  CacheFileRecord foreign = Record(L"c:\\many\\f2.bin");
  CHILD_CHECK(second->QueryCache(&foreign) == 1 && foreign.version == 3 && foreign.size == 21, "the rewritten file");
  CHILD_CHECK(first->DeleteCache(L"c:\\many\\f1.bin") == 1, "delete");
  std::vector<Entry> entries;
  // With f1 deleted, f0 and f2 remain in their old order, which puts f2 at index 1.
  CHILD_CHECK(ReadRegistry(host, registry, &entries) && entries.size() == 2 && entries[1].name == L"c:\\many\\f2.bin",
              "the registry after the delete");
  CacheFileRecord after = Record(L"c:\\many\\f2.bin", 9, 9);
  // The vector is emptied inside the call because ReadRegistry appends. Deleting f1 moved f2
  // forward, so this update shows that the manager still finds the right entry.
  CHILD_CHECK(second->UpdateCache(&after) == 1 && ReadRegistry(host, registry, &(entries = {})) && entries.size() == 2 &&
                  entries[1].version == L"9",
              "an entry behind the deleted one");
  first->Release(0);
  second->Release(0);
  return ChildFinish();
}

TEST(CacheManager, ManagersOfAProcessShareOneCopyThatFollowsTheFile) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  HostFolder::Result run = folder.Run("cache_shared_copy");
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

namespace {
// Each thread writes 15 entries and deletes 3 of them, which leaves 12.
enum { kWorkerThreads = 4, kEntriesPerThread = 15 };

// The library is shared by all workers. The prefix keeps the names of one thread apart from those
// of the others.
struct Worker {
  HostLibrary* host;
  std::wstring prefix;
};

// One thread per worker, all at once; true when every one ended within two minutes.
bool RunWorkers(std::vector<Worker>& workers, LPTHREAD_START_ROUTINE body) {
  std::vector<HANDLE> threads;
  // Each thread gets a pointer into the vector, so the vector must neither grow nor go away while
  // the threads run.
  for (Worker& w : workers) threads.push_back(CreateThread(nullptr, 0, body, &w, 0, nullptr));
  bool ended = WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 120000) == WAIT_OBJECT_0;
  for (HANDLE t : threads) CloseHandle(t);
  return ended;
}

DWORD WINAPI CacheWriterThread(void* p) {
  Worker* w = static_cast<Worker*>(p);
  ICacheManager* cache = w->host->Create<ICacheManager>(ICacheManager::DefaultComponentID);
  for (int i = 0; i < kEntriesPerThread; ++i) {
    std::wstring name = w->prefix + std::to_wstring(i) + L".bin";
    CacheFileRecord r = Record(name, i + 1, 100 + i);
    CHILD_CHECK(cache->UpdateCache(&r) == 1, Narrow(name));
    // The anchor was written before the threads began, so it must be found at any moment, even
    // while others are saving.
    CacheFileRecord a = Record(L"dl\\anchor.bin");
    CHILD_CHECK(cache->QueryCache(&a) == 1 && a.version == 1, "anchor while " + Narrow(name));
    // Rounds 4, 9 and 14 delete the entry of the round before, which are numbers 3, 8 and 13.
    if (i % 5 == 4) {
      CHILD_CHECK(cache->DeleteCache((w->prefix + std::to_wstring(i - 1) + L".bin").c_str()) == 1, Narrow(name));
    }
  }
  cache->Release(0);
  return 0;
}

}  // namespace

// Threads of one process, each with its own cache manager, write their entries while reading an
// anchor entry that every process wrote first: a lost update or a registry that does not load
// at some moment shows as a failed check.
TEST_SCENARIO(cache_writer) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::wstring tag = ChildArgument();
  ICacheManager* first = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CacheFileRecord anchor = Record(L"dl\\anchor.bin", 1, 1);
  // Both processes write this same entry, and it must end up in the registry once.
  CHILD_CHECK(first->UpdateCache(&anchor) == 1, "anchor");
  first->Release(0);
  std::vector<Worker> workers;
  // The process tag and the thread number make up the prefix, as in "dl\a-0-", so no two threads
  // write the same name.
  for (int t = 0; t < kWorkerThreads; ++t) workers.push_back({&host, L"dl\\" + tag + L"-" + std::to_wstring(t) + L"-"});
  RunWorkers(workers, CacheWriterThread);
  return ChildFinish();
}

TEST(CacheManager, WritersInTwoProcessesLoseNoEntry) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  // Both children are started before either is waited for, so that their writes overlap.
  HANDLE a = folder.Start("cache_writer", L"a");
  HANDLE b = folder.Start("cache_writer", L"b");
  HostFolder::Result ra = folder.Wait(a), rb = folder.Wait(b);
  EXPECT_EQ(0u, ra.exitCode) << ra.report;
  EXPECT_EQ(0u, rb.exitCode) << rb.report;

  HostLibrary host;
  ASSERT_TRUE(host.Load());
  std::vector<Entry> entries;
  ASSERT_TRUE(ReadRegistry(host, folder / kRegistry, &entries));
  std::wstring dl = Lower(folder / L"dl\\");
  // Starts at 1 for the anchor. Two processes with 4 threads each and 12 entries kept per thread
  // add 96, so the registry must hold 97.
  size_t expected = 1;
  for (const wchar_t* tag : {L"a", L"b"}) {
    for (int t = 0; t < kWorkerThreads; ++t) {
      for (int i = 0; i < kEntriesPerThread; ++i) {
        std::wstring name = dl + tag + L"-" + std::to_wstring(t) + L"-" + std::to_wstring(i) + L".bin";
        int found = 0;
        std::wstring version;
        for (const Entry& e : entries) {
          // Counts all matches instead of stopping at the first, so a name stored twice is
          // noticed.
          if (e.name == name) ++found, version = e.version;
        }
        // Mirrors the writer, which deletes entry i - 1 whenever i % 5 is 4.
        bool deleted = i % 5 == 3;
        expected += deleted ? 0 : 1;
        EXPECT_EQ(deleted ? 0 : 1, found) << Narrow(name);
        if (!deleted) {
          EXPECT_EQ(std::to_wstring(i + 1), version) << Narrow(name);
        }
      }
    }
  }
  EXPECT_EQ(expected, entries.size()) << "the anchor and every entry not deleted, once each";
}

namespace {
// 8 threads with 20 rounds make 160 entries of their own, besides the shared one.
enum { kSharedThreads = 8, kSharedRounds = 20 };

DWORD WINAPI SharedEntryThread(void* p) {
  Worker* w = static_cast<Worker*>(p);
  ICacheManager* cache = w->host->Create<ICacheManager>(ICacheManager::DefaultComponentID);
  for (int i = 0; i < kSharedRounds; ++i) {
    // Every thread changes one shared entry, each time to values no other thread gives it.
    CacheFileRecord shared = Record(L"dl\\shared.bin", 0, 0, 1000 * (i + 1) + static_cast<u32>(w->prefix.size()));
    CHILD_CHECK(cache->UpdateCache(&shared) == 1, "shared " + Narrow(w->prefix));
    // Written right after the shared entry, so that both kinds of update compete in the same
    // saves.
    CacheFileRecord own = Record(w->prefix + std::to_wstring(i) + L".bin", i + 1, 7);
    CHILD_CHECK(cache->UpdateCache(&own) == 1, Narrow(w->prefix) + std::to_string(i));
    // Read back at once: when UpdateCache returns, the change must already be visible to the
    // thread that made it.
    CacheFileRecord back = Record(own.name);
    CHILD_CHECK(cache->QueryCache(&back) == 1 && back.version == own.version && back.size == 7,
                "own entry read back " + Narrow(own.name));
  }
  cache->Release(0);
  return 0;
}
}  // namespace

// Updates of threads that wait on one another are written together: an entry new to the
// registry and changed again by later updates of the same save stays one entry, and no update
// is lost.
TEST_SCENARIO(cache_shared_entry) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::vector<Worker> workers;
  // The number of x letters grows with the thread, so the prefix lengths run from 6 to 13. The
  // thread body adds that length to its time value, which is what keeps the values apart: thread 0
  // begins with 1006 and thread 1 with 1007.
  for (int t = 0; t < kSharedThreads; ++t) workers.push_back({&host, L"dl\\t" + std::wstring(t + 1, L'x') + L"-"});
  CHILD_CHECK(RunWorkers(workers, SharedEntryThread), "threads end");
  std::vector<Entry> entries;
  CHILD_CHECK(ReadRegistry(host, HostPath(kRegistry), &entries), "registry loads");
  int shared = 0;
  for (const Entry& e : entries) shared += e.name.find(L"shared.bin") != std::wstring::npos ? 1 : 0;
  CHILD_CHECK(shared == 1, "one shared entry, found " + std::to_string(shared));
  // One shared entry and 8 * 20 own ones make 161. A lost update lowers the number and a duplicate
  // raises it.
  CHILD_CHECK(entries.size() == 1u + kSharedThreads * kSharedRounds, "entries " + std::to_string(entries.size()));
  return ChildFinish();
}

TEST(CacheManager, UpdatesWrittenTogetherKeepOneEntryPerNameAndLoseNone) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  HostFolder::Result run = folder.Run("cache_shared_entry");
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

namespace {
// The 32 threads stay below the 64 handles that one WaitForMultipleObjects call accepts.
enum { kFirstPathThreads = 32, kFirstPathRuns = 12 };

// The event is the same for all threads; the worker part differs by its prefix.
struct FirstPath {
  Worker worker;
  HANDLE start;
};

DWORD WINAPI FirstPathThread(void* p) {
  FirstPath* f = static_cast<FirstPath*>(p);
  // Waits before creating the manager, since the creation itself is what has to happen at the same
  // time.
  WaitForSingleObject(f->start, INFINITE);
  ICacheManager* cache = f->worker.host->Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CacheFileRecord own = Record(f->worker.prefix + L"0.bin", 1, 7);
  CHILD_CHECK(cache->UpdateCache(&own) == 1, "the first update of " + Narrow(f->worker.prefix));
  cache->Release(0);
  return 0;
}
}  // namespace

// The first managers of a process are made by many threads at once: each finds the registry
// beside the program, none a folder named after the program file.
TEST_SCENARIO(cache_first_paths) {
  HostLibrary host;
  if (!host.Load()) return 100;
  // A manual-reset event stays signalled and lets all threads through; an auto-reset one would
  // release a single thread.
  HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<FirstPath> paths;
  // The vector is filled completely before the first thread starts, because the threads hold
  // pointers to its elements.
  for (int t = 0; t < kFirstPathThreads; ++t) paths.push_back({{&host, L"dl\\first-" + std::to_wstring(t) + L"-"}, start});
  std::vector<HANDLE> threads;
  for (FirstPath& f : paths) threads.push_back(CreateThread(nullptr, 0, FirstPathThread, &f, 0, nullptr));
  SetEvent(start);
  CHILD_CHECK(WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 120000) == WAIT_OBJECT_0,
              "threads end");
  for (HANDLE t : threads) CloseHandle(t);
  CloseHandle(start);
  // A path such as "program.exe\config" in the log would mean that some thread used the program's
  // full file name as its folder.
  CHILD_CHECK(host.LogText().find(L".exe\\config") == std::wstring::npos, "a registry under the program file's name");
  return ChildFinish();
}

TEST(CacheManager, ManagersMadeAtOnceByManyThreadsFindTheRegistryBesideTheProgram) {
  // A process makes its first managers once, so each further try needs a new process, and a new
  // folder gives it a registry that does not exist yet.
  for (int run = 0; run < kFirstPathRuns; ++run) {
    SCOPED_TRACE(run);
    HostFolder folder;
    ASSERT_TRUE(folder.ok());
    HostFolder::Result result = folder.Run("cache_first_paths");
    ASSERT_EQ(0u, result.exitCode) << result.report;
  }
}

// Leaves a 4-byte file with an entry of version 1 and size 4, the values the scenario for an
// unwritable folder expects to survive.
TEST_SCENARIO(cache_seed) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  WriteBytes(HostPath(L"dl\\seed.bin"), "seed");
  CacheFileRecord seed = Record(L"dl\\seed.bin", 1, 4);
  CHILD_CHECK(cache->UpdateCache(&seed) == 1, "seed");
  cache->Release(0);
  return ChildFinish();
}

// On a full registry folder changes are taken only while the log's last block has room; on a
// read-only one none is. Then every write fails and reads still serve, what was taken included.
TEST_SCENARIO(cache_unwritable) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  int taken = 0;
  // The argument is part of the name because both runs use the same folder. With equal names the
  // second run could meet records that are already held, and those succeed without a write.
  const std::wstring prefix = L"dl\\fill-" + ChildArgument() + L"-";
  // Adds entries until one is refused. In a read-only folder the first must be refused already,
  // and the limit of 1000 stops the loop if the folder never fills.
  for (bool full = ChildArgument() == L"full"; taken < 1000; ++taken) {
    CacheFileRecord fill = Record(prefix + std::to_wstring(taken) + L".bin", 1, 1);
    if (cache->UpdateCache(&fill) != 1) break;
    CHILD_CHECK(full, "a change taken on a read-only folder");
  }
  CHILD_CHECK(taken < 1000, "the log never filled the folder");
  // Every change that was answered with success must be readable, although the folder has no room
  // left.
  for (int i = 0; i < taken; ++i) {
    CacheFileRecord fill = Record(prefix + std::to_wstring(i) + L".bin");
    CHILD_CHECK(cache->QueryCache(&fill) == 1, "a change that was taken, " + std::to_string(i));
  }
  CacheFileRecord added = Record(L"dl\\new.bin", 2, 2);
  CHILD_CHECK(cache->UpdateCache(&added) == 0, "a new entry");
  CacheFileRecord changed = Record(L"dl\\seed.bin", 5, 5);
  CHILD_CHECK(cache->UpdateCache(&changed) == 0, "a changed entry");
  CHILD_CHECK(cache->DeleteCache(L"dl\\seed.bin") == 0, "a removed entry");
  // The refused update carried 5 and 5, so 1 and 4 show that it did not change the copy in memory
  // either.
  CacheFileRecord seed = Record(L"dl\\seed.bin");
  CHILD_CHECK(cache->QueryCache(&seed) == 1 && seed.version == 1 && seed.size == 4, "the old entry");
  CHILD_CHECK(host.LogText().find(L"not written to") != std::wstring::npos, "the failed save is logged");
  cache->Release(0);
  return ChildFinish();
}

// Without a registry on a full folder: creation fails and leaves no empty registry behind.
TEST_SCENARIO(cache_create_unwritable) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CacheFileRecord r = Record(L"dl\\new.bin", 2, 2);
  CHILD_CHECK(cache->UpdateCache(&r) == 0, "update");
  // Without any registry the answer is 0. This differs from a registry that exists but is damaged,
  // where the file counts as valid.
  CHILD_CHECK(cache->IsCacheValid(&r) == 0, "validity without a registry");
  CHILD_CHECK(!Exists(HostPath(kRegistry)), "an empty registry was left");
  // The creation line still appears, as the file is made before its content fails to be written;
  // the removal line then follows.
  CHILD_CHECK(host.LogText().find(L"[Download][CCacheManager::Initialize]缓存配置文件 " + HostPath(kRegistry) + L" 创建成功!") !=
                  std::wstring::npos,
              "creation line");
  CHILD_CHECK(host.LogText().find(L"could not be written, removed again") != std::wstring::npos, "removal line");
  cache->Release(0);
  return ChildFinish();
}

namespace {

// A small tmpfs over a folder of the host folder, unmounted when the test ends however it ends;
// its scripts live apart, since the folder itself may turn read-only.
class TmpfsOver {
 public:
  // An empty name covers the host folder itself. The path is turned into its Linux form because
  // the mount is made by a Linux shell.
  TmpfsOver(const HostFolder& folder, const std::wstring& name)
      : target_(UnixPath(name.empty() ? folder.path() : folder / name)) {}
  ~TmpfsOver() {
    // Lazily if busy: Wine may still hold the folder a moment after the child ended.
    if (mounted_) RunLinuxShell(scripts_, "umount '" + target_ + "' || umount -l '" + target_ + "'");
  }
  // Mounts it, keeping what the folder held; full, it is filled to the last page.
  bool Mount(const char* size, bool full) {
    std::string t = "'" + target_ + "'";
    // Mounting hides what the folder held, so the content is first copied aside and then put back
    // on the new file system. The steps are joined by &&, so a failed one stops the rest and Mount
    // returns false. Filling ends when dd runs out of space, which is an error for dd, and the
    // final true keeps it from counting as one here.
    ShellRun run = RunLinuxShell(scripts_, "mkdir -p " + t + " && keep=$(mktemp -d) && cp -a " + t + "/. $keep/ && " +
                                               "mount -t tmpfs -o size=" + size + " tmpfs " + t + " && cp -a $keep/. " + t +
                                               "/ && rm -rf $keep" +
                                               (full ? " && (dd if=/dev/zero of=" + t + "/fill bs=4096 2>/dev/null; true)" : ""));
    mounted_ = run.finished && run.exitCode == 0;
    output_ = run.output + " (mounting a tmpfs needs root)";
    return mounted_;
  }
  // Changes the mount in place, so the files on it stay as the previous run left them.
  bool RemountReadOnly() {
    ShellRun run = RunLinuxShell(scripts_, "mount -o remount,ro '" + target_ + "'");
    return run.finished && run.exitCode == 0;
  }
  const std::string& output() const { return output_; }

 private:
  TempDir scripts_;
  std::string target_;
  // Set once the whole script has succeeded, and read by the destructor to decide whether there is
  // anything to unmount.
  bool mounted_ = false;
  std::string output_;
};

}  // namespace

TEST(CacheManager, FullOrReadOnlyFolderAnswersFalseAndKeepsTheRegistry) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  HostFolder::Result seeded = folder.Run("cache_seed");
  ASSERT_EQ(0u, seeded.exitCode) << seeded.report;
  // Read before the mount covers the folder; both runs must leave exactly these bytes in the copy
  // on the tmpfs.
  std::string before = TempDir::Read(folder / kRegistry);
  ASSERT_FALSE(before.empty());
  {
    TmpfsOver config(folder, L"config");
    ASSERT_TRUE(config.Mount("256k", true)) << config.output();
    HostFolder::Result full = folder.Run("cache_unwritable", L"full");
    EXPECT_EQ(0u, full.exitCode) << "full folder\n" << full.report;
    EXPECT_EQ(before, TempDir::Read(folder / kRegistry)) << "full folder";
    ASSERT_TRUE(config.RemountReadOnly());
    HostFolder::Result readOnly = folder.Run("cache_unwritable", L"read-only");
    EXPECT_EQ(0u, readOnly.exitCode) << "read-only folder\n" << readOnly.report;
    EXPECT_EQ(before, TempDir::Read(folder / kRegistry)) << "read-only folder";
  }
  // The tmpfs of the block above is unmounted by now, so the original folder is visible again with
  // its registry. It has to go so that the next scenario is faced with creating one.
  ASSERT_TRUE(DeleteFileW((folder / kRegistry).c_str()));
  {
    TmpfsOver config(folder, L"config");
    ASSERT_TRUE(config.Mount("256k", true)) << config.output();
    HostFolder::Result create = folder.Run("cache_create_unwritable");
    EXPECT_EQ(0u, create.exitCode) << create.report;
  }
}

// A host folder where "config" cannot be made: both users of the registry log the folder and fail.
TEST_SCENARIO(registry_folder_refused) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CacheFileRecord r = Record(L"dl\\new.bin", 2, 2);
  CHILD_CHECK(cache->UpdateCache(&r) == 0, "update");
  CHILD_CHECK(host.LogText().find(L"[Download][CCacheManager::Initialize]Error : 目录 " + HostPath(L"config") + L" 创建失败!") !=
                  std::wstring::npos,
              "the cache manager's line");
  cache->Release(0);
  IDownloadConfig* config = host.Create<IDownloadConfig>(IDownloadConfig::DefaultComponentID);
  DownloadParamBlock* block = new DownloadParamBlock();
  block->IPPortPacketCount = 1;
  CHILD_CHECK(config->Init(block) == 0, "init");
  CHILD_CHECK(host.LogText().find(L"[Download][CDownloadConfig::CreateCacheConfigFile]Error : 目录 " + HostPath(L"config") +
                                  L" 创建失败!") != std::wstring::npos,
              "the download configuration's line");
  delete block;
  config->Release(0);
  return ChildFinish();
}

TEST(CacheManager, ARegistryFolderThatCannotBeMadeIsLoggedByBothUsers) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  TmpfsOver host(folder, L"");
  // The tmpfs takes a copy of the whole host folder, hence the larger size. It is not filled,
  // because the read-only remount is what stops "config" from being made.
  ASSERT_TRUE(host.Mount("256m", false)) << host.output();
  ASSERT_TRUE(host.RemountReadOnly());
  HostFolder::Result run = folder.Run("registry_folder_refused");
  EXPECT_EQ(0u, run.exitCode) << run.report;
}

// Holds the registry's lock and ends without releasing it.
TEST_SCENARIO(die_holding_registry_lock) {
  wchar_t path[CacheRegistry::kPathChars];
  if (!CacheRegistry::GetPath(path, CacheRegistry::kPathChars)) return 100;
  CacheRegistry::Lock* lock = new CacheRegistry::Lock(path, L"test");
  // ExitProcess ends the process without unwinding, so the lock object is never destroyed. Code
  // 101 tells the test that the lock was not held in the first place.
  ExitProcess(lock->Held() ? 0 : 101);
}

TEST(CacheManager, ALockLeftByAProcessThatDiedIsTakenOver) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  HostFolder::Result died = folder.Run("die_holding_registry_lock");
  ASSERT_EQ(0u, died.exitCode);
  DWORD start = GetTickCount();
  HostFolder::Result seeded = folder.Run("cache_seed");
  EXPECT_EQ(0u, seeded.exitCode) << seeded.report;
  // The writer could also succeed by waiting out the full time for the lock, so taking it over
  // must be done in less than half of that.
  EXPECT_LT(GetTickCount() - start, static_cast<DWORD>(CacheRegistry::kLockWaitMs) / 2) << "waited for the dead holder";
}

namespace {

enum { kLoggedEntries = 30, kDeletedEntry = 3 };

std::wstring LoggedName(int i) { return L"dl\\c" + std::to_wstring(i) + L".bin"; }

// Makes a valid line from its first five fields by adding the check that ApplyLog computes, as
// eight hexadecimal digits after a tab.
std::string LogLine(const std::string& fields) {
  u32 hash = 2166136261u;
  for (unsigned char c : fields) hash = (hash ^ c) * 16777619u;
  char check[16];
  snprintf(check, sizeof check, "\t%08X\n", hash);
  return fields + check;
}

// Counts newlines, so a last line that was cut short is not included.
int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

// Records a few entries and removes one; with "crash" it ends without giving its manager back.
TEST_SCENARIO(cache_log_writer) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  for (int i = 0; i < kLoggedEntries; ++i) {
    // The reader expects these same formulas: c29.bin has version 30 and size 39.
    CacheFileRecord r = Record(LoggedName(i), i + 1, 10 + i);
    CHILD_CHECK(cache->UpdateCache(&r) == 1, Narrow(LoggedName(i)));
  }
  CHILD_CHECK(cache->DeleteCache(LoggedName(kDeletedEntry).c_str()) == 1, "delete");
  // Ends before Release, so the changes are left in the log. Passing on ChildFinish() still lets a
  // failed check reach the exit code.
  if (ChildArgument() == L"crash") ExitProcess(ChildFinish());
  cache->Release(0);
  return ChildFinish();
}

TEST_SCENARIO(cache_log_reader) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  for (int i = 0; i < kLoggedEntries; ++i) {
    CacheFileRecord r = Record(LoggedName(i));
    if (i == kDeletedEntry) {
      CHILD_CHECK(cache->QueryCache(&r) == 0, "the removed entry");
    } else {
      CHILD_CHECK(cache->QueryCache(&r) == 1 && r.version == static_cast<u32>(i + 1) && r.size == static_cast<u32>(10 + i),
                  Narrow(LoggedName(i)));
    }
  }
  cache->Release(0);
  return ChildFinish();
}

// Changes go to the log beside the registry; a process that dies loses none of them, and the
// registry is saved whole once the last manager of a process goes.
TEST(CacheManager, ChangesOfAProcessThatDiedAreReadFromTheLogAndSavedLater) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  std::wstring registry = folder / kRegistry;
  HostFolder::Result crashed = folder.Run("cache_log_writer", L"crash");
  ASSERT_EQ(0u, crashed.exitCode) << crashed.report;
  // The registry must not hold an entry yet, which shows that the changes went to the log alone.
  EXPECT_EQ(std::string::npos, TempDir::Read(registry).find("c1.bin")) << "saved whole at every change";
  // One head, 30 updates and one removal make 32 lines.
  EXPECT_EQ(1 + kLoggedEntries + 1, Lines(TempDir::Read(registry + L".log"))) << "a head and one line per change";
  HostFolder::Result read = folder.Run("cache_log_reader");
  EXPECT_EQ(0u, read.exitCode) << read.report;
  std::string saved = TempDir::Read(registry);
  // The reader changed nothing itself; releasing its manager was enough to save the entries it had
  // found in the log.
  EXPECT_NE(std::string::npos, saved.find("c29.bin"));
  // The search text starts with "c3", so it does not match c13.bin or c23.bin.
  EXPECT_EQ(std::string::npos, saved.find("c3.bin"));
  EXPECT_EQ(1, Lines(TempDir::Read(registry + L".log"))) << "the log after the save";

  // A process that gives its manager back leaves the registry whole as well.
  ASSERT_TRUE(DeleteFileW(registry.c_str()));
  HostFolder::Result clean = folder.Run("cache_log_writer");
  ASSERT_EQ(0u, clean.exitCode) << clean.report;
  EXPECT_NE(std::string::npos, TempDir::Read(registry).find("c29.bin"));
  EXPECT_EQ(1, Lines(TempDir::Read(registry + L".log")));
}

// Damaged lines are skipped and a line cut short is written over; a log whose head names another
// registry (this one was rewritten since) holds nothing.
TEST_SCENARIO(cache_log_damage) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::wstring registry = HostPath(kRegistry);
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  auto query = [&](const wchar_t* name, u32* version) {
    CacheFileRecord r = Record(name);
    int found = cache->QueryCache(&r);
    *version = r.version;
    return found;
  };
  u32 version = 0;
  // The registry file still lists f0.bin; the removal is found in the log alone.
  CHILD_CHECK(query(L"c:\\many\\f0.bin", &version) == 0, "removed by the log");
  CHILD_CHECK(query(L"c:\\many\\f1.bin", &version) == 1 && version == 2, "untouched");
  // The log holds this name as "x%25y", and the manager must decode it to a single percent sign.
  CHILD_CHECK(query(L"c:\\x%y.bin", &version) == 1 && version == 7, "added by the log, escaped name");
  CHILD_CHECK(query(L"c:\\bad.bin", &version) == 0, "a line whose check fails");
  CHILD_CHECK(query(L"c:\\cut.bin", &version) == 0, "a line cut short");
  CacheFileRecord next = Record(L"c:\\next.bin", 5, 5);
  CHILD_CHECK(cache->UpdateCache(&next) == 1, "an update after the cut line");
  // Read before the Release below, which would save the registry and leave no more than the head
  // in the log.
  std::string log = TempDir::Read(registry + L".log");
  // The new line must replace the unfinished tail. Appended behind it, the two would run together
  // into one line that fails its check. The empty third field is the time, which was not given.
  CHILD_CHECK(log.find("cut.b") == std::string::npos && log.size() >= 1 && log.back() == '\n' &&
                  log.find(LogLine("U\t5\t\t5\tc:\\next.bin")) != std::string::npos,
              "the cut line written over: " + log);
  cache->Release(0);
  return ChildFinish();
}

TEST_SCENARIO(cache_log_stale) {
  HostLibrary host;
  if (!host.Load()) return 100;
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  CacheFileRecord r = Record(L"c:\\x%y.bin");
  // The log has a valid line for this name, so the head alone is the reason to ignore it.
  CHILD_CHECK(cache->QueryCache(&r) == 0, "an entry of a log that names another registry");
  CacheFileRecord f0 = Record(L"c:\\many\\f0.bin");
  CHILD_CHECK(cache->QueryCache(&f0) == 1 && f0.version == 1, "the registry as rewritten");
  cache->Release(0);
  return ChildFinish();
}

TEST(CacheManager, DamagedOrStaleLogLinesAreSkipped) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  std::wstring registry = folder / kRegistry;
  CreateDirectoryW((folder / L"config").c_str(), nullptr);
  // Written before the log, because LogHead describes the file as it is at that moment.
  WriteBytes(registry, ManyEntries(3));
  std::string log = LogHead(registry) + LogLine("D\t\t\t\tc:\\many\\f0.bin") + LogLine("U\t7\t\t70\tc:\\x%25y.bin");
  std::string bad = LogLine("U\t9\t\t9\tc:\\bad.bin");
  // The last character is the newline, so this changes the final digit of the check and leaves
  // everything else in the line intact.
  bad[bad.size() - 2] = bad[bad.size() - 2] == '0' ? '1' : '0';
  // The last line lacks its check and its newline, like a write that was interrupted.
  log += bad + "U\t4\t\t4\tc:\\cut.b";
  WriteBytes(registry + L".log", log);
  HostFolder::Result damaged = folder.Run("cache_log_damage");
  EXPECT_EQ(0u, damaged.exitCode) << damaged.report;

  WriteBytes(registry, ManyEntries(3));
  WriteBytes(registry + L".log", LogHead(registry) + LogLine("U\t7\t\t70\tc:\\x%25y.bin"));
  // The registry is written again with the same bytes, so its size cannot tell the two apart. The
  // pause gives the second write a different time, and that makes the head stale.
  Sleep(20);
  WriteBytes(registry, ManyEntries(3));
  HostFolder::Result stale = folder.Run("cache_log_stale");
  EXPECT_EQ(0u, stale.exitCode) << stale.report;
}

// However many entries one manager records, the log is emptied into the registry from time to
// time, so neither grows without bound.
TEST_SCENARIO(cache_log_compaction) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::wstring registry = HostPath(kRegistry);
  ICacheManager* cache = host.Create<ICacheManager>(ICacheManager::DefaultComponentID);
  const int count = 1500;
  for (int i = 0; i < count; ++i) {
    CacheFileRecord r = Record(L"dl\\k" + std::to_wstring(i) + L".bin", 1, 1 + i);
    if (cache->UpdateCache(&r) != 1) CHILD_CHECK(false, "update " + std::to_string(i));
  }
  // Taken away is the head. Both files are read before Release, which would empty the log.
  int logged = Lines(TempDir::Read(registry + L".log")) - 1;
  // Taken away are the XML declaration and the opening and closing tags of "filelist", which
  // leaves one line for each entry.
  int saved = Lines(TempDir::Read(registry)) - 3;
  // Both files must hold a part of the 1500 entries: a log with all of them was never emptied, and
  // a registry with all of them was saved at the last change. Together they must cover the full
  // count.
  CHILD_CHECK(logged > 0 && logged < count && saved >= count - logged && saved < count,
              "log " + std::to_string(logged) + ", registry " + std::to_string(saved));
  std::vector<Entry> entries;
  CHILD_CHECK(ReadRegistry(host, registry, &entries) && entries.size() == static_cast<size_t>(count), "every entry");
  cache->Release(0);
  return ChildFinish();
}

TEST(CacheManager, TheLogIsEmptiedIntoTheRegistryAsItGrows) { ExpectScenarioPasses("cache_log_compaction"); }
