// The file system manager as a host drives it through DruBase.dll: one object, Init, mounting by
// kind and extension, search order, routing of handles, roots, copies and moves.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "FileSysMgrSupport.h"
#include "support/Slots.h"
#include "vfs/FileSysMgr.h"
#include "vfs/PathHelpers.h"

using namespace Vorel;

namespace {

// Starts from the plain buffer fixture because FileSysMgrTest already calls Init in its SetUp.
// These tests need the manager before Init, so they create and release it themselves.
class FileSysMgrLife : public VfsBufferTest {};

TEST_F(FileSysMgrLife, IsOneObjectThatFailsUntilInitAndBuildsOnce) {
  IFileSysMgr* mgr = host.Create<IFileSysMgr>(260);
  ASSERT_NE(nullptr, mgr);
  // Asking for the same number through another interface must give the same object, not a second
  // manager.
  EXPECT_EQ(static_cast<IComponent*>(mgr), host.Create<IComponent>(260));
  std::wstring calls = host.CallLog();
  size_t at = calls.find(L"RegisterSingleton 260");
  ASSERT_NE(std::wstring::npos, at) << calls;
  // Searching on from one character past the first hit shows that the second Create registered
  // nothing.
  EXPECT_EQ(std::wstring::npos, calls.find(L"RegisterSingleton 260", at + 1));

  TempDir dir;
  dir.Write(L"f\\a.txt", "a");
  // Before Init there is nothing to route to, so each call gives its ordinary failure value: an
  // invalid handle, or 0 from SetCacheSize. The same mount succeeds further down, which shows that
  // the folder was not the cause.
  EXPECT_EQ(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"data")) << "before Init";
  EXPECT_EQ(kInvalidHandle, mgr->OpenFile(L"data\\a.txt", 0));
  EXPECT_EQ(kInvalidHandle, mgr->OpenRoot(dir.path().c_str(), kRootReadOnly));
  EXPECT_EQ(0, mgr->SetCacheSize(1, 1));

  // Drops the lines of the failed calls, so that the search for the steps sees what Init wrote.
  host.Clear();
  ASSERT_EQ(1, mgr->Init());
  std::wstring log = host.LogText();
  const wchar_t* steps[] = {L"[vfs][Init] Create Handle Alloc Sucess", L"[vfs][Init] Create General File Mapper Sucess",
                            L"[vfs][Init] Create VFS File Mapper Sucess",
                            L"[vfs][Init] Create General BufferCache Sucess",
                            L"[vfs][Init] Create VFS BufferCache Success", L"[vfs][Init] Create General FileSys Suceess",
                            L"[vfs][Init] Create VFS FileSys Suceess", L"[vfs][Init] Preload Thread Start Suceess",
                            L"[vfs][Init] VFS Initialize Suceess"};
  // Holds the position of the last step found. A missing step leaves it as it was, so one gap is
  // reported once and the later steps are still checked against the last good position.
  size_t last = 0;
  for (const wchar_t* step : steps) {
    size_t found = log.find(step);
    EXPECT_NE(std::wstring::npos, found) << step;
    if (found != std::wstring::npos) {
      EXPECT_LE(last, found) << step << " out of order";
    }
    last = found == std::wstring::npos ? last : found;
  }
  host.Clear();
  // A repeated Init succeeds without building again; a rebuild would drop the mounts and handles
  // of whoever called it first.
  EXPECT_EQ(1, mgr->Init());
  EXPECT_EQ(std::wstring::npos, host.LogText().find(L"[vfs][Init]")) << "the second Init builds nothing";

  // The manager is a singleton shared by its users, so Release gives up one use and the object
  // goes on mounting and serving. ReleaseSingletons below is what ends it, and mgr must not be
  // used after that.
  mgr->Release();
  EXPECT_TRUE(host.LogText().find(L"[vfs][Release] FileSysMgr Released") != std::wstring::npos);
  EXPECT_NE(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"data")) << "Release ends no more than a use";
  EXPECT_EQ("a", [&] {
    u32 file = mgr->OpenFile(L"data\\a.txt", 0);
    IBuffer* b = mgr->GetFileBuffer(file);
    std::string text = b ? std::string(reinterpret_cast<char*>(b->GetData()), b->GetLength()) : "<none>";
    mgr->CloseFile(file);
    return text;
  }());
  host.ReleaseSingletons();
  EXPECT_NE(std::wstring::npos, host.CallLog().find(L"ReleaseSingleton 260"));
  EXPECT_EQ(1, host.VorelDllCanUnloadNow()) << "the forced release ends the manager and all it built";
  // The number can be created again after the forced release, but neither the Init nor the mount
  // of the old manager carries over.
  IFileSysMgr* fresh = host.Create<IFileSysMgr>(260);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ(kInvalidHandle, fresh->OpenFile(L"data\\a.txt", 0)) << "a new manager starts uninitialised";
  EXPECT_EQ(1, fresh->Init());
  host.ReleaseSingletons();
}

TEST_F(FileSysMgrLife, OperationsStandInTheirSlots) {
  // Each row pairs a method with the virtual table index that a separately compiled host calls. A
  // virtual method added or moved in the interface shifts the ones behind it, and such a host
  // would then call the wrong function without any compile error.
  std::vector<SlotOfCase> cases = {
      {"Init", SlotOf(&IFileSysMgr::Init), 8},
      {"SetCaseSense", SlotOf(&IFileSysMgr::SetCaseSense), 10},
      {"SetCacheSize", SlotOf(&IFileSysMgr::SetCacheSize), 12},
      {"MountRoot", SlotOf(&IFileSysMgr::MountRoot), 14},
      {"OpenFile", SlotOf(&IFileSysMgr::OpenFile), 16},
      {"CloseFile", SlotOf(&IFileSysMgr::CloseFile), 18},
      {"PreloadFile", SlotOf(&IFileSysMgr::PreloadFile), 19},
      {"OpenRoot", SlotOf(&IFileSysMgr::OpenRoot), 20},
      {"MoveFile", SlotOf(&IFileSysMgr::MoveFile), 23},
      {"FindFirstFile", SlotOf(&IFileSysMgr::FindFirstFile), 28},
      {"GetRelativeFindPathName", SlotOf(&IFileSysMgr::GetRelativeFindPathName), 33},
      {"SetFDTFilter", SlotOf(&IFileSysMgr::SetFDTFilter), 36},
      {"FindRoot", SlotOf(&IFileSysMgr::FindRoot), 39},
      {"GetFileSize", SlotOf(&IFileSysMgr::GetFileSize), 43},
      {"ComponentFinalize", SlotOf(&CFileSysMgr::ComponentFinalize), 44},
      // The class's own: after the registry-path operation (45) and the destructor's two slots.
      {"RegisterFileSys", SlotOf(&CFileSysMgr::RegisterFileSys), 48},
      {"GetFileSys", SlotOf(&CFileSysMgr::GetFileSys), 52},
      {"LoadFile", SlotOf(&CFileSysMgr::LoadFile), 53},
  };
  ExpectSlotOf(cases);
  // Called by number on the library's object, as a host compiled elsewhere does.
  IFileSysMgr* mgr = host.Create<IFileSysMgr>(260);
  // From here on the calls use the bare number. Slot 8 is Init and has to come first, as the later
  // calls need what it builds.
  ASSERT_EQ(1, (CallSlot<i32>(mgr, 8)));
  CallSlot<void>(mgr, 10, 1);
  // Slot 11 reads back the 1 set through slot 10, so the setter and its getter are neighbours.
  EXPECT_EQ(1, (CallSlot<i32>(mgr, 11)));
  EXPECT_NE(nullptr, (CallSlot<void*>(mgr, 52, L"vfs"))) << "the package file system under its name";
  EXPECT_EQ((CallSlot<void*>(mgr, 52, L"vfs")), (CallSlot<void*>(mgr, 52, L"x.RESPG"))) << "names ending in pg";
  // One letter is too short to end in "pg" and must be refused, just like the unsupported "zip".
  EXPECT_EQ(nullptr, (CallSlot<void*>(mgr, 52, L"g")));
  EXPECT_EQ(nullptr, (CallSlot<void*>(mgr, 52, L"zip")));
  // Starts as "-" so that the comparison fails if the call writes nothing. The path's 9 characters
  // and the terminator fit into the 16 passed as the size.
  wchar_t out[16] = L"-";
  CallSlot<void>(mgr, 45, L"cfg\\a.ini", out, 16u);
  EXPECT_EQ(std::wstring(L"cfg\\a.ini"), out) << "the registry-path operation";
  // The 5 shows that a failed FindRoot overwrites the caller's variable with the invalid handle
  // and does not leave it alone.
  u32 root = 5;
  EXPECT_EQ(kFoundNowhere, (CallSlot<i32>(mgr, 39, L"nothing", &root)));
  EXPECT_EQ(kInvalidHandle, root);
  EXPECT_EQ(kInvalidHandle, (CallSlot<u32>(mgr, 53, L"nothing")));
  host.ReleaseSingletons();
}

TEST_F(FileSysMgrTest, PackagesComeFirstUnlessVfsFirstIsCleared) {
  dir.Write(L"f\\a.txt", "from folder");
  dir.Write(L"f\\only.txt", "only folder");
  std::wstring pack = Package(L"p.vfs", {{L"a.txt", "from package"}, {L"sub\\b.txt", "b"}});
  ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"Data"));
  // "Data" and "data/" are normalised to one mount point, so the folder and the package overlap
  // there and a.txt exists in both.
  ASSERT_NE(kInvalidHandle, mgr->MountRoot(pack.c_str(), L"data/"));
  EXPECT_TRUE(Logged(L"[vfs][MountRoot] Mount VFS File \""));
  EXPECT_TRUE(Logged(L"[vfs][MountRoot] Mount General Path \""));
  // The path is lower-cased, its slash turned and its trailing blanks cut, which gives data\a.txt.
  // Both sources have that file, and the package wins.
  EXPECT_EQ("from package", OpenRead(L"DATA/A.txt  "));
  EXPECT_EQ("b", OpenRead(L"data\\sub\\b.txt"));
  // The package has no such file, so the search falls through to the folder.
  EXPECT_EQ("only folder", OpenRead(L"data\\only.txt"));
  // The size follows the same search order as opening: 12 is the length of "from package", and the
  // 11 further down that of "from folder".
  EXPECT_EQ(12, mgr->GetFileSizeByPath(L"Data\\A.TXT"));
  // Switches the order for files that are already mounted; no new mount is needed.
  mgr->SetVFSFirst(0);
  EXPECT_TRUE(Logged(L"[vfs][SetVFSFirst] Set 0"));
  EXPECT_EQ("from folder", OpenRead(L"data\\a.txt"));
  EXPECT_EQ(11, mgr->GetFileSizeByPath(L"data\\a.txt"));
  EXPECT_NE(0xFFFFFFFFu, mgr->GetFileAttributes(L"data\\only.txt"));
  EXPECT_EQ(0xFFFFFFFFu, mgr->GetFileAttributes(L"data\\none.txt"));

  struct Row {
    const wchar_t* path;
    i32 where;
  } rows[] = {{L"data\\a.txt", kFoundInPackage}, {L"data\\sub\\b.txt", kFoundInPackage},
              {L"data\\only.txt", kFoundInFolder}, {L"data\\none.txt", kFoundNowhere},
              {L"DATA\\only.txt", kFoundNowhere}};  // looked up as it stands
  // FindRoot goes its own way: a.txt is reported in the package although SetVFSFirst(0) is still
  // in force. It also does not normalise, so "DATA\only.txt" is found nowhere while
  // "data\only.txt" is.
  for (const Row& row : rows) {
    // The 7 is neither a result nor the invalid handle, so the check below notices when a miss
    // leaves the variable unwritten.
    u32 root = 7;
    EXPECT_EQ(row.where, mgr->FindRoot(row.path, &root)) << testing::PrintToString(std::wstring(row.path));
    EXPECT_EQ(row.where == kFoundNowhere, root == kInvalidHandle);
  }
  // The root may be left out when just the place is wanted.
  EXPECT_EQ(kFoundInFolder, mgr->FindRoot(L"data\\only.txt", nullptr));
}

TEST_F(FileSysMgrTest, MountsByKindAndExtension) {
  dir.Write(L"a.zip", "PK\x03\x04");
  // The package is made under this extension too, so that the last row can mount it.
  Package(L"x.respg", {{L"in.txt", "respg"}});
  struct Row {
    const char* name;
    std::wstring path, point;
    bool mounts;
    std::wstring line;
  } rows[] = {
      {"zip", dir / L"a.zip", L"z", false, L"[vfs][MountRoot] zip File Not Supported"},
      {"missing", dir / L"none", L"z", false, L"Not Exist"},
      {"blank path", L" \t", L"z", false, L"[vfs][MountRoot] Param Error!"},
      {"null path", L"", L"z", false, L"[vfs][MountRoot] Param Error!"},
      {"blank mount point", dir.path(), L"  ", false, L"[vfs][MountRoot] Param Error!"},
      {"respg", dir / L"x.respg", L"r", true, L"[vfs][MountRoot] Mount VFS File"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    // An empty path in a row stands for a null argument, as a wstring cannot hold null itself.
    u32 handle = mgr->MountRoot(row.path.empty() ? nullptr : row.path.c_str(), row.point.c_str());
    EXPECT_EQ(row.mounts, handle != kInvalidHandle);
    EXPECT_TRUE(Logged(row.line)) << host.LogText();
    // A missing path is noticed during the mount and logs a second, general line; the argument
    // errors and the zip are not checked for it.
    if (!row.mounts && row.line == L"Not Exist") {
      EXPECT_TRUE(Logged(L"[vfs][MountRoot] Mount Failed"));
    }
  }
  // The log was last cleared for the final row, so the respg row has to stay last for this line to
  // be found.
  EXPECT_TRUE(Logged(L"[vfs][MountRoot] Mount Success"));
  EXPECT_EQ("respg", OpenRead(L"r\\in.txt"));
  u32 again = mgr->MountRoot((dir / L"x.respg").c_str(), L"r");
  // Path and mount point are compared after normalising. The other letter case and the trailing
  // backslash lead to the existing mount and its handle.
  EXPECT_EQ(again, mgr->MountRoot((dir / L"X.RESPG").c_str(), L"R\\")) << "the same mount again";
}

TEST_F(FileSysMgrTest, PathsAreNormalisedUnlessRawAndTooLongPathsOpenNothing) {
  dir.Write(L"f\\a b.txt", "spaced");
  dir.Write(L"f\\x.txt", "x");
  ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"d"));
  struct Row {
    const char* name;
    std::wstring path;
    u32 flags;
    std::string bytes;
  } rows[] = {
      {"slashes and blanks", L"D/A B.txt   ", 0, "spaced"},
      {"cut at a line end", L"d\\x.txt\r\nmore", 0, "x"},
      {"raw keeps slashes", L"d/x.txt", kOpenRawPath, "<none>"},
      {"raw keeps blanks", L"d\\x.txt ", kOpenRawPath, "<none>"},
      {"raw is lower-cased", L"D\\X.TXT", kOpenRawPath, "x"},
      {"300 characters", L"d\\x.txt" + std::wstring(293, L' ') + L"y", 0, "<none>"},
      {"300 characters raw", L"d\\x.txt" + std::wstring(293, L'y'), kOpenRawPath, "<none>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    u32 file = mgr->OpenFile(row.path.c_str(), row.flags);
    EXPECT_EQ(row.bytes, file == kInvalidHandle ? "<none>" : Served(file));
    if (file != kInvalidHandle) {
      EXPECT_EQ(0, mgr->CloseFile(file));
    }
  }
  // The length limit holds for the other calls that take a path as well, each with its own failure
  // value: -1 for a size, 0 for a preload.
  EXPECT_EQ(-1, mgr->GetFileSizeByPath((L"d\\x.txt" + std::wstring(293, L'y')).c_str()));
  EXPECT_EQ(0, mgr->PreloadFile((L"d\\x.txt" + std::wstring(293, L'y')).c_str(), 0));
  // Changes how later lookups treat their path. The keys mapped by the earlier mount stay
  // lower-cased.
  mgr->SetCaseSense(1);
  EXPECT_EQ(1, mgr->GetCaseSense());
  EXPECT_EQ(kInvalidHandle, mgr->OpenFile(L"D\\X.TXT", 0)) << "case-sensitive: mapped lower-cased at mount";
}

TEST_F(FileSysMgrTest, CloseFileUnroutesOnlyTheLastReferenceOfAFile) {
  dir.Write(L"f\\a.txt", "a");
  ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"f").c_str(), L"d"));
  u32 first = mgr->OpenFile(L"d\\a.txt", 0), second = mgr->OpenFile(L"d\\a.txt", 0);
  ASSERT_NE(kInvalidHandle, first);
  EXPECT_EQ(first, second) << "one cached file, two references";
  EXPECT_EQ(1, mgr->GetFileSize(first));
  // CloseFile gives -1 while references remain and 0 when the last one goes. The count falls here
  // from 2 to 1, and the second close takes it to 0 and removes the route. An unknown handle gives
  // -1 too, so the result alone does not tell the two cases apart; the log line does.
  EXPECT_EQ(-1, mgr->CloseFile(first));
  EXPECT_EQ("a", Served(first)) << "still routed";
  EXPECT_EQ(0, mgr->CloseFile(first));
  host.Clear();
  EXPECT_EQ(-1, mgr->CloseFile(first));
  EXPECT_TRUE(Logged(L"[vfs][CloseFile] File Handle Not Exist"));
  EXPECT_EQ(nullptr, mgr->GetFileBuffer(first));
  EXPECT_EQ(-1, mgr->GetFileSize(first));

  // A root's number is no file: closing it as one must leave the root open and routed.
  std::wstring pack = Package(L"p.vfs", {{L"x", "x"}});
  u32 root = mgr->OpenRoot(pack.c_str(), kRootReadWrite);
  ASSERT_NE(kInvalidHandle, root);
  EXPECT_EQ(-1, mgr->CloseFile(root));
  // Writing through the root after the mistaken CloseFile proves that its route survived.
  EXPECT_TRUE(Put(root, L"y", "y"));
  EXPECT_EQ(1, mgr->CloseRoot(root));
  EXPECT_EQ(0, mgr->CloseRoot(root)) << "closed once";
  u32 again = mgr->OpenRoot(pack.c_str(), kRootReadOnly);
  // One entry from Package and one from Put make 2; both are read back from the file after the
  // root was closed and opened again.
  EXPECT_EQ(2, mgr->GetFDTEntryCount(again)) << "the write was committed";
  EXPECT_EQ(1, mgr->CloseRoot(again));
}

TEST_F(FileSysMgrTest, ForwardedOperationsCheckTheirArguments) {
  // A real buffer for the unknown-handle check below, so that WriteFile can fail there for no
  // reason but the handle.
  Held data(Bytes("d"));
  struct Row {
    const char* name;
    std::function<bool()> fails;
    const wchar_t* line;
  } rows[] = {
      {"GetFileBuffer", [&] { return mgr->GetFileBuffer(kInvalidHandle) == nullptr; }, L"[vfs][GetFileBuffer] Param Error!"},
      {"ReadFile", [&] { return mgr->ReadFile(kInvalidHandle, L"x") == nullptr; }, L"[vfs][ReadFile] Param Error!"},
      {"ReadFile path", [&] { return mgr->ReadFile(1, nullptr) == nullptr; }, L"[vfs][ReadFile] Param Error!"},
      {"WriteFile", [&] { return mgr->WriteFile(1, L"x", nullptr) == 0; }, L"[vfs][WriteFile] Param Error!"},
      {"DelFile", [&] { return mgr->DelFile(kInvalidHandle, L"x") == 0; }, L"[vfs][DelFile] Param Error!"},
      {"DelTree", [&] { return mgr->DelTree(1, nullptr) == 0; }, L"[vfs][DelTree] Param Error!"},
      {"FindFirstFile", [&] { return mgr->FindFirstFile(kInvalidHandle, L"", 0) == kInvalidHandle; },
       L"[vfs][FindFirstFile] Param Error!"},
      {"FindNextFile", [&] { return mgr->FindNextFile(kInvalidHandle) == 0; }, L"[vfs][FindNextFile] Param Error!"},
      {"FindClose", [&] { return mgr->FindClose(kInvalidHandle) == 0; }, L"[vfs][FindClose] Param Error!"},
      {"GetFindRoot", [&] { return mgr->GetFindRoot(kInvalidHandle) == kInvalidHandle; },
       L"[vfs][GetFindRoot] Param Error!"},
      {"GetFindPathName", [&] { return mgr->GetFindPathName(kInvalidHandle) == nullptr; },
       L"[vfs][GetFindPathName] Param Error!"},
      {"GetRelativeFindPathName", [&] { return mgr->GetRelativeFindPathName(kInvalidHandle) == nullptr; },
       L"[vfs][GetRelativeFindPathName] Param Error!"},
      {"GetFileSize", [&] { return mgr->GetFileSize(kInvalidHandle) == -1; }, L"[vfs][GetFileSize] Param Error!"},
      {"CopyFile", [&] { return mgr->CopyFile(1, nullptr, 1, L"x") == 0; }, L"[vfs][CopyFile] Param Error!"},
      {"OpenRoot", [&] { return mgr->OpenRoot(nullptr, 0) == kInvalidHandle; }, L"[vfs][OpenRoot] Param NULL Error!"},
      {"OpenFile", [&] { return mgr->OpenFile(nullptr, 0) == kInvalidHandle; }, L"[vfs][OpenFile] Param Error!"},
  };
  // The calls are stored as functions and run here, after the log is cleared. A line that is found
  // therefore belongs to this row's call and not to an earlier one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.Clear();
    EXPECT_TRUE(row.fails());
    EXPECT_TRUE(Logged(row.line)) << host.LogText();
  }
  // Unknown handles: the failure value and no line.
  host.Clear();
  // 12345 is a well-formed number that was never given out. It passes the argument checks and
  // fails in the routing, so the caller learns of it from the return value alone.
  EXPECT_EQ(nullptr, mgr->ReadFile(12345, L"x"));
  EXPECT_EQ(0, mgr->WriteFile(12345, L"x", data));
  EXPECT_EQ(0, mgr->FindNextFile(12345));
  EXPECT_EQ(0, mgr->CloseRoot(12345));
  EXPECT_EQ(0, mgr->SetFDTFilter(12345, 1, 1));
  // An entry count fails with -1, since 0 is what an empty package would have.
  EXPECT_EQ(-1, mgr->GetFDTEntryCount(12345));
  u32 values[4] = {};
  EXPECT_EQ(0, mgr->GetVFSInfo(12345, values));
  EXPECT_EQ(0, mgr->ReservedVFSCall1(1, 2, 3, 4, 5));
  EXPECT_EQ(0, mgr->ReservedVFSCall2(1, 2, 3, 4));
  EXPECT_EQ(std::wstring::npos, host.LogText().find(L"Param Error")) << host.LogText();
}

TEST_F(FileSysMgrTest, RootsOpenByWhatIsOnDiskAndRefuseFilesThatAreNoPackage) {
  // Opening read-only makes nothing, so the same missing path is still free for the create mode
  // below.
  u32 none = mgr->OpenRoot((dir / L"new\\folder").c_str(), kRootReadOnly);
  EXPECT_EQ(kInvalidHandle, none);
  // A missing path has no kind yet, so its name decides: this one, without an extension, becomes a
  // folder, while p.vfs and new.jpg below become packages.
  u32 made = mgr->OpenRoot((dir / L"new\\folder").c_str(), kRootCreate);
  ASSERT_NE(kInvalidHandle, made);
  EXPECT_EQ(kPathFolder, GetPathKind((dir / L"new\\folder").c_str()));
  EXPECT_TRUE(Logged(L"choose = 0"));
  EXPECT_TRUE(Put(made, L"t.txt", "plain"));
  // A folder root writes straight to disk: the file can be read while the root is still open.
  EXPECT_EQ("plain", TempDir::Read(dir / L"new\\folder\\t.txt"));
  EXPECT_EQ(1, mgr->CloseRoot(made));

  u32 pack = mgr->OpenRoot((dir / L"deep\\er\\p.vfs").c_str(), kRootCreate);
  ASSERT_NE(kInvalidHandle, pack) << "folders leading to a new package are made";
  EXPECT_TRUE(Logged(L"choose = 1"));
  EXPECT_EQ(1, mgr->CloseRoot(pack));

  std::string photo = "\xFF\xD8\xFF\xE0" + std::string(200, '\0');
  dir.Write(L"photo.jpg", photo);
  // No writing mode may turn an existing file that is not a package into one. That includes
  // kRootCreateNew, the mode in which Package makes its new files; replacing the content would
  // destroy the user's file.
  for (u32 mode : {kRootReadWrite, kRootCreate, kRootCreateNew}) {
    host.Clear();
    EXPECT_EQ(kInvalidHandle, mgr->OpenRoot((dir / L"photo.jpg").c_str(), mode)) << mode;
    EXPECT_TRUE(Logged(L"Is Not A Package")) << mode;
  }
  EXPECT_EQ(photo, TempDir::Read(dir / L"photo.jpg")) << "the photo is untouched";
  u32 missing = mgr->OpenRoot((dir / L"new.jpg").c_str(), kRootCreate);
  EXPECT_NE(kInvalidHandle, missing) << "a missing jpg still becomes a package";
  EXPECT_EQ(1, mgr->CloseRoot(missing));
}

TEST_F(FileSysMgrTest, CopiesAndMovesAcrossFileSystems) {
  std::wstring pack = Package(L"p.vfs", {{L"a\\x.txt", "package x"}, {L"y.txt", "y"}});
  CreateDirectoryW((dir / L"out").c_str(), nullptr);
  // The target folder has to exist before the copy, because "into" is taken as a folder by what is
  // on disk. The missing "named.txt" is taken as the new file's name.
  CreateDirectoryW((dir / L"out\\into").c_str(), nullptr);
  u32 src = mgr->OpenRoot(pack.c_str(), kRootReadWrite), dst = mgr->OpenRoot((dir / L"out").c_str(), kRootReadWrite);
  ASSERT_NE(kInvalidHandle, src);
  ASSERT_NE(kInvalidHandle, dst);
  EXPECT_EQ(1, mgr->CopyFile(src, L"a\\x.txt", dst, L"into"));
  EXPECT_EQ("package x", TempDir::Read(dir / L"out\\into\\x.txt")) << "a folder target takes the file's name";
  EXPECT_EQ(1, mgr->CopyFile(src, L"a/x.txt", dst, L"named.txt"));
  EXPECT_EQ("package x", TempDir::Read(dir / L"out\\named.txt"));

  host.Clear();
  // MoveFile copies first and deletes the source after that, which is why its failures are logged
  // as CopyFile. With no source the read fails and nothing is written.
  EXPECT_EQ(0, mgr->MoveFile(src, L"none.txt", dst, L"n.txt"));
  EXPECT_TRUE(Logged(L"[vfs][CopyFile] Read Source File Failed"));
  // The two dots lead out of the root. The copy fails at the write, so the delete must not follow,
  // and y.txt has to be readable afterwards.
  EXPECT_EQ(0, mgr->MoveFile(src, L"y.txt", dst, L"..\\escape.txt")) << "the write is refused";
  EXPECT_TRUE(Logged(L"[vfs][CopyFile] Write File Failed"));
  Held kept(mgr->ReadFile(src, L"y.txt"));
  ASSERT_NE(nullptr, kept.buffer) << "a failed move leaves the source";
  // Names in a package are compared without regard to case, so source and target are one entry.
  // The separate result keeps the move from going on to delete what would be the only copy.
  EXPECT_EQ(kCopySameEntry, mgr->MoveFile(src, L"y.txt", src, L"Y.TXT")) << "onto itself";
  EXPECT_NE(nullptr, Held(mgr->ReadFile(src, L"y.txt")).buffer);
  EXPECT_EQ(1, mgr->MoveFile(src, L"y.txt", dst, L"moved.txt"));
  EXPECT_EQ("y", TempDir::Read(dir / L"out\\moved.txt"));
  EXPECT_EQ(nullptr, Held(mgr->ReadFile(src, L"y.txt")).buffer) << "moved away";
  // The opposite direction: the file is read from disk, written into the package under a new
  // sub-folder and then removed from the disk.
  EXPECT_EQ(1, mgr->MoveFile(dst, L"moved.txt", src, L"b\\back.txt")) << "folder -> package";
  EXPECT_EQ(kPathMissing, GetPathKind((dir / L"out\\moved.txt").c_str()));
  // The package has to be closed before it is mounted, so that the moved entry is committed and
  // the mount can find it.
  EXPECT_EQ(1, mgr->CloseRoot(src));
  EXPECT_EQ(1, mgr->CloseRoot(dst));
  ASSERT_NE(kInvalidHandle, mgr->MountRoot(pack.c_str(), L"p"));
  EXPECT_EQ("y", OpenRead(L"p\\b\\back.txt"));
}

TEST_F(FileSysMgrTest, SearchesAreRoutedToTheirRootsFileSystem) {
  std::wstring pack = Package(L"p.vfs", {{L"d\\one.txt", "1"}, {L"d\\two.txt", "2"}});
  u32 root = mgr->OpenRoot(pack.c_str(), kRootReadOnly);
  ASSERT_NE(kInvalidHandle, root);
  u32 search = mgr->FindFirstFile(root, L"d\\", 0);
  ASSERT_NE(kInvalidHandle, search);
  // The manager remembers which file system a search belongs to and passes the calls on by the
  // search handle; the caller does not name the root again.
  EXPECT_EQ(root, mgr->GetFindRoot(search));
  std::vector<std::wstring> names;
  do {
    const wchar_t* name = mgr->GetFindPathName(search);
    // The check keeps a null name out of the wstring, whose constructor must not be given one. A
    // lost name then shows up as a count below 2.
    if (name != nullptr) names.push_back(name);
  } while (mgr->FindNextFile(search));
  EXPECT_EQ(2u, names.size());
  EXPECT_EQ(1, mgr->FindClose(search));
  // FindClose also removes the route, so both later calls fail with 0 instead of reaching the
  // package file system.
  EXPECT_EQ(0, mgr->FindNextFile(search)) << "unrouted";
  EXPECT_EQ(0, mgr->FindClose(search));
  EXPECT_EQ(1, mgr->CloseRoot(root));
}

// A preloaded file keeps its handle until it is opened; UnMountAll empties the caches, so that
// number may name another file next. It must be forgotten with them.
TEST_F(FileSysMgrTest, UnMountAllForgetsPreloadedHandles) {
  // Both folders hold a p.txt with different bytes, so the text shows which mount served it.
  dir.Write(L"one\\p.txt", "first mount");
  dir.Write(L"two\\p.txt", "second mount");
  dir.Write(L"two\\q.txt", "another file");
  ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"one").c_str(), L"m"));
  ASSERT_EQ(1, mgr->PreloadFile(L"m\\p.txt", 0));
  // Preloading runs on a thread of its own. Without the wait, UnMountAll could come before the
  // load, and there would be no kept handle to forget.
  ASSERT_TRUE(AwaitLine(L"Load Finished : \"m\\p.txt\""));
  host.Clear();
  mgr->UnMountAll();
  EXPECT_TRUE(Logged(L"[vfs][UnMountAll] Unmount All"));
  ASSERT_NE(kInvalidHandle, mgr->MountRoot((dir / L"two").c_str(), L"m"));
  // Opening q.txt first gives it the chance to take the number that the preloaded p.txt had. A
  // remembered old handle would then make the next open of p.txt return the bytes of q.txt.
  u32 other = mgr->OpenFile(L"m\\q.txt", 0);
  ASSERT_NE(kInvalidHandle, other);
  EXPECT_EQ("second mount", OpenRead(L"m\\p.txt"));
  // Closing p.txt inside OpenRead must not have touched the other file, which is still open under
  // its own handle.
  EXPECT_EQ("another file", Served(other));
  EXPECT_EQ(0, mgr->CloseFile(other));
}

}  // namespace
