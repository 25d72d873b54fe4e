// The plain-disk file system: its interface, its helpers, mounted folders and opened files.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "FileSysSupport.h"
#include "support/Slots.h"

using namespace Vorel;

namespace {

// Drives the plain-disk file system through its interface on real folders, from the order of its
// virtual slots up to a race between opening and unmounting. Most tests write files below m, mount
// that folder under a virtual prefix, and then open by virtual path. Mounting enters the listed
// files in the mapper under the mount's handle; the first open loads the bytes into the cache and
// turns the mapping over to it. The mapper, handle allocator and cache of the fixture are shared
// with the file system, so a test can look at both sides of a call. A file must be closed before
// the cache can evict it, and UnMountAll drops mounts, cached files and mappings together.
TEST_F(FileSysTest, InterfaceSlotsAreInOrder) {
  ExpectSlotOf({{"Init", SlotOf(&IFileSys::Init), 0},
                {"Release", SlotOf(&IFileSys::Release), 1},
                {"SetCaseSense", SlotOf(&IFileSys::SetCaseSense), 2},
                {"GetCaseSense", SlotOf(&IFileSys::GetCaseSense), 3},
                {"SetCacheSize", SlotOf(&IFileSys::SetCacheSize), 4},
                {"MountRoot", SlotOf(&IFileSys::MountRoot), 5},
                {"UnMountAll", SlotOf(&IFileSys::UnMountAll), 6},
                {"OpenFile", SlotOf(&IFileSys::OpenFile), 7},
                {"OpenFileByPath", SlotOf(&IFileSys::OpenFileByPath), 8},
                {"GetFileBuffer", SlotOf(&IFileSys::GetFileBuffer), 9},
                {"CloseFile", SlotOf(&IFileSys::CloseFile), 10},
                {"OpenRoot", SlotOf(&IFileSys::OpenRoot), 11},
                {"CloseRoot", SlotOf(&IFileSys::CloseRoot), 12},
                {"CopyFile", SlotOf(&IFileSys::CopyFile), 13},
                {"ReadFile", SlotOf(&IFileSys::ReadFile), 14},
                {"WriteFile", SlotOf(&IFileSys::WriteFile), 15},
                {"DelFile", SlotOf(&IFileSys::DelFile), 16},
                {"DelTree", SlotOf(&IFileSys::DelTree), 17},
                {"FindFirstFile", SlotOf(&IFileSys::FindFirstFile), 18},
                {"FindNextFile", SlotOf(&IFileSys::FindNextFile), 19},
                {"FindClose", SlotOf(&IFileSys::FindClose), 20},
                {"GetFindRoot", SlotOf(&IFileSys::GetFindRoot), 21},
                {"GetFindPathName", SlotOf(&IFileSys::GetFindPathName), 22},
                {"GetRelativeFindPathName", SlotOf(&IFileSys::GetRelativeFindPathName), 23},
                {"SetVFSInfo", SlotOf(&IFileSys::SetVFSInfo), 24},
                {"GetVFSInfo", SlotOf(&IFileSys::GetVFSInfo), 25},
                {"SetFDTFilter", SlotOf(&IFileSys::SetFDTFilter), 26},
                {"ReservedVFSCall1", SlotOf(&IFileSys::ReservedVFSCall1), 27},
                {"ReservedVFSCall2", SlotOf(&IFileSys::ReservedVFSCall2), 28},
                {"RegisterFDTFilter", SlotOf(&IFileSys::RegisterFDTFilter), 29},
                {"GetPathType", SlotOf(&IFileSys::GetPathType), 30},
                {"GetFDTEntryCount", SlotOf(&IFileSys::GetFDTEntryCount), 31},
                {"GetFileAttributes", SlotOf(&IFileSys::GetFileAttributes), 32},
                {"GetFileSizeByPath", SlotOf(&IFileSys::GetFileSizeByPath), 33},
                {"GetFileSize", SlotOf(&IFileSys::GetFileSize), 34},
                {"IsMapperOwner", SlotOf(&IFileSys::IsMapperOwner), 35},
                {"IsHandleAllocOwner", SlotOf(&IFileSys::IsHandleAllocOwner), 36}});
  // Called by slot number as the manager, compiled elsewhere, would.
  dir.Write(L"f.txt", "slot");
  // Slot 11 is OpenRoot in the table above. The number and the argument types are written out by
  // hand, so a method inserted before it would send this call to a different one without a compile
  // error.
  u32 root = CallSlot<u32, const wchar_t*, u32>(fs, 11, dir.path().c_str(), kRootReadOnly);
  ASSERT_NE(kInvalidHandle, root);
  // The extra parentheses keep the commas of the template argument list from being read as
  // separators of the macro's arguments.
  EXPECT_EQ(kPathFile, (CallSlot<i32, u32, const wchar_t*>(fs, 30, root, L"f.txt")));
  IBuffer* read = CallSlot<IBuffer*, u32, const wchar_t*>(fs, 14, root, L"f.txt");
  ASSERT_NE(nullptr, read);
  EXPECT_EQ("slot", Text(read));
  read->Release();
  EXPECT_EQ(-1, (CallSlot<i32, u32>(fs, 31, root)));
  EXPECT_EQ(0, (CallSlot<i32>(fs, 36)));
  EXPECT_EQ(1, (CallSlot<i32, u32>(fs, 12, root)));
}

TEST_F(FileSysTest, PackageOperationsAreRefusedOnPlainDisk) {
  // The root is opened for writing, so the refusals below cannot be put down to missing write
  // access.
  u32 root = fs->OpenRoot(dir.path().c_str(), kRootReadWrite);
  // Values other than zero, so that the check of values[0] shows the refused GetVFSInfo left the
  // caller's array alone.
  u32 values[4] = {1, 2, 3, 4};
  EXPECT_EQ(0, fs->SetVFSInfo(root, values));
  EXPECT_EQ(0, fs->GetVFSInfo(root, values));
  EXPECT_EQ(1u, values[0]);
  EXPECT_EQ(0, fs->SetFDTFilter(root, 1, 1));
  EXPECT_EQ(0, fs->ReservedVFSCall1(1, 2, 3, 4, 5));
  EXPECT_EQ(0, fs->ReservedVFSCall2(1, 2, 3, 4));
  // A real filter is handed in, so the 0 is a refusal of the operation itself and not of a null
  // argument.
  Filter zlib(CreateZlibRWFilter());
  EXPECT_EQ(0, fs->RegisterFDTFilter(3, zlib.get()));
  EXPECT_EQ(-1, fs->GetFDTEntryCount(root));
  // Sizes report failure as -1 because 0 is a valid answer for an empty file.
  EXPECT_EQ(-1, fs->GetFileSize(kInvalidHandle));
  EXPECT_EQ(-1, fs->GetFileSizeByPath(L"nothing\\here"));
}

TEST_F(FileSysTest, InitUsesTheGivenHelpersOrMakesAllThreeItself) {
  EXPECT_EQ(0, fs->IsMapperOwner());
  EXPECT_EQ(0, fs->IsHandleAllocOwner());
  EXPECT_EQ(0, fs->Init(handles, mapper, cache)) << "once";
  // A root's handle comes from the given allocator.
  u32 root = fs->OpenRoot(dir.path().c_str(), kRootReadOnly);
  // Drawing the very next number from the shared allocator proves that the root took its handle
  // there. The call uses up a handle itself.
  EXPECT_EQ(root + 1, handles->AllocHandle());

  // One missing helper is enough for the others to be set aside: the allocator and the cache are
  // given here, yet the ownership answers below are both 1.
  IFileSys* own = CreateFileSys(handles, nullptr, cache);
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(1, own->IsMapperOwner());
  EXPECT_EQ(1, own->IsHandleAllocOwner());
  // Its own allocator starts at 0 with its cache's identity.
  EXPECT_EQ(1u, own->OpenRoot(dir.path().c_str(), kRootReadOnly));
  dir.Write(L"m\\a.txt", "own");
  u32 mount = own->MountRoot(Folder(L"m\\").c_str(), L"x\\");
  // The mapping went into the mapper that own made for itself, so the fixture's mapper knows
  // nothing of the path while own opens it on the next line.
  EXPECT_EQ(kInvalidHandle, mapper->GetMap(L"x\\a.txt", nullptr)) << "the given mapper is not used";
  u32 file = own->OpenFileByPath(L"x\\a.txt");
  ASSERT_NE(kInvalidHandle, file);
  EXPECT_NE(nullptr, own->GetFileBuffer(file));
  // SetCacheSize answers how many files it evicted. The file still has a reference, so it answers
  // 0, and 0 - 1 is the -1 compared here.
  EXPECT_EQ(-1, own->SetCacheSize(0) - 1) << "an open file is not evicted";
  EXPECT_EQ(0, own->CloseFile(file));
  EXPECT_NE(kInvalidHandle, mount);
  own->Release();  // with a mount, a root and a cached file: nothing leaks or crashes
}

// The mapper is asked directly instead of opening files, so what the mount entered is seen apart
// from any loading.
TEST_F(FileSysTest, MountMapsEveryListedFileBreadthFirstAndOnce) {
  dir.Write(L"m\\a.txt", "A");
  dir.Write(L"m\\Sub\\B.txt", "B");
  dir.Write(L"m\\sub\\deeper\\c.txt", "C");
  dir.Write(L"m\\.hidden", "H");
  dir.Write(L"m\\.svn\\entries", "S");
  dir.Write(L"outside\\secret.txt", "X");
  ShellRun link = RunLinuxShell(dir, "ln -s \"$PWD/outside\" m/link");
  ASSERT_EQ(0, link.exitCode) << link.output;
  ASSERT_EQ(FILE_ATTRIBUTE_REPARSE_POINT, GetFileAttributesW(Folder(L"m\\link").c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)
      << "Wine shows a symbolic link to a folder as a reparse point";

  u32 mount = fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  ASSERT_NE(kInvalidHandle, mount);
  // Starts at 77 so that the 0 stored with the mapping can be told from a value that was never
  // written.
  u32 value = 77;
  EXPECT_EQ(mount, mapper->GetMap(L"data\\a.txt", &value));
  EXPECT_EQ(0u, value);
  EXPECT_EQ(mount, mapper->GetMap(L"data\\sub\\b.txt", nullptr)) << "lower-cased";
  EXPECT_EQ(mount, mapper->GetMap(L"data\\sub\\deeper\\c.txt", nullptr));
  // The first path shows that the mapper compares exactly. The same file is found as
  // data\sub\b.txt, so code that asks the mapper directly has to lower-case the path first.
  for (const wchar_t* missing : {L"data\\Sub\\B.txt", L"data\\.hidden", L"data\\.svn\\entries", L"data\\link\\secret.txt"}) {
    EXPECT_EQ(kInvalidHandle, mapper->GetMap(missing, nullptr)) << missing;
  }
  // Clears the lines of the first mount, which would otherwise make the check for a missing Map
  // File line meaningless.
  host.Clear();
  // Folder and prefix differ from the first call only in case, and the handle of the existing
  // mount comes back instead of a new one.
  EXPECT_EQ(mount, fs->MountRoot(Folder(L"M\\").c_str(), L"DATA\\"));
  EXPECT_TRUE(Logged(L"[vfs] Same Mount\n"));
  EXPECT_FALSE(Logged(L"Map File")) << "nothing is mapped again";

  // Taken once: a file added later is not found through the mount.
  dir.Write(L"m\\later.txt", "L");
  EXPECT_EQ(kInvalidHandle, fs->OpenFileByPath(L"data\\later.txt"));
}

TEST_F(FileSysTest, CaseSensitiveMountKeepsTheCaseOfNames) {
  // Has to come before the mount, because the spelling of the mapped names is settled when the
  // folder is listed.
  fs->SetCaseSense(1);
  EXPECT_EQ(1, fs->GetCaseSense());
  dir.Write(L"m\\Sub\\B.txt", "B");
  u32 mount = fs->MountRoot(Folder(L"m\\").c_str(), L"Data\\");
  EXPECT_EQ(mount, mapper->GetMap(L"Data\\Sub\\B.txt", nullptr));
  EXPECT_EQ(kInvalidHandle, mapper->GetMap(L"data\\sub\\b.txt", nullptr));
  u32 file = fs->OpenFileByPath(L"Data\\Sub\\B.txt");
  EXPECT_EQ("B", Content(file));
  fs->CloseFile(file);
}

TEST_F(FileSysTest, OpenedFilesShareOneCachedBuffer) {
  dir.Write(L"m\\a.txt", "alpha");
  dir.Write(L"m\\empty.txt", "");
  u32 mount = fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  u32 file = fs->OpenFileByPath(L"data\\a.txt");
  ASSERT_NE(kInvalidHandle, file);
  EXPECT_EQ("alpha", Content(file));
  EXPECT_EQ(cache->GetId(), mapper->GetMap(L"data\\a.txt", nullptr)) << "the cache took the path over";
  // A repeated open gives the same handle and adds a reference, so each open needs its own
  // CloseFile.
  EXPECT_EQ(file, fs->OpenFileByPath(L"data\\a.txt"));
  EXPECT_EQ(5, fs->GetFileSize(file));
  // Two opens left two references. The first close leaves one and answers -1, the second leaves
  // none and answers 0. An invalid handle also answers -1, so the result alone does not tell the
  // two apart.
  EXPECT_EQ(-1, fs->CloseFile(file));
  EXPECT_EQ(0, fs->CloseFile(file));
  EXPECT_EQ(0, fs->CloseFile(file)) << "no reference left";
  EXPECT_EQ(-1, fs->CloseFile(kInvalidHandle));
  EXPECT_EQ(nullptr, fs->GetFileBuffer(kInvalidHandle));

  // Opens through the mount's handle with 0, the value that the mapper keeps for a mounted file.
  // An empty file must give a valid handle and a buffer of no bytes, not a failure.
  u32 empty = fs->OpenFile(mount, L"data\\empty.txt", 0);
  ASSERT_NE(kInvalidHandle, empty);
  EXPECT_EQ("", Content(empty));
  fs->CloseFile(empty);
}

TEST_F(FileSysTest, OpenFileServesOnlyWhatTheMountListed) {
  dir.Write(L"m\\a.txt", "A");
  // Lies beside the mounted folder, so data\..\secret.txt would reach a real file if the virtual
  // path were simply joined to the disk folder.
  dir.Write(L"secret.txt", "S");
  u32 mount = fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  // The refusals share one return value, so each row also names the log line that tells which
  // check turned the call down.
  struct Row {
    const char* name;
    u32 root;
    const wchar_t* path;
    const wchar_t* line;
  } rows[] = {
      {"invalid root", kInvalidHandle, L"data\\a.txt", L"[vfs][CFileSys::OpenFile] Param Error!"},
      {"null path", mount, nullptr, L"[vfs][CFileSys::OpenFile] Param Error!"},
      {"no such mount", mount + 100, L"data\\a.txt", L"[vfs][CFileSys::OpenFile] Root Not Exist"},
      {"other mount point", mount, L"other\\a.txt", L"[vfs][CFileSys::OpenFile] File [other\\a.txt] Not Exist!"},
      {"climbs out", mount, L"data\\..\\secret.txt", L"[vfs][CFileSys::OpenFile] File [data\\..\\secret.txt] Not Exist!"},
      {"not listed", mount, L"data\\b.txt", L"[vfs][CFileSys::OpenFile] File [data\\b.txt] Not Exist!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_EQ(kInvalidHandle, fs->OpenFile(row.root, row.path, 0));
    EXPECT_TRUE(Logged(row.line));
  }
  // Removed after the mount: the read fails.
  DeleteFileW((dir / L"m\\a.txt").c_str());
  host.Clear();
  // The mapper still lists a.txt, so the lookup succeeds and the failure comes from opening the
  // disk file, with a log line of its own.
  EXPECT_EQ(kInvalidHandle, fs->OpenFileByPath(L"data\\a.txt"));
  EXPECT_TRUE(Logged(L"[vfs][CFileSys::OpenFileIndirect] Open File " + Folder(L"m\\") + L"a.txt Faied"));
}

TEST_F(FileSysTest, AStaleCachedHandleIsLookedUpAgain) {
  dir.Write(L"m\\a.txt", "alpha");
  dir.Write(L"m\\b.txt", "beta");
  fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  u32 a = fs->OpenFileByPath(L"data\\a.txt");
  ASSERT_EQ(0, fs->CloseFile(a));
  ASSERT_EQ(1, fs->SetCacheSize(0)) << "a.txt evicted, its handle freed";
  u32 b = fs->OpenFileByPath(L"data\\b.txt");
  // The reuse of the number is what makes the handle stale; without it the open below would not
  // meet another file under a.
  ASSERT_EQ(a, b) << "the freed handle went to b.txt";
  // A caller that looked a.txt up before the eviction still holds (cache, a).
  u32 again = fs->OpenFile(cache->GetId(), L"data\\a.txt", a);
  ASSERT_NE(kInvalidHandle, again);
  EXPECT_NE(b, again);
  EXPECT_EQ("alpha", Content(again));
  // One open was made on b, so one close must answer 0. Had the stale open been counted on b.txt,
  // a reference would remain and the answer would be -1.
  EXPECT_EQ(0, fs->CloseFile(b)) << "b.txt's references were left alone";
  fs->CloseFile(again);
}

TEST_F(FileSysTest, UnMountAllForgetsMountsCacheAndMappings) {
  dir.Write(L"m\\a.txt", "A");
  dir.Write(L"m\\b.txt", "B");
  u32 mount = fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  u32 file = fs->OpenFileByPath(L"data\\a.txt");
  ASSERT_NE(kInvalidHandle, file);
  fs->CloseFile(file);
  fs->UnMountAll();
  EXPECT_EQ(nullptr, fs->GetFileBuffer(file));
  EXPECT_EQ(kInvalidHandle, mapper->GetMap(L"data\\a.txt", nullptr));
  // b.txt was never opened, so its mapping still belonged to the mount, while that of a.txt had
  // moved to the cache. Both kinds have to go.
  EXPECT_EQ(kInvalidHandle, mapper->GetMap(L"data\\b.txt", nullptr));
  EXPECT_EQ(kInvalidHandle, fs->OpenFile(mount, L"data\\b.txt", 0));
  // A new mount may be given the old handle: it serves its own files only.
  dir.Write(L"n\\c.txt", "C");
  u32 next = fs->MountRoot(Folder(L"n\\").c_str(), L"data\\");
  // The prefix is the same as before but the folder is another one, so a listing left over from
  // the first mount would show up here.
  EXPECT_EQ(kInvalidHandle, fs->OpenFile(next, L"data\\b.txt", 0));
  u32 c = fs->OpenFileByPath(L"data\\c.txt");
  EXPECT_EQ("C", Content(c));
  fs->CloseFile(c);
}

TEST_F(FileSysTest, MountedPathsAnswerAttributesAndSizes) {
  dir.Write(L"m\\a.txt", "alpha");
  dir.Write(L"m\\ro.txt", "r");
  SetFileAttributesW((dir / L"m\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
  fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  EXPECT_EQ(GetFileAttributesW((dir / L"m\\a.txt").c_str()), fs->GetFileAttributes(L"data\\a.txt"));
  EXPECT_NE(0u, fs->GetFileAttributes(L"data\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(5, fs->GetFileSizeByPath(L"data\\a.txt"));
  u32 file = fs->OpenFileByPath(L"data\\a.txt");
  // Cached: the size of what is served, even when the disk has changed since.
  dir.Write(L"m\\a.txt", "alpha and more");
  EXPECT_EQ(5, fs->GetFileSizeByPath(L"data\\a.txt"));
  EXPECT_EQ(5, fs->GetFileSize(file));
  fs->CloseFile(file);

  // A virtual path is not a disk path from the current folder.
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  // a.txt exists in this folder, so a lookup that fell through to the disk with a relative path
  // would succeed and be noticed.
  SetCurrentDirectoryW(Folder(L"m").c_str());
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, fs->GetFileAttributes(L"a.txt"));
  EXPECT_EQ(-1, fs->GetFileSizeByPath(L"a.txt"));
  // The current folder belongs to the whole process and has to be put back for later tests. The
  // checks before it are EXPECT, not ASSERT, so a failing one still reaches this line.
  SetCurrentDirectoryW(before);
  // A full disk path is answered as the disk has it.
  EXPECT_NE(0u, fs->GetFileAttributes(Folder(L"m").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, fs->GetFileAttributes(Folder(L"none.txt").c_str()));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, fs->GetFileAttributes(nullptr));
  // Windows does not delete a read-only file, so the attribute is taken off before the test folder
  // is cleaned up.
  SetFileAttributesW((dir / L"m\\ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

// The preload thread opens by path while the caller's thread unmounts and mounts again (the
// buffers themselves are not touched: the caller's side must stop using them before it unmounts).
// A read that an unmount overtook must not put its file into the emptied cache.
TEST_F(FileSysTest, OpensRacingUnmountsLeaveNothingBehind) {
  enum : int { kFiles = 20, kRounds = 60 };
  for (int i = 0; i < kFiles; ++i) dir.Write(L"m\\f" + std::to_wstring(i), std::string(20000, 'x'));
  fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
  std::atomic<bool> stop(false);
  std::atomic<int> served(0);
  std::thread preload([&] {
    for (int n = 0; !stop; ++n) {
      // Walks round the names again and again: with 20 files, n = 23 asks for f3.
      u32 file = fs->OpenFileByPath((L"data\\f" + std::to_wstring(n % kFiles)).c_str());
      // A failed open is normal here, since the paths are unmapped between two rounds; the thread
      // simply tries the next name.
      if (file == kInvalidHandle) continue;
      ++served;
      fs->CloseFile(file);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    // In the first round the mount made before the loop is still there. Later rounds map the files
    // anew after UnMountAll.
    fs->MountRoot(Folder(L"m\\").c_str(), L"data\\");
    Sleep(2);
    fs->UnMountAll();
  }
  // The last round ended unmounted. The thread goes on opening for 50 ms, and join then waits for
  // its last read, so a file put into the cache late would be there for the checks below.
  Sleep(50);
  stop = true;
  preload.join();
  // Without this check a run in which no open ever succeeded would pass without having raced
  // anything.
  EXPECT_GT(served.load(), 0);
  // The thread closes what it opens, so a file left behind would have no reference, be evicted
  // here and be counted in the answer.
  EXPECT_EQ(0, cache->SetCacheSize(0));
  // A mapping can outlast its cached file, so the names are checked in the mapper as well.
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(kInvalidHandle, mapper->GetMap((L"data\\f" + std::to_wstring(i)).c_str(), nullptr)) << i;
  }
}

}  // namespace
