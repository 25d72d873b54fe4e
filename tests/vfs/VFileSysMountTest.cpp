// The package file system: its slots, mounted packages, opened files and the path queries.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include "VFileSysSupport.h"
#include "support/Slots.h"

using namespace Vorel;

namespace {

// Exercises one package file system, vfs, with real package files that are mounted under a path
// prefix or opened as roots. SetUp packs the same four entries before each test; the tests mount
// that package, look up its keys in packageMapper, open files into packageCache and close them
// again. A mapper key leads to the mount at first and to the cache once its file is open, which is
// why some checks ask the mapper before and after an open. A failure shows as an invalid handle or
// value, often with a logged line, and host.Clear() precedes such calls so that an older line
// cannot satisfy the check.
class VFileSysMountTest : public VFileSysTest {
 protected:
  // The base fixture is set up first because Package is one of its helpers. Names mix upper and
  // lower case: Dir and dir become one folder, and mapper keys are looked up in lower case.
  void SetUp() override {
    VFileSysTest::SetUp();
    package = Package(L"p.vfs", {{L"Top.txt", "top"}, {L"Dir\\File.TXT", "in a folder"},
                                 {L"dir\\sub\\deep.txt", std::string(5000, 'd')}, {L"empty", ""}});
  }
  std::wstring package;
};

// Calls go by slot number instead of by method name, so moving a virtual method breaks this test
// even when the code still compiles. The template arguments have to match the real signature,
// since the compiler cannot check them here.
TEST_F(VFileSysMountTest, SlotsAnswerAsTheManagerCallsThem) {
  u32 root = CallSlot<u32, const wchar_t*, u32>(vfs, 11, At(L"s.vfs").c_str(), kRootCreateNew);
  ASSERT_NE(kInvalidHandle, root);
  Held data(Bytes("by slot"));
  EXPECT_EQ(1, (CallSlot<i32, u32, const wchar_t*, IBuffer*>(vfs, 15, root, L"a\\b.txt", data)));
  // The path differs in case from the one written, so this also shows that lookups ignore case.
  // The returned buffer belongs to the caller, who releases it once the text has been taken out.
  IBuffer* read = CallSlot<IBuffer*, u32, const wchar_t*>(vfs, 14, root, L"A\\B.TXT");
  ASSERT_NE(nullptr, read);
  EXPECT_EQ("by slot", Text(read));
  read->Release();
  // Writing one file made two entries, the folder a and b.txt inside it.
  EXPECT_EQ(2, (CallSlot<i32, u32>(vfs, 31, root)));
  EXPECT_EQ(kPathFolder, (CallSlot<i32, u32, const wchar_t*>(vfs, 30, root, L"a")));
  // The root has to be closed before the mount below: a package open for writing cannot be
  // mounted.
  EXPECT_EQ(1, (CallSlot<i32, u32>(vfs, 12, root)));
  u32 mount = CallSlot<u32, const wchar_t*, const wchar_t*>(vfs, 5, At(L"s.vfs").c_str(), L"s\\");
  ASSERT_NE(kInvalidHandle, mount);
  u32 file = CallSlot<u32, const wchar_t*>(vfs, 8, L"s\\a\\b.txt");
  ASSERT_NE(kInvalidHandle, file);
  EXPECT_EQ("by slot", Text(CallSlot<IBuffer*, u32>(vfs, 9, file)));
  // "by slot" has 7 characters, and the size reported is that of the content, not of its stored
  // form.
  EXPECT_EQ(7, (CallSlot<i32, u32>(vfs, 34, file)));
  EXPECT_EQ(0, (CallSlot<i32, u32>(vfs, 10, file)));
  u32 values[7] = {};
  EXPECT_EQ(1, (CallSlot<i32, u32, u32*>(vfs, 25, mount, values)));
  EXPECT_EQ(512u, values[5]);
  EXPECT_EQ(0, (CallSlot<i32>(vfs, 35)));
}

// The cache is missing, and that makes the object ignore the mapper and handle allocator it was
// given too: it takes a complete set or builds its own.
TEST_F(VFileSysMountTest, InitMakesItsOwnHelpersWhenOneIsMissing) {
  IFileSys* own = CreateVFileSys(handles, packageMapper, nullptr, 0);
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(1, own->IsMapperOwner());
  EXPECT_EQ(1, own->IsHandleAllocOwner());
  // A second Init is refused even though this time all three helpers are present.
  EXPECT_EQ(0, own->Init(handles, packageMapper, packageCache)) << "once";
  u32 mount = own->MountRoot(package.c_str(), L"x\\");
  ASSERT_NE(kInvalidHandle, mount);
  EXPECT_EQ(kInvalidHandle, packageMapper->GetMap(L"x\\top.txt", nullptr)) << "the given mapper is not used";
  u32 file = own->OpenFileByPath(L"x\\top.txt");
  EXPECT_NE(kInvalidHandle, file);
  // Release has to cope with a mount and an open file that nobody closed. The fixture's handles
  // and packageMapper are not owned by this object, so they stay usable for the checks that
  // follow.
  own->Release();  // with a mount and an open file
  EXPECT_EQ(0, vfs->IsMapperOwner());
  EXPECT_EQ(0, vfs->IsHandleAllocOwner());
}

// Follows one file from mapping to opening to closing. Keys are the mount point joined to the
// lower-case path, so Dir\File.TXT is found as data\dir\file.txt.
TEST_F(VFileSysMountTest, MountMapsEveryFileAndOpensThemIntoTheCache) {
  u32 mount = vfs->MountRoot(package.c_str(), L"data\\");
  ASSERT_NE(kInvalidHandle, mount);
  for (const wchar_t* key : {L"data\\top.txt", L"data\\dir\\file.txt", L"data\\dir\\sub\\deep.txt", L"data\\empty"}) {
    EXPECT_EQ(mount, packageMapper->GetMap(key, nullptr)) << testing::PrintToString(key);
  }
  EXPECT_EQ(kInvalidHandle, packageMapper->GetMap(L"data\\dir", nullptr)) << "folders are not mapped";
  EXPECT_EQ(6, vfs->GetFDTEntryCount(mount)) << "four files, Dir and sub";

  u32 file = vfs->OpenFileByPath(L"data\\dir\\file.txt");
  ASSERT_NE(kInvalidHandle, file);
  EXPECT_EQ("in a folder", Served(file));
  // Opening has redirected the key from the mount to the cache, so the next open finds the loaded
  // file there.
  EXPECT_EQ(packageCache->GetId(), packageMapper->GetMap(L"data\\dir\\file.txt", nullptr));
  // The second open returns the same handle and counts as another use, so two closes are needed.
  EXPECT_EQ(file, vfs->OpenFileByPath(L"data\\dir\\file.txt"));
  EXPECT_EQ(11, vfs->GetFileSize(file));
  // With two opens outstanding, the first close answers -1 because one use remains, and the second
  // answers 0. One close too many also answers 0 and does no harm.
  EXPECT_EQ(-1, vfs->CloseFile(file));
  EXPECT_EQ(0, vfs->CloseFile(file));
  EXPECT_EQ(0, vfs->CloseFile(file));
  EXPECT_EQ(-1, vfs->GetFileSize(kInvalidHandle));
  host.Clear();
  EXPECT_EQ(nullptr, vfs->GetFileBuffer(kInvalidHandle));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] param error!"));

  u32 deep = vfs->OpenFileByPath(L"data\\dir\\sub\\deep.txt");
  EXPECT_EQ(std::string(5000, 'd'), Served(deep));
  vfs->CloseFile(deep);
  // An empty file is an empty buffer.
  u32 empty = vfs->OpenFileByPath(L"data\\empty");
  ASSERT_NE(kInvalidHandle, empty);
  EXPECT_EQ("", Served(empty));
  vfs->CloseFile(empty);
  EXPECT_EQ(kInvalidHandle, vfs->OpenFileByPath(L"data\\none"));
}

// A mount is identified by package path and mount point together, both compared without case.
// Repeating the pair gives back the first handle; changing the mount point makes a second mount of
// the same package.
TEST_F(VFileSysMountTest, TheSamePairIsMountedOnceAndAnotherPointAgain) {
  u32 first = vfs->MountRoot(package.c_str(), L"data\\");
  std::wstring upper = package;
  CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
  host.Clear();
  EXPECT_EQ(first, vfs->MountRoot(upper.c_str(), L"DATA\\"));
  EXPECT_TRUE(Logged(L"[vfs] Same Mount\n"));
  u32 second = vfs->MountRoot(package.c_str(), L"other\\");
  ASSERT_NE(kInvalidHandle, second);
  EXPECT_NE(first, second);
  // Both mounts have a file open at the same time, so each must be able to read the shared package
  // independently.
  u32 a = vfs->OpenFileByPath(L"data\\top.txt"), b = vfs->OpenFileByPath(L"other\\top.txt");
  EXPECT_EQ("top", Served(a));
  EXPECT_EQ("top", Served(b));
  vfs->CloseFile(a);
  vfs->CloseFile(b);
}

// OpenFile takes the root and value that the mapper handed out, and these may be out of date by
// the time they are used. Each row spoils one of the three arguments and keeps the others good.
TEST_F(VFileSysMountTest, OpenFileFollowsOnlyValuesOfALiveMount) {
  u32 mount = vfs->MountRoot(package.c_str(), L"data\\");
  u32 value = 0;
  ASSERT_EQ(mount, packageMapper->GetMap(L"data\\top.txt", &value));
  // This handle is live but belongs to an opened root, not to a mount, so OpenFile must treat it
  // as unknown.
  u32 root = vfs->OpenRoot(package.c_str(), kRootReadOnly);
  ASSERT_NE(kInvalidHandle, root);
  struct Row {
    const char* name;
    u32 root, value;
    const wchar_t* path;
    std::wstring line;
  } rows[] = {
      {"root -1", kInvalidHandle, value, L"data\\top.txt", L"[vfs][VFileSys] param error!"},
      {"an open package", root, value, L"data\\top.txt", L"[vfs][VFileSys] hroot [" + std::to_wstring(root) + L"] not exist!"},
      {"value 0", mount, 0, L"data\\top.txt", L"[vfs][VFileSys] file [data\\top.txt] not found"},
      {"value past the files", mount, 1000, L"data\\top.txt", L"[vfs][VFileSys] file [data\\top.txt] not found"},
      {"another path's value", mount, value, L"data\\empty", L"[vfs][VFileSys] file [data\\empty] not found"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_EQ(kInvalidHandle, vfs->OpenFile(row.root, row.path, row.value));
    EXPECT_TRUE(Logged(row.line));
  }
  // After an unmount the mapper forgets, and a new mount given the same handle serves its own.
  vfs->UnMountAll();
  EXPECT_EQ(kInvalidHandle, packageMapper->GetMap(L"data\\top.txt", nullptr));
  std::wstring other = Package(L"q.vfs", {{L"only.txt", "only"}});
  u32 again = vfs->MountRoot(other.c_str(), L"data\\");
  // The old value may well point at an entry of the new package. Comparing that entry's path with
  // the requested one keeps only.txt from being served as top.txt.
  EXPECT_EQ(kInvalidHandle, vfs->OpenFile(again, L"data\\top.txt", value));
  u32 only = vfs->OpenFileByPath(L"data\\only.txt");
  EXPECT_EQ("only", Served(only));
  vfs->CloseFile(only);
}

// Rebuilds the state of a caller that read a cache handle from the mapper just before the file was
// evicted and its handle reused.
TEST_F(VFileSysMountTest, AStaleCachedHandleIsLookedUpAgain) {
  vfs->MountRoot(package.c_str(), L"data\\");
  u32 a = vfs->OpenFileByPath(L"data\\top.txt");
  ASSERT_EQ(0, vfs->CloseFile(a));
  // A closed file stays cached until room is needed; a size of 0 evicts it and frees its handle
  // for the next open.
  ASSERT_EQ(1, vfs->SetCacheSize(0));
  u32 b = vfs->OpenFileByPath(L"data\\dir\\file.txt");
  ASSERT_EQ(a, b) << "the freed handle went to another file";
  // The value a now names file.txt. The open has to notice that the path does not match and go
  // back to the package for top.txt.
  u32 again = vfs->OpenFile(packageCache->GetId(), L"data\\top.txt", a);
  ASSERT_NE(kInvalidHandle, again);
  EXPECT_NE(b, again);
  EXPECT_EQ("top", Served(again));
  // Answering 0 and not -1 shows that the mismatched attempt left no extra use on file.txt.
  EXPECT_EQ(0, vfs->CloseFile(b));
  vfs->CloseFile(again);
}

TEST_F(VFileSysMountTest, AttributesAndSizesByPath) {
  u32 mount = vfs->MountRoot(package.c_str(), L"data\\");
  // 0x11 is the directory bit 0x10 plus read-only 0x01, and 0x21 below is the archive bit 0x20
  // plus read-only. A trailing backslash on a folder is accepted.
  EXPECT_EQ(0x11u, vfs->GetFileAttributes(L"data\\dir"));
  EXPECT_EQ(0x11u, vfs->GetFileAttributes(L"data\\dir\\sub\\"));
  EXPECT_EQ(0x21u, vfs->GetFileAttributes(L"data\\dir\\file.txt"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, vfs->GetFileAttributes(L"data\\nothing"));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, vfs->GetFileAttributes(L"elsewhere\\top.txt"));
  // The size is that of the unpacked content, known without opening the file.
  EXPECT_EQ(5000, vfs->GetFileSizeByPath(L"data\\dir\\sub\\deep.txt"));
  u32 file = vfs->OpenFileByPath(L"data\\top.txt");
  EXPECT_EQ(3, vfs->GetFileSizeByPath(L"data\\top.txt")) << "from the cache";
  vfs->CloseFile(file);
  EXPECT_EQ(-1, vfs->GetFileSizeByPath(L"data\\nothing"));
  // The second pass: open packages, by the whole path.
  std::wstring other = Package(L"o.vfs", {{L"x\\y.bin", "12345678"}});
  u32 root = vfs->OpenRoot(other.c_str(), kRootReadOnly);
  // This package has no mount point, so its files answer to their bare inner path, and stop doing
  // so when the root is closed.
  EXPECT_EQ(0x21u, vfs->GetFileAttributes(L"x\\y.bin"));
  EXPECT_EQ(8, vfs->GetFileSizeByPath(L"x\\y.bin"));
  vfs->CloseRoot(root);
  EXPECT_EQ(-1, vfs->GetFileSizeByPath(L"x\\y.bin"));
  EXPECT_NE(kInvalidHandle, mount);
}

// A mount's header can be read but not changed; the setters work on opened roots.
TEST_F(VFileSysMountTest, HeaderValuesOfMountsAndOpenPackages) {
  u32 mount = vfs->MountRoot(package.c_str(), L"data\\");
  u32 values[7] = {};
  ASSERT_EQ(1, vfs->GetVFSInfo(mount, values));
  EXPECT_EQ(kDataFilterZlib, values[2]);
  EXPECT_EQ(kFdtFilterCoder, values[3]);
  EXPECT_EQ(512u, values[5]);
  host.Clear();
  const u32 set[5] = {7, 8, kDataFilterNone, 0, 0};
  EXPECT_EQ(0, vfs->SetVFSInfo(mount, set));
  EXPECT_TRUE(Logged(L"[vfs][SetVFSInfo] Not An Open Root Handle"));
  EXPECT_EQ(0, vfs->SetFDTFilter(mount, 0, 0));
  host.Clear();
  // Adding 100 gives a handle that was never issued here, which must be refused rather than taken
  // for the mount.
  EXPECT_EQ(0, vfs->GetVFSInfo(mount + 100, values));
  EXPECT_TRUE(Logged(L"[vfs][GetVFSInfo] hRoot " + std::to_wstring(mount + 100) + L" is not a root handle"));
  EXPECT_EQ(-1, vfs->GetFDTEntryCount(mount + 100));
  EXPECT_EQ(0, vfs->ReservedVFSCall1(1, 2, 3, 4, 5));
  EXPECT_EQ(0, vfs->ReservedVFSCall2(1, 2, 3, 4));
}

// Writing excludes every other use of a package, while a mount and a read-only root can share it.
// The checks go through both orders: writer first, then mount first.
TEST_F(VFileSysMountTest, APackageOpenForWritingIsNotOpenedElsewhere) {
  // OpenRoot logs the path in lower case, while the mount logs it as it was passed, so both
  // spellings are needed.
  std::wstring lower = package;
  CharLowerBuffW(&lower[0], static_cast<DWORD>(lower.size()));
  u32 writing = vfs->OpenRoot(package.c_str(), kRootReadWrite);
  ASSERT_NE(kInvalidHandle, writing);
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->MountRoot(package.c_str(), L"data\\"));
  EXPECT_TRUE(Logged(L"[vfs][mount] Open File " + package + L" Failed"));
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(package.c_str(), kRootReadOnly));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] root [" + lower + L"] open error!"));
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(package.c_str(), kRootReadWrite));
  EXPECT_EQ(1, vfs->CloseRoot(writing));

  u32 mount = vfs->MountRoot(package.c_str(), L"data\\");
  ASSERT_NE(kInvalidHandle, mount);
  host.Clear();
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(package.c_str(), kRootReadWrite));
  EXPECT_TRUE(Logged(L"[vfs][VFileSys] file [" + lower + L"] write open error!"));
  EXPECT_NE(kInvalidHandle, vfs->OpenRoot(package.c_str(), kRootReadOnly)) << "reading beside a mount";
  vfs->UnMountAll();

  // A read-only package file: read, never written.
  SetFileAttributesW(package.c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(package.c_str(), kRootReadWrite));
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(package.c_str(), kRootCreateNew));
  u32 reading = vfs->OpenRoot(package.c_str(), kRootReadOnly);
  EXPECT_EQ("top", Get(reading, L"top.txt"));
  vfs->CloseRoot(reading);
  // Windows refuses to delete a read-only file, so the attribute is taken off before the test
  // ends.
  SetFileAttributesW(package.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Packages made by the format model, damaged on purpose.
TEST_F(VFileSysMountTest, HostilePackagesFailWithTheirLineOrOnlyTheDamagedFile) {
  // These fragments are joined into the JSON that ModelPackage builds from. The patches then
  // overwrite bytes at fixed offsets in the finished file.
  const std::string plain = "\"header\": {\"data_filter\": 2, \"fdt_filter_id\": 0}";
  // Two files of one unit each: a.txt at 156, b.txt at 668, the table at 1180.
  const std::string two = "\"entries\": [{\"path\": \"a.txt\", \"data\": \"6161\"}, {\"path\": \"b.txt\", \"data\": \"6262\"}]";
  // An empty spec stands for 100 bytes of x, shorter than the 156 bytes before the first block.
  // Patch bytes are little-endian: 00000010 is 268435456, far past the end of the file; ffffff7f
  // is a count of 2147483647; 39300000 is a link to 12345, where two records exist. The file name
  // of a.txt takes 5 bytes, hence fields at 1192 + 5 = 1197.
  struct Row {
    const char* name;
    std::string spec;
    std::wstring line;
  } rows[] = {
      {"short header", "", L"[vfs][mount] Read Head Failed"},
      {"table beyond the file", "{" + plain + ", " + two + ", \"patches\": [{\"at\": 24, \"hex\": \"00000010\"}]}",
       L"[vfs][mount] Read FDT Failed"},
      {"count beyond the table", "{" + plain + ", " + two + ", \"patches\": [{\"at\": 1180, \"hex\": \"ffffff7f\"}]}",
       L"[vfs][mount] Read FDT Failed"},
      // a.txt's record: 1184 tag, 1188 length, 1192 name, 1197 fields; next link at 1217.
      {"a link to no record", "{" + plain + ", " + two + ", \"patches\": [{\"at\": 1217, \"hex\": \"39300000\"}]}",
       L"[vfs][mount] FDT Relink Failed"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring name = L"h" + std::to_wstring(n++) + L".vfs";
    std::wstring path = row.spec.empty() ? dir.Write(name, std::string(100, 'x')) : ModelPackage(name, row.spec);
    host.Clear();
    EXPECT_EQ(kInvalidHandle, vfs->MountRoot(path.c_str(), L"h\\"));
    EXPECT_TRUE(Logged(row.line));
    // What cannot be mounted cannot be opened as a root either, whether for reading or for
    // writing.
    EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(path.c_str(), kRootReadOnly));
    EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(path.c_str(), kRootReadWrite));
  }
  // b.txt's block loses its tag: only b.txt fails.
  std::wstring path = ModelPackage(L"chain.vfs", "{" + plain + ", " + two + ", \"patches\": [{\"at\": 668, \"hex\": \"00000000\"}]}");
  // Mounting succeeds because the table is intact; the missing tag comes to light when b.txt
  // itself is read.
  u32 mount = vfs->MountRoot(path.c_str(), L"h\\");
  ASSERT_NE(kInvalidHandle, mount);
  u32 a = vfs->OpenFileByPath(L"h\\a.txt");
  EXPECT_EQ("aa", Served(a));
  vfs->CloseFile(a);
  EXPECT_EQ(kInvalidHandle, vfs->OpenFileByPath(L"h\\b.txt"));
  vfs->UnMountAll();
  u32 root = vfs->OpenRoot(path.c_str(), kRootReadOnly);
  EXPECT_EQ("aa", Get(root, L"a.txt"));
  EXPECT_EQ("<null>", Get(root, L"b.txt"));
  vfs->CloseRoot(root);
  EXPECT_EQ(kInvalidHandle, vfs->OpenRoot(path.c_str(), kRootReadWrite)) << "no writing into a damaged chain";
}

// The preload thread opens mounted files while the caller's thread unmounts and mounts again.
TEST_F(VFileSysMountTest, OpensRacingUnmountsLeaveNothingBehind) {
  enum : int { kFiles = 20, kRounds = 60 };
  std::map<std::wstring, std::string> files;
  for (int i = 0; i < kFiles; ++i) files[L"f" + std::to_wstring(i)] = std::string(20000, 'x');
  std::wstring many = Package(L"many.vfs", files);
  std::atomic<bool> stop(false);
  std::atomic<int> served(0);
  // An invalid handle is normal here, as it means that nothing is mounted at that moment. Each
  // successful open is closed at once, so the thread holds at most one file.
  std::thread preload([&] {
    for (int n = 0; !stop; ++n) {
      u32 file = vfs->OpenFileByPath((L"data\\f" + std::to_wstring(n % kFiles)).c_str());
      if (file == kInvalidHandle) continue;
      ++served;
      vfs->CloseFile(file);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    vfs->MountRoot(many.c_str(), L"data\\");
    Sleep(2);
    vfs->UnMountAll();
  }
  // The thread keeps asking for files after the last unmount, which must not bring a key back.
  Sleep(50);
  stop = true;
  // The join comes before the checks and before the locals go away, since the thread uses them by
  // reference.
  preload.join();
  // Without a single successful open there would have been no race, and the checks below would
  // prove nothing.
  EXPECT_GT(served.load(), 0);
  // An open that finishes during an unmount could leave a file in the cache or point its key there
  // afterwards. An emptied cache and missing keys rule out both.
  EXPECT_EQ(0, packageCache->SetCacheSize(0));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(kInvalidHandle, packageMapper->GetMap((L"data\\f" + std::to_wstring(i)).c_str(), nullptr)) << i;
  }
}

}  // namespace
