// Random writes, rewrites and removals against a map of path -> bytes, for every data filter and
// both table forms; after every step the package is committed, checked on disk, reopened and
// read back whole. One run per form also fails a transfer (a full disk) in a write and in a commit.
// VFS_MODEL_SEED repeats a run; VFS_MODEL_STEPS makes it longer.
// A write or commit armed to fail fails exactly when one of its transfers fails. A small write may
// make fewer transfers than the armed count, so a retry is armed from the first transfer, and
// from the write step on every step is a non-empty write, so that the failure always happens.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "PackageKit.h"

using namespace Vorel;

namespace {
enum : int { kDefaultSteps = 30, kLargest = 300 * 1024 };

unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

class PackageRandomTest : public PackageKit {
 protected:
  size_t Size() {
    static const size_t kEdges[] = {0, 1, 495, 496, 497, 498, 2 * 496 - 1, 2 * 496 + 1, 3 * 512 - 1, 3 * 512 + 1, 4 * 496};
    switch (rng() % 10) {
      case 0: return rng() % kLargest;
      case 1:
      case 2: return rng() % 5000;
      default: return kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
    }
  }
  std::string Data(size_t n) {
    std::string s(n, '\0');
    bool text = rng() % 2;
    for (size_t i = 0; i < n; ++i) s[i] = text ? "abcde \n"[rng() % 7] : static_cast<char>(rng());
    return s;
  }
  std::wstring Path() {
    static const wchar_t* kFolders[] = {L"", L"d1\\", L"d1\\d2\\", L"E\\"};
    static const wchar_t* kFiles[] = {L"a", L"b", L"c.txt", L"D.bin"};
    return std::wstring(kFolders[rng() % 4]) + kFiles[rng() % 4];
  }
  // Checks the committed file, reopens it and reads every file back.
  void Verify(bool leaksAllowed) {
    PackageCheck check = CheckPackage(path);
    ASSERT_TRUE(check.ok()) << check.Text();
    if (!leaksAllowed) EXPECT_EQ(0u, check.leakedUnits);
    Close();
    ASSERT_TRUE(Open());
    for (const auto& f : files) ASSERT_TRUE(Read(f.first) == f.second) << testing::PrintToString(f.first);
    size_t fileEntries = 0;
    for (const auto& e : package->root.entries) fileEntries += (e->fields.kind & kEntryKindFileBit) ? 1 : 0;
    EXPECT_EQ(files.size(), fileEntries);
  }
  void Forget(const std::wstring& prefix) {
    for (auto it = files.lower_bound(prefix); it != files.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
      it = files.erase(it);
    }
  }
  void Run(void (*adjust)(PackageHeader*), const std::wstring& name) {
    Create(name, adjust);
    files.clear();
    unsigned steps = EnvNumber("VFS_MODEL_STEPS", kDefaultSteps);
    unsigned failWriteAt = rng() % steps, failCommitAt = rng() % steps;
    bool leaksAllowed = false, writeFailed = false, commitFailed = false;
    unsigned writeTries = 0, commitTries = 0;  // armed attempts that could reach a transfer
    for (unsigned step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      bool failWrite = step >= failWriteAt && !writeFailed;
      unsigned op = failWrite ? 0 : rng() % 20;
      if (op < 13 || files.empty()) {
        std::wstring p = op < 9 || files.empty() ? Path() : std::next(files.begin(), rng() % files.size())->first;
        size_t size = Size();
        std::string data = Data(failWrite && size == 0 ? 1 : size);
        if (failWrite) file->FailFrom(writeTries++ ? 1 : 1 + rng() % 6);
        bool written = Write(p, data);
        bool failed = file->failAt != 0 && file->transfers >= file->failAt;
        file->FailFrom(0);
        ASSERT_EQ(failed, !written) << "a write's result differs from its transfers'";
        if (written) {
          files[p] = data;
        } else {
          // The file being written is lost; the package is not.
          if (FdtEntry* e = Entry(p)) ASSERT_TRUE(directory->FreeFdtEntry(package.get(), e, 1));
          files.erase(p);
          leaksAllowed = writeFailed = true;
        }
      } else if (op < 17) {
        auto victim = std::next(files.begin(), rng() % files.size());
        ASSERT_TRUE(directory->FreeFdtEntry(package.get(), Entry(victim->first), 1));
        files.erase(victim);
      } else {
        const wchar_t* folder = op == 17 ? L"d1" : op == 18 ? L"d1\\d2" : L"E";
        if (FdtEntry* e = Entry(folder)) {
          ASSERT_TRUE(directory->FreeFdtEntry(package.get(), e, 0));
          Forget(std::wstring(folder) + L"\\");
        }
      }
      if (step >= failCommitAt && !commitFailed) {
        // A commit with nothing to write makes no transfer.
        bool dirty = package->root.dirty;
        file->FailFrom(commitTries ? 1 : 1 + rng() % 5);
        commitTries += dirty ? 1 : 0;
        commitFailed = !Commit();
        bool failed = file->failAt != 0 && file->transfers >= file->failAt;
        file->FailFrom(0);
        ASSERT_EQ(failed, commitFailed) << "a commit's result differs from its transfers'";
        leaksAllowed = leaksAllowed || commitFailed;
      }
      ASSERT_TRUE(Commit());
      Verify(leaksAllowed);
    }
    // The second armed try fails at its first transfer.
    EXPECT_TRUE(writeFailed || writeTries < 2);
    EXPECT_TRUE(commitFailed || commitTries < 2);
  }
  std::mt19937 rng;
  std::map<std::wstring, std::string> files;
};
}  // namespace

TEST_F(PackageRandomTest, WritesRewritesAndRemovalsMatchTheModel) {
  unsigned seed = EnvNumber("VFS_MODEL_SEED", GetTickCount());
  std::cout << "VFS_MODEL_SEED=" << seed << std::endl;
  RecordProperty("seed", static_cast<int>(seed));
  struct Form {
    const char* name;
    void (*adjust)(PackageHeader*);
  } forms[] = {
      {"zlib, coder table", nullptr},
      {"LZMA, coder table", [](PackageHeader* h) { h->dataFilter = kDataFilterLzma; }},
      {"LZMA by info B, plain table",
       [](PackageHeader* h) {
         h->infoB = kInfoBSelectsLzma;
         h->fdtFilterId = kFdtFilterNone;
       }},
      {"no filter, coder table key 4",
       [](PackageHeader* h) {
         h->dataFilter = kDataFilterNone;
         h->fdtKeyId = 4;
       }},
      {"no filter, plain table", PlainTable},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(std::string(form.name) + ", VFS_MODEL_SEED=" + std::to_string(seed));
    rng.seed(seed + static_cast<unsigned>(&form - forms));
    Run(form.adjust, L"r" + std::to_wstring(&form - forms) + L".vfs");
    if (HasFatalFailure()) return;
  }
}
