// Random writes, reads, copies, deletions and searches through IFileSys against a model in
// memory, over two packages with different data filters and a folder root; after every step all
// three are closed, reopened and compared whole, and the packages are checked on disk. Then a
// helper process doing steps of its own is killed at random: its package opens as last closed.
// VFS_MODEL_SEED repeats a run; VFS_MODEL_STEPS makes it longer.
#include <gtest/gtest.h>
#include <windows.h>

#include <stdlib.h>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "PackageSteps.h"
#include "VFileSysSupport.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {
// Keeps a map of the expected files beside each real root and changes both with the same random
// operations. Step does one operation on a random Place and updates its model; Verify then closes,
// checks and reopens each root, which renews the handle that the next Step uses. All choices come
// from one generator, so the seed fixes the run. The second test has no model of its own: it
// starts a Writer, kills it and compares the package with what PackageStateAfter gives for the
// same seed.
enum : int { kDefaultSteps = 40, kRoots = 3, kFolderRoot = 2 };

// An unset or empty variable gives the fallback; text that is not a number reads as 0.
unsigned EnvNumber(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  return text && *text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : fallback;
}

class VFileSysModelTest : public VFileSysTest {
 protected:
  struct Place {
    IFileSys* fs;
    std::wstring path;
    u32 root = kInvalidHandle;
    PackageFiles files;
    // A folder stays here when its last file is deleted, since only DelTree removes it; the entry
    // count in Verify depends on this.
    std::set<std::wstring> folders;  // package entries that are folders
    // Set by the test before the first step. It selects the checks on disk and the results that
    // differ for a folder root.
    bool package;
  };

  void Open(Place* p, u32 mode) {
    p->root = p->fs->OpenRoot(p->path.c_str(), mode);
    ASSERT_NE(kInvalidHandle, p->root) << testing::PrintToString(p->path);
  }
  // Adds every parent of the file: d1\d2\a gives d1 and d1\d2, and a file at the top gives none.
  static void AddFolders(Place* p, const std::wstring& file) {
    for (size_t at = file.find(L'\\'); at != std::wstring::npos; at = file.find(L'\\', at + 1)) {
      p->folders.insert(file.substr(0, at));
    }
  }
  // Just 16 paths are possible, so steps often meet files that earlier ones wrote, copied or
  // deleted.
  std::wstring AnyPath() {
    static const wchar_t* kFolders[] = {L"", L"d1\\", L"d1\\d2\\", L"e\\"};
    static const wchar_t* kFiles[] = {L"a", L"b", L"c.txt", L"d.bin"};
    return std::wstring(kFolders[rng() % 4]) + kFiles[rng() % 4];
  }
  // About one file in four may reach 59999 bytes, the others stay below 1500, and empty ones
  // occur. Half are made of five characters and compress well, half are noise that does not.
  std::string Data() {
    size_t n = rng() % 4 == 0 ? rng() % 60000 : rng() % 1500;
    std::string s(n, '\0');
    bool text = rng() % 2;
    for (char& c : s) c = text ? "vfs \n"[rng() % 5] : static_cast<char>(rng());
    return s;
  }
  // The marker keeps a missing file apart from an empty one. The buffer from ReadFile is the
  // caller's to release.
  std::string Read(Place* p, const std::wstring& path) {
    IBuffer* b = p->fs->ReadFile(p->root, path.c_str());
    if (b == nullptr) return "<null>";
    std::string s = Text(b);
    b->Release();
    return s;
  }
  bool Write(Place* p, const std::wstring& path, const std::string& data) {
    Held buffer(Bytes(data));
    return p->fs->WriteFile(p->root, path.c_str(), buffer) == 1;
  }
  std::set<std::wstring> Listing(Place* p, const std::wstring& folder, bool recursive) {
    std::set<std::wstring> found;
    u32 search = p->fs->FindFirstFile(p->root, folder.c_str(), recursive);
    if (search == kInvalidHandle) return found;
    do {
      found.insert(p->fs->GetFindPathName(search));
    } while (p->fs->FindNextFile(search));
    p->fs->FindClose(search);
    return found;
  }
  static std::set<std::wstring> Expected(const Place& p, const std::wstring& folder, bool recursive) {
    std::set<std::wstring> wanted;
    for (const auto& f : p.files) {
      if (f.first.compare(0, folder.size(), folder) != 0) continue;
      if (!recursive && f.first.find(L'\\', folder.size()) != std::wstring::npos) continue;
      wanted.insert(f.first);
    }
    return wanted;
  }

  // One random operation, done and applied to the model.
  void Step(int step) {
    Place* p = &places[rng() % kRoots];
    std::wstring path = AnyPath();
    // Of ten values four write, one reads, two copy, one deletes a file, one deletes a tree and
    // one searches, so the roots tend to fill up.
    unsigned op = rng() % 10;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " on " + std::to_string(p - places));
    if (op < 4) {
      std::string data = Data();
      ASSERT_TRUE(Write(p, path, data)) << testing::PrintToString(path);
      p->files[path] = data;
      AddFolders(p, path);
    } else if (op < 5) {
      auto it = p->files.find(path);
      EXPECT_EQ(it == p->files.end() ? "<null>" : it->second, Read(p, path));
    } else if (op < 7) {
      if (p->files.empty()) return;
      auto source = std::next(p->files.begin(), rng() % p->files.size());
      std::wstring from = source->first;
      std::string data = source->second;
      Place* q = &places[rng() % kRoots];
      std::wstring to = AnyPath();
      bool self = p == q && to == from;
      i32 copied;
      // Both packages share one file system, so this branch also copies between packages with
      // different data filters.
      if (p->fs == q->fs) {
        copied = p->fs->CopyFile(p->root, from.c_str(), q->root, to.c_str());
      } else {
        // Across file systems the manager reads from one and writes into the other.
        Held read(p->fs->ReadFile(p->root, from.c_str()));
        ASSERT_NE(nullptr, read.buffer);
        copied = q->fs->WriteFile(q->root, to.c_str(), read);
      }
      // A copy onto itself must leave the file as it was, so the model is not touched; a package
      // and a folder root report it with different values.
      if (self) {
        EXPECT_EQ(p->package ? kCopySameEntry : 0, copied) << "onto itself";
      } else {
        ASSERT_EQ(1, copied) << testing::PrintToString(from) << " -> " << testing::PrintToString(to);
        q->files[to] = data;
        AddFolders(q, to);
      }
    } else if (op < 8) {
      bool present = p->files.erase(path) != 0;
      EXPECT_EQ(present ? 1 : 0, p->fs->DelFile(p->root, path.c_str()));
    } else if (op < 9) {
      static const wchar_t* kTrees[] = {L"d1", L"d1\\d2", L"e"};
      std::wstring tree = kTrees[rng() % 3];
      // Has to be asked before DelTree runs. For the folder root the disk itself answers, for a
      // package the model does.
      bool present = p->package ? p->folders.count(tree) != 0 : GetFileAttributesW((p->path + L"\\" + tree).c_str()) != INVALID_FILE_ATTRIBUTES;
      EXPECT_EQ(present ? 1 : 0, p->fs->DelTree(p->root, tree.c_str())) << testing::PrintToString(tree);
      // With the backslash the prefix matches what lies inside the folder and not a name that
      // merely begins alike; the folder itself is compared separately below.
      std::wstring prefix = tree + L"\\";
      for (auto it = p->files.begin(); it != p->files.end();) {
        it = it->first.compare(0, prefix.size(), prefix) == 0 ? p->files.erase(it) : std::next(it);
      }
      for (auto it = p->folders.begin(); it != p->folders.end();) {
        it = (*it == tree || it->compare(0, prefix.size(), prefix) == 0) ? p->folders.erase(it) : std::next(it);
      }
    } else {
      static const wchar_t* kStarts[] = {L"", L"d1\\", L"d1\\d2\\", L"e\\"};
      std::wstring start = kStarts[rng() % 4];
      bool recursive = rng() % 2;
      EXPECT_EQ(Expected(*p, start, recursive), Listing(p, start, recursive)) << testing::PrintToString(start);
    }
  }

  // Closes everything, checks the packages on disk, reopens and compares whole.
  void Verify() {
    for (Place& p : places) {
      ASSERT_EQ(1, p.fs->CloseRoot(p.root));
      if (p.package) {
        // Reads the package by its path, so it comes after CloseRoot and before the reopening.
        PackageCheck check = CheckPackage(p.path);
        ASSERT_TRUE(check.ok()) << check.Text();
        EXPECT_EQ(0u, check.leakedUnits);
      }
      Open(&p, kRootReadWrite);
      // Compares with == inside ASSERT_TRUE, so a failure prints the path and not up to 60000
      // bytes of data.
      for (const auto& f : p.files) ASSERT_TRUE(Read(&p, f.first) == f.second) << testing::PrintToString(f.first);
      EXPECT_EQ(Expected(p, L"", true), Listing(&p, L"", true));
      // Files and folders each take one entry and the root takes none: d1\d2\a alone counts 3.
      if (p.package) EXPECT_EQ(static_cast<i32>(p.files.size() + p.folders.size()), p.fs->GetFDTEntryCount(p.root));
    }
  }

  std::mt19937 rng;
  Place places[kRoots];
};

TEST_F(VFileSysModelTest, RandomOperationsMatchTheModel) {
  unsigned seed = EnvNumber("VFS_MODEL_SEED", GetTickCount());
  unsigned steps = EnvNumber("VFS_MODEL_STEPS", kDefaultSteps);
  // Printed and flushed before the first step, so the seed is known even if the run crashes.
  std::cout << "VFS_MODEL_SEED=" << seed << std::endl;
  rng.seed(seed);
  places[0] = Place{vfs, At(L"zlib.vfs")};
  places[1] = Place{vfs, At(L"lzma.vfs")};
  places[kFolderRoot] = Place{fs, Folder(L"folder")};
  places[0].package = places[1].package = true;
  places[kFolderRoot].package = false;
  // The folder root is opened with kRootReadWrite and not created like the packages, so its
  // directory is made first.
  CreateDirectoryW(places[kFolderRoot].path.c_str(), nullptr);
  Open(&places[0], kRootCreateNew);
  Open(&places[1], kRootCreateNew);
  const u32 lzma[5] = {0, 0, kDataFilterLzma, kFdtFilterCoder, 0};
  // Done while the package is still empty, before any step writes a file into it.
  ASSERT_EQ(1, vfs->SetVFSInfo(places[1].root, lzma));
  Open(&places[kFolderRoot], kRootReadWrite);
  for (unsigned step = 0; step < steps; ++step) {
    Step(static_cast<int>(step));
    // A failed ASSERT leaves only Step or Verify, so the test has to look for it; going on would
    // compare a model that no longer fits.
    if (HasFatalFailure()) return;
    Verify();
    if (HasFatalFailure()) return;
  }
  for (Place& p : places) p.fs->CloseRoot(p.root);
}

// The helper process, started beside this program.
class Writer {
 public:
  Writer(const std::wstring& package, unsigned seed, const std::wstring& progress) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe);
    folder = folder.substr(0, folder.find_last_of(L'\\'));
    // The paths are quoted because they may contain spaces.
    std::wstring line = L"\"" + folder + L"\\vfs_writer.exe\" \"" + package + L"\" " + std::to_wstring(seed) + L" \"" +
                        progress + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
    // constant.
    if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
      // The thread handle is not needed; the process handle is kept for waiting and killing until
      // the destructor.
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
  }
  // Also ends the helper when a failed ASSERT leaves the test early.
  ~Writer() {
    Kill();
    if (process_) CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  // A timeout of 0 only asks for the state and does not wait.
  bool running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
  void Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 9);
    // TerminateProcess returns before the process is gone. Without the wait the package could
    // still be held open when the test opens it. A second Kill finds the process ended and returns
    // at once.
    WaitForSingleObject(process_, 10000);
  }

 private:
  HANDLE process_ = nullptr;
};

TEST_F(VFileSysModelTest, AKilledWriterLeavesItsPackageAsLastClosed) {
  enum : int { kRounds = 20 };
  unsigned seed = EnvNumber("VFS_MODEL_SEED", GetTickCount());
  std::cout << "VFS_MODEL_SEED=" << seed << std::endl;
  std::mt19937 random(seed);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::wstring package = At(L"killed" + std::to_wstring(round) + L".vfs");
    std::wstring progress = At(L"progress" + std::to_wstring(round));
    // Each round gets its own steps, and PackageStateAfter needs this same seed to work them out
    // again.
    unsigned stepsSeed = seed + round;
    {
      Writer writer(package, stepsSeed, progress);
      ASSERT_TRUE(writer.started());
      // The progress file appears once the first step is closed, so the kill cannot come before
      // there is a package to open. A helper that ends early stops the wait too.
      ASSERT_TRUE(PumpUntil([&] { return Exists(L"progress" + std::to_wstring(round)) || !writer.running(); }, 20000));
      ASSERT_TRUE(writer.running()) << "the writer stopped by itself";
      // The kill comes 20 to 419 ms later, so it can hit any moment of a step.
      PumpFor(20 + random() % 400);
      writer.Kill();
    }
    unsigned closed = static_cast<unsigned>(strtoul(TempDir::Read(progress).c_str(), nullptr, 10));
    // Opened read-only first, so the comparison sees what the kill left, before an opening for
    // writing mends it.
    u32 root = vfs->OpenRoot(package.c_str(), kRootReadOnly);
    ASSERT_NE(kInvalidHandle, root) << "closed steps: " << closed;
    // The progress file is written just after each close: the package may be one step ahead.
    PackageFiles found;
    u32 search = vfs->FindFirstFile(root, L"", 1);
    for (bool more = search != kInvalidHandle; more; more = vfs->FindNextFile(search) != 0) {
      std::wstring path = vfs->GetFindPathName(search);
      found[path] = Get(root, path.c_str());
    }
    if (search != kInvalidHandle) vfs->FindClose(search);
    vfs->CloseRoot(root);
    // If the progress says 7, the package may hold the state after step 7 or step 8; anything
    // between two closed states fails.
    bool asClosed = found == PackageStateAfter(stepsSeed, closed) || found == PackageStateAfter(stepsSeed, closed + 1);
    EXPECT_TRUE(asClosed) << "closed steps: " << closed << ", files found: " << found.size();
    // Opening it for writing mends what the interrupted session left (a used-up free list).
    root = vfs->OpenRoot(package.c_str(), kRootReadWrite);
    ASSERT_NE(kInvalidHandle, root);
    // A new file is written after the mending, so the check on disk also covers space handed out
    // from the mended free list.
    EXPECT_TRUE(Put(root, L"after", "the crash"));
    ASSERT_EQ(1, vfs->CloseRoot(root));
    PackageCheck check = CheckPackage(package);
    EXPECT_TRUE(check.ok()) << check.Text();
  }
}

}  // namespace
