// Package commands of the command interpreter (278) through DruBase.dll: INSERT into new and
// existing packages, DELETE inside one, damaged packages left as they were. What a command wrote
// is read back by a fresh process, so only what reached the package file counts.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "CommandTestSupport.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSysMgr.h"

using namespace Vorel;
using namespace cmdtest;

namespace {

// Runs INSERT and DELETE on package files in a temporary folder, then checks the folder and the
// package's contents separately. For the contents, Listing starts the package_listing scenario in
// a child process, passes it the package path in an environment variable and gathers its debug
// output into one line of text. Where a package must stay untouched, its raw bytes are compared as
// well.
const i32 kTaskId = 5;
const std::string kSuccess = "success 5";
// Marks the scenario's own lines, so that Listing can pick them out from whatever else the child
// writes as debug output.
const wchar_t kListingPrefix[] = L"[listing] ";
const wchar_t kPackageVariable[] = L"DRUBASE_TEST_FILE";

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The parent runs the child as its debugger, so debug output reaches it without a pipe or a file.
void Say(const std::wstring& text) { OutputDebugStringW((kListingPrefix + text).c_str()); }

// Every file of the package named by the variable, with its bytes, and the directory's entry count.
TEST_SCENARIO(package_listing) {
  // Each failed step has its own exit code, which Listing puts into its text.
  enum { kNoLibrary = 2, kNoManager = 3, kNoRoot = 4 };
  HostLibrary host;
  if (!host.Load()) return kNoLibrary;
  IFileSysMgr* mgr = host.Create<IFileSysMgr>(IFileSysMgr::DefaultComponentID);
  if (mgr == nullptr || !mgr->Init()) return kNoManager;
  wchar_t package[MAX_PATH] = {0};
  GetEnvironmentVariableW(kPackageVariable, package, MAX_PATH);
  u32 root = mgr->OpenRoot(package, kRootReadOnly);
  if (root == kInvalidHandle) return kNoRoot;
  // Folders count as entries too: a package holding just sub\new.bin has 2, one for sub and one
  // for the file.
  Say(L"entries " + std::to_wstring(mgr->GetFDTEntryCount(root)));
  u32 search = mgr->FindFirstFile(root, L"", 1);
  if (search != kInvalidHandle) {
    // The first search call already stands on an entry, so the body runs before the search moves
    // on.
    do {
      const wchar_t* name = mgr->GetFindPathName(search);
      IBuffer* data = name != nullptr ? mgr->ReadFile(root, name) : nullptr;
      std::wstring bytes;
      if (data != nullptr) {
        const u8* at = data->GetData();
        // Each byte becomes one wide character, to be narrowed again by the parent. The bytes are
        // copied before the buffer is released.
        bytes.assign(at, at + data->GetLength());
        data->Release();
      }
      // After the release the data pointer serves only as a sign that the read succeeded; it is no
      // longer followed.
      Say(std::wstring(name != nullptr ? name : L"<null>") + L"=" + (data != nullptr ? bytes : L"<unreadable>"));
    } while (mgr->FindNextFile(search));
    // Closed from the inside out: the search, then the package, then the manager, then the
    // library's singletons.
    mgr->FindClose(search);
  }
  mgr->CloseRoot(root);
  mgr->Release();
  host.ReleaseSingletons();
  return 0;
}

// "entries N" and then "path=bytes" for every file, sorted; or why the package did not open.
std::string Listing(const std::wstring& package) {
  SetEnvironmentVariableW(kPackageVariable, package.c_str());
  ChildRun run = RunScenarioAsDebugger("package_listing");
  SetEnvironmentVariableW(kPackageVariable, nullptr);
  if (!run.finished || run.exitCode != 0) return "no listing, exit " + std::to_string(run.exitCode);
  std::string entries;
  // Used as a sorted set: the result does not depend on the order in which the package lists its
  // files.
  std::map<std::string, bool> files;
  // Taken by value because the line ends are trimmed off in place.
  for (std::wstring line : run.debugLines) {
    if (line.compare(0, wcslen(kListingPrefix), kListingPrefix) != 0) continue;
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r')) line.pop_back();
    std::string text(line.begin() + wcslen(kListingPrefix), line.end());
    // The length 8 covers "entries " with its blank. A file line such as "sub\new.bin=N" goes into
    // the map instead.
    if (text.compare(0, 8, "entries ") == 0) {
      entries = text;
    } else {
      files[text] = true;
    }
  }
  for (const auto& file : files) entries += "; " + file.first;
  return entries;
}

class CommandPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    interpreter = host.Create<ICommandInterpreter>(278);
    ASSERT_NE(nullptr, interpreter);
    interpreter->SetTaskID(kTaskId);
  }
  void TearDown() override {
    if (interpreter != nullptr) interpreter->Release(0);
    // Comes after the interpreter's release, so that the singletons are not taken from under an
    // object that may still use them.
    host.ReleaseSingletons();
  }
  // Execute is the default mode, since an insertion or a deletion in a package is complete after
  // it.
  Outcome Run(const std::wstring& type, const std::wstring& parameter, u32 mode = kCommandModeExecute) {
    return RunCommand(interpreter, type, Expand(parameter, dir), mode);
  }
  std::string Fail(u32 code) { return FailEventOf(kTaskId, code); }
  HostLibrary host;
  TempDir dir;
  ICommandInterpreter* interpreter = nullptr;
};

// The target splits at the package name: what follows ".vfs" is the folder inside. One package
// goes through the whole test, so each listing builds on the one before.
TEST_F(CommandPackageTest, InsertMovesFilesIntoNewAndExistingPackages) {
  dir.Write(L"new.bin", "N");
  dir.Write(L"two.bin", "T");
  dir.Write(L"src\\three.bin", "3");
  EXPECT_EQ(kSuccess, Run(L"INSERT", L"{D}\\new.bin {D}\\Data.VFS\\sub").event) << "a new package";
  // The package's real bytes are read into the expected list, so this check is about names and the
  // missing source, while the listing below judges the contents.
  EXPECT_EQ(Describe(ManifestOf(Files{{L"data.vfs", TempDir::Read(dir / L"data.vfs"), false},
                                      {L"src\\three.bin", "3", false},
                                      {L"two.bin", "T", false}})),
            Describe(ManifestOf(dir.path())))
      << "the source is gone, the package is named in lower case";
  EXPECT_EQ("entries 2; sub\\new.bin=N", Listing(dir / L"data.vfs"));

  // Two in a row into the one package: the first must have let it go for the second to open it.
  EXPECT_EQ(kSuccess, Run(L"INSERT", L"{D}\\two.bin {D}\\data.vfs\\sub\\").event);
  EXPECT_EQ(kSuccess, Run(L"INSERT", L"{D}\\src\\three.bin {D}\\data.vfs").event);
  // The 4 entries are the folder sub and three files. With no folder after the package name,
  // three.bin lands at the top.
  EXPECT_EQ("entries 4; sub\\new.bin=N; sub\\two.bin=T; three.bin=3", Listing(dir / L"data.vfs"));
  EXPECT_FALSE(Exists(dir / L"src\\three.bin"));

  dir.Write(L"new.bin", "newer");
  // SUB finds the existing sub, so the count stays at 4 and only the bytes change.
  EXPECT_EQ(kSuccess, Run(L"INSERT", L"{D}\\new.bin {D}\\data.vfs\\SUB").event) << "an entry replaced";
  EXPECT_EQ("entries 4; sub\\new.bin=newer; sub\\two.bin=T; three.bin=3", Listing(dir / L"data.vfs"));

  // An insertion cannot be taken back: undo and commit leave the package alone.
  std::string bytes = TempDir::Read(dir / L"data.vfs");
  dir.Write(L"new.bin", "N");
  // Both modes report success and do nothing: the package keeps its bytes and new.bin is not
  // moved.
  for (u32 mode : {kCommandModeUndo, kCommandModeCommit}) {
    EXPECT_EQ(kSuccess, Run(L"INSERT", L"{D}\\new.bin {D}\\data.vfs\\sub", mode).event);
  }
  EXPECT_EQ(bytes, TempDir::Read(dir / L"data.vfs"));
  EXPECT_EQ("N", TempDir::Read(dir / L"new.bin"));
}

TEST_F(CommandPackageTest, DeleteInsideAPackage) {
  dir.Write(L"a.txt", "A");
  dir.Write(L"b.txt", "B");
  ASSERT_EQ(kSuccess, Run(L"INSERT", L"{D}\\a.txt {D}\\p.vfs\\d").event);
  ASSERT_EQ(kSuccess, Run(L"INSERT", L"{D}\\b.txt {D}\\p.vfs\\d").event);
  // Package, folder and entry are all given in another letter case and still found.
  EXPECT_EQ(kSuccess, Run(L"DELETE", L"{D}\\P.vfs\\D\\a.TXT").event);
  // The folder d remains as an entry beside b.txt, which makes 2.
  EXPECT_EQ("entries 2; d\\b.txt=B", Listing(dir / L"p.vfs"));
  std::string bytes = TempDir::Read(dir / L"p.vfs");
  EXPECT_EQ(kSuccess, Run(L"DELETE", L"{D}\\p.vfs\\d\\a.txt", kCommandModeUndo).event) << "nothing to undo";
  EXPECT_EQ(kSuccess, Run(L"DELETE", L"{D}\\p.vfs\\d\\a.txt", kCommandModeCommit).event);

  // Empties the log, so the message found below belongs to the deletion that follows.
  host.Clear();
  // A missing entry is an error here, whereas DELETE of a missing file on disk succeeds.
  EXPECT_EQ(Fail(0), Run(L"DELETE", L"{D}\\p.vfs\\d\\a.txt").event) << "already gone";
  EXPECT_TRUE(Contains(host.LogText(), L"[Download][CCommandInterpreter::VFSDeleteFile]Error : d\\a.txt not deleted"));
  EXPECT_EQ(bytes, TempDir::Read(dir / L"p.vfs"));
  EXPECT_EQ(Fail(0), Run(L"DELETE", L"{D}\\none.vfs\\x.txt").event);
  EXPECT_FALSE(Exists(dir / L"none.vfs")) << "no package made to delete from";
  EXPECT_EQ(Fail(0), Run(L"DELETE", L"{D}\\none.vfs\\").event) << "names no entry";
  EXPECT_EQ("entries 2; d\\b.txt=B", Listing(dir / L"p.vfs"));
}

// A package this library cannot read is no package to write: its bytes and the source stay.
TEST_F(CommandPackageTest, DamagedPackagesAreLeftAsTheyWere) {
  dir.Write(L"x.txt", "X");
  ASSERT_EQ(kSuccess, Run(L"INSERT", L"{D}\\x.txt {D}\\whole.vfs").event);
  // A valid package is the raw material: the rows damage copies of its bytes in different places.
  std::string whole = TempDir::Read(dir / L"whole.vfs");
  enum : size_t { kHeaderBytes = 156, kCut = 8 };
  // Ensures that the cut falls behind the header, so the last row damages the directory and not
  // the header again.
  ASSERT_GT(whole.size(), kHeaderBytes + kCut);
  struct Case {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"another magic", "zip " + whole.substr(4)},
      {"a header cut short", "vfs damaged"},
      {"the directory cut off", whole.substr(0, whole.size() - kCut)},
  };
  dir.Write(L"new.bin", "N");
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    // Overwrites p.vfs for each row. The source new.bin can be shared, because a refused insertion
    // leaves it in place.
    std::wstring package = dir.Write(L"p.vfs", row.bytes);
    Outcome insert = Run(L"INSERT", L"{D}\\new.bin {D}\\p.vfs\\sub");
    EXPECT_EQ(-1, insert.result);
    EXPECT_EQ(Fail(0), insert.event);
    EXPECT_EQ(Fail(0), Run(L"DELETE", L"{D}\\p.vfs\\x.txt").event);
    EXPECT_EQ(row.bytes, TempDir::Read(package));
    EXPECT_EQ("N", TempDir::Read(dir / L"new.bin"));
  }
}

// INSERT takes no pattern: one that matches files is refused, while one that matches nothing
// succeeds without making a package.
TEST_F(CommandPackageTest, BadInsertsChangeNothing) {
  dir.Write(L"new.bin", "N");
  std::wstring missing = dir / L"none.bin";
  struct Case {
    const char* name;
    std::wstring parameter;
    i32 result;
    u32 code;
  } rows[] = {
      {"a missing file", L"{D}\\none.bin {D}\\q.vfs", -1, kCommandSourceMissing},
      {"a pattern that matches", L"{D}\\*.bin {D}\\q.vfs\\", -1, 0},
      {"a pattern that matches nothing", L"{D}\\*.dat {D}\\q.vfs", 0, 0},
  };
  Manifest before = ManifestOf(dir.path());
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome run = Run(L"INSERT", row.parameter);
    EXPECT_EQ(row.result, run.result);
    // The row's code matters only for a failure; with result 0 the success event is expected.
    EXPECT_EQ(row.result == 0 ? kSuccess : Fail(row.code), run.event);
    EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
  }
  EXPECT_TRUE(Contains(host.LogText(), L"[Download][CCommandInterpreter::VFSInsertFile]Error : File【" + missing +
                                           L"】Inexist"));
  // This command is set but never executed, so Cancel has nothing to take back: it answers 1,
  // creates no q.vfs and leaves new.bin.
  interpreter->SetCommand(L"INSERT", Expand(L"{D}\\new.bin {D}\\q.vfs", dir).c_str());
  EXPECT_EQ(1, interpreter->Cancel());
  EXPECT_EQ(Describe(before), Describe(ManifestOf(dir.path())));
}

// Finalize gives the package file system back; the interpreter takes no package command after it.
TEST_F(CommandPackageTest, FinalizeEndsPackageWork) {
  dir.Write(L"new.bin", "N");
  ASSERT_EQ(kSuccess, Run(L"INSERT", L"{D}\\new.bin {D}\\p.vfs").event);
  // The first insertion moved new.bin away, so it is written again for the attempt after Finalize.
  dir.Write(L"new.bin", "N");
  host.Clear();
  EXPECT_EQ(1, interpreter->Finalize());
  EXPECT_TRUE(Contains(host.LogText(), L"[vfs][Release] FileSysMgr Released"));
  EXPECT_EQ(-1, Run(L"INSERT", L"{D}\\new.bin {D}\\p.vfs\\again").result);
  EXPECT_EQ("N", TempDir::Read(dir / L"new.bin"));
  // The earlier insertion is intact, and the refused one left no folder "again", which would have
  // counted as an entry.
  EXPECT_EQ("entries 1; new.bin=N", Listing(dir / L"p.vfs"));
}

}  // namespace
