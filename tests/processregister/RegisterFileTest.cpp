// The process-register file: its layout as an outside XML reader sees it, files other programs
// wrote, damaged and missing files, folders, and what reaches the disk when.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "RegisterTestSupport.h"
#include "support/LinuxProcess.h"
#include "vorel/IPRStorage.h"

using namespace Vorel;

namespace {

class RegisterFile : public RegisterTest {
 protected:
  // Opens app/main or makes it. The first such call loads the register file, so a test that
  // prepares a file must write it before calling this. It returns 0 on failure without failing the
  // test, which some tests expect.
  u32 Main() { return Key(kPRKeyRoot, L"app/main", kPRStoreNormal); }
  // Describes the file through a script's XML reader instead of the register's own, so a mistake
  // made alike in writing and reading still shows.
  std::string Layout() {
    ShellRun run = RunRegisterScript(dir, "layout '" + UnixFile() + "'");
    EXPECT_EQ(0, run.exitCode) << run.output;
    return run.output;
  }
};

TEST_F(RegisterFile, AFreshFileHoldsTheDeclarationAndAnEmptyTopElement) {
  // The storage is opened directly, because making a key through the register would already add
  // elements below the top one.
  IPRStorage* storage = host.Create<IPRStorage>(1139);
  ASSERT_NE(nullptr, storage);
  ASSERT_TRUE(storage->Open(file.c_str()));
  storage->Release(0);
  EXPECT_EQ("declaration\nprocessregister attributes=0\n", Layout());
}

TEST_F(RegisterFile, KeysNestAndValuesCarryTypeAndSize) {
  u32 main = Main();
  ASSERT_TRUE(SetBytes(main, L"bytes", std::string("\x01\xAB\xFF", 3)));
  ASSERT_TRUE(SetNumber(main, L"number", 4294967295u));
  ASSERT_TRUE(SetText(main, L"text", L"hello"));
  ASSERT_NE(0u, Key(kPRKeyRoot, L"app/other", kPRStoreNormal));
  ASSERT_TRUE(pr->Flush());
  // Bytes are written as upper-case hex and numbers in decimal. The size of hello is 12: five
  // characters and a terminator at two bytes each.
  EXPECT_EQ(
      "declaration\nprocessregister attributes=0\n/root\n/root/app\n/root/app/main\n"
      "/root/app/main/bytes type=3 size=3 text=01ABFF\n/root/app/main/number type=2 size=4 text=4294967295\n"
      "/root/app/main/text type=1 size=12 text=hello\n/root/app/other\n",
      Layout());
  // So far app was in the file only as the parent of main and other. Opening it gives it a handle
  // of its own, through which the whole branch can be deleted.
  u32 app = Key(kPRKeyRoot, L"app", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(app, L"own", 1));
  ASSERT_TRUE(pr->DeleteKey(app));
  ASSERT_TRUE(pr->Flush());
  EXPECT_EQ("declaration\nprocessregister attributes=0\n/root\n", Layout()) << "the key went with all below it";
}

TEST_F(RegisterFile, AFileAnotherProgramWroteReadsBack) {
  ShellRun run = RunRegisterScript(dir, "write '" + UnixFile() + "'");
  ASSERT_EQ(0, run.exitCode) << run.output;
  u32 py = Key(kPRKeyRoot, L"py", kPRStoreNormal);
  ASSERT_NE(0u, py);
  EXPECT_EQ(std::string("\x01\xAB\xFF", 3), Bytes(py, L"bytes"));
  EXPECT_EQ(4294967295u, Number(py, L"number"));
  EXPECT_EQ(L"hello", Text(py, L"text"));
}

TEST_F(RegisterFile, DamagedValuesReadAsFailuresWithinTheCallersBuffer) {
  dir.Write(L"pr.xml",
            "<?xml version=\"1.0\"?><processregister><root><k>"
            "<lower type=\"3\" size=\"3\">01abff</lower>"
            "<prefixed type=\"3\" size=\"3\">0x01ABFF</prefixed>"
            "<badhex type=\"3\" size=\"3\">01ZZFF</badhex>"
            "<toolong type=\"3\" size=\"2\">01ABFF00</toolong>"
            "<huge type=\"3\" size=\"4294967295\">00</huge>"
            "<hugetext type=\"1\" size=\"4294967295\">x</hugetext>"
            "<notype size=\"4\">5</notype>"
            "<negative type=\"2\" size=\"-1\">12</negative>"
            "</k></root></processregister>");
  u32 k = Key(kPRKeyRoot, L"k", kPRStoreNormal);
  ASSERT_NE(0u, k);
  // ok is the expected result and bytes the expected start of the buffer. A leading 0x and
  // lower-case digits are accepted. toolong has 4 bytes of hex for a size of 2, huge claims
  // 4294967295 bytes but has one, and both fail. negative is the number 12, which begins with the
  // bytes 0C 00.
  struct Row {
    const wchar_t* name;
    bool ok;
    std::string bytes;
  } rows[] = {
      {L"lower", true, std::string("\x01\xAB\xFF", 3)},
      {L"prefixed", true, std::string("\x01\xAB\xFF", 3)},
      {L"badhex", false, ""},
      {L"toolong", false, ""},
      {L"huge", false, ""},
      {L"hugetext", false, ""},
      {L"notype", false, ""},
      {L"negative", true, std::string("\x0C\x00", 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(row.name)));
    char out[3] = {'#', '#', '#'};
    // size tells the register that it may write 3 bytes, however large the size in the file is. It
    // is set again for each row because the query can change it.
    u32 type = 0, size = 3;
    EXPECT_EQ(row.ok ? 1 : 0, pr->QueryValue(k, row.name, &type, out, &size));
    if (row.ok) {
      EXPECT_EQ(row.bytes, std::string(out, row.bytes.size()));
    }
  }
}

TEST_F(RegisterFile, AFileThatDoesNotLoadIsKeptAsideAndANewOneMade) {
  // The third row is well-formed XML, so being readable is not enough: the top element has to be
  // the register's own.
  struct Row {
    const char* name;
    std::string content;
  } rows[] = {
      {"truncated", "<?xml version=\"1.0\"?><processregister><root><a type=\"2\" size=\"4\">1</a></ro"},
      {"not XML", "this is no register"},
      {"no top element", "<?xml version=\"1.0\"?><register><root/></register>"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dir.Write(L"pr.xml", row.content);
    u32 key = Key(kPRKeyRoot, L"fresh", kPRStoreNormal);
    ASSERT_NE(0u, key);
    ASSERT_TRUE(SetNumber(key, L"v", 1));
    ASSERT_TRUE(pr->Flush());
    // The first copy is pr.xml.bad, the next pr.xml.bad1, then pr.xml.bad2. Earlier copies stay in
    // the folder, so a new one takes the next name and overwrites none.
    std::wstring aside = file + L".bad" + (n == 0 ? L"" : std::to_wstring(n));
    EXPECT_EQ(row.content, TempDir::Read(aside)) << "kept as it was";
    ++n;
    Restart();
    key = Key(kPRKeyRoot, L"fresh", kPRStoreNormal);
    EXPECT_EQ(1u, Number(key, L"v"));
    // This second restart lets go of the register before the next row writes its damaged content
    // over the file.
    Restart();
  }
}

TEST_F(RegisterFile, AnEmptyFileCountsAsNew) {
  dir.Write(L"pr.xml", "");
  u32 key = Main();
  ASSERT_NE(0u, key);
  ASSERT_TRUE(SetNumber(key, L"v", 1));
  ASSERT_TRUE(pr->Flush());
  // Zero bytes are not XML either, but there is no content to keep, so no copy is set aside.
  EXPECT_FALSE(FileExists(file + L".bad"));
  EXPECT_NE(std::string::npos, Layout().find("/root/app/main/v type=2"));
}

TEST_F(RegisterFile, AFileHeldByAnotherProcessIsNeitherReadNorReplaced) {
  u32 key = Main();
  ASSERT_TRUE(SetNumber(key, L"v", 1));
  ASSERT_TRUE(pr->Flush());
  std::string before = FileText();
  Restart();
  // Share mode 0 refuses all further opens of the file, even from this same process, so the handle
  // acts like one held elsewhere.
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  u32 out = 5, how = 0;
  pr->SetStorageFile(file.c_str());
  // A file that cannot be opened is treated differently from one that cannot be read as XML: it is
  // not set aside. The failure is not final either, since the same register opens the key once the
  // handle is closed.
  EXPECT_FALSE(pr->CreateKey(kPRKeyRoot, L"app/main", kPRStoreNormal, 0, &out, &how, 0));
  CloseHandle(held);
  EXPECT_FALSE(FileExists(file + L".bad"));
  EXPECT_EQ(before, FileText());
  key = Main();
  ASSERT_NE(0u, key) << "read once it is free again";
  EXPECT_EQ(1u, Number(key, L"v"));
}

// A reader that holds the new file (an indexer, a scanner) refuses the first save's rename.
TEST_F(RegisterFile, AnEmptyFileWhoseFirstSaveWasRefusedIsMadeLater) {
  dir.Write(L"pr.xml", "");
  // With these share flags the register can still open and read the file, so the attempt gets as
  // far as the save, unlike with a handle that shares nothing.
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  // The key is refused when the first save fails, so a caller does not get a handle to a register
  // that has no usable file.
  EXPECT_EQ(0u, Main());
  CloseHandle(held);
  u32 key = Main();
  ASSERT_NE(0u, key) << "made once the file is free";
  ASSERT_TRUE(SetNumber(key, L"v", 1));
  ASSERT_TRUE(pr->Flush());
  Restart();
  EXPECT_EQ(1u, Number(Main(), L"v"));
}

TEST_F(RegisterFile, AReadOnlyFileIsMadeWritable) {
  u32 key = Main();
  ASSERT_TRUE(SetNumber(key, L"v", 1));
  ASSERT_TRUE(pr->Flush());
  Restart();
  // The attribute is set while no key is open, so the new register meets it on its first load.
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  key = Main();
  EXPECT_EQ(1u, Number(key, L"v"));
  ASSERT_TRUE(SetNumber(key, L"v", 2));
  // The flush has to get past the attribute, since it writes to a file that was read-only when it
  // was loaded.
  EXPECT_TRUE(pr->Flush());
}

TEST_F(RegisterFile, OneMissingFolderIsMadeTwoAreNot) {
  // Only the last folder of a path is made. one lies directly in the test's folder, whereas three
  // would need two to be made first.
  file = dir / L"one\\pr.xml";
  EXPECT_NE(0u, Main());
  EXPECT_TRUE(FileExists(file));
  Restart();
  file = dir / L"two\\three\\pr.xml";
  EXPECT_EQ(0u, Main());
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"Error : 目录 " + file + L" 创建失败!")) << host.LogText();
}

TEST_F(RegisterFile, ARelativePathIsTakenFromTheHostFolder) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // This file lies beside the test program, outside the test's own folder. The process id keeps
  // its name apart from other runs, and the test has to delete it itself.
  std::wstring name = L"pr-" + std::to_wstring(GetCurrentProcessId()) + L".xml";
  std::wstring expected = std::wstring(exe).substr(0, std::wstring(exe).find_last_of(L'\\')) + L"\\" + name;
  DeleteFileW(expected.c_str());
  file = name;
  EXPECT_NE(0u, Main());
  EXPECT_TRUE(FileExists(expected));
  // The restart comes first so that the old register is finished with the file before it is
  // deleted.
  Restart();
  DeleteFileW(expected.c_str());
}

TEST_F(RegisterFile, ARelativePathTooLongWithTheHostFolderIsRefusedNotCut) {
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe, n);
  folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
  // With a folder of 50 characters, backslash included, the name has 213 and with .xml 217. That
  // fits by itself, but folder and name together make 267.
  std::wstring name(259 - folder.size() + 4, L'p');  // fits alone, not with the folder
  file = name + L".xml";
  EXPECT_EQ(0u, Main());
  // This is the path that cutting at 259 characters would give, in the same example the folder and
  // 209 letters, so a file there would mean the path had been shortened.
  EXPECT_FALSE(FileExists(folder + name.substr(0, 259 - folder.size())));
}

TEST_F(RegisterFile, UnflushedEditsSurviveLoadsOfOtherKeys) {
  u32 main = Main();
  u32 other = Key(kPRKeyRoot, L"app/other", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(main, L"a", 1));
  // Another program saves meanwhile; this process's edits are not dropped for its file.
  ShellRun run = RunRegisterScript(dir, "write '" + UnixFile() + "'");
  ASSERT_EQ(0, run.exitCode) << run.output;
  // This edit comes after the file has changed on disk while a is still waiting. Reading the file
  // anew at this point would lose a.
  ASSERT_TRUE(SetNumber(other, L"b", 2));
  EXPECT_EQ(1u, Number(main, L"a"));
  ASSERT_TRUE(pr->Flush());
  Restart();
  EXPECT_EQ(1u, Number(Main(), L"a"));
  EXPECT_EQ(2u, Number(Key(kPRKeyRoot, L"app/other", kPRStoreNormal), L"b"));
}

TEST_F(RegisterFile, AnotherProgramsSaveIsReadWhenNoEditWaits) {
  u32 main = Main();
  // The key is opened before the script writes it, so its text can appear only if the register
  // notices the changed file.
  u32 other = Key(kPRKeyRoot, L"py", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(main, L"a", 1));
  ASSERT_TRUE(pr->Flush());
  ShellRun run = RunRegisterScript(dir, "write '" + UnixFile() + "'");
  ASSERT_EQ(0, run.exitCode) << run.output;
  // The flush above left no edit waiting, which is what allows the changed file to replace the
  // values held in memory.
  EXPECT_EQ(L"hello", Text(other, L"text")) << "the register file changed and is read again";
  EXPECT_EQ(~0u, Number(main, L"a")) << "the other program's save replaced this one's";
}

TEST_F(RegisterFile, UnflushedValuesReachTheFileWhenTheLibraryEnds) {
  u32 main = Main();
  ASSERT_TRUE(SetText(main, L"late", L"written at the end"));
  // Setting a value changes only memory; checking the file first shows that the later write comes
  // from the release.
  EXPECT_EQ(std::string::npos, FileText().find("written at the end"));
  host.ReleaseSingletons();
  EXPECT_NE(std::string::npos, FileText().find("written at the end"));
  pr = host.Create<IProcessRegister>(991);
}

// A small tmpfs mounted inside the test's folder, unmounted however the test ends.
class SmallDisk {
 public:
  explicit SmallDisk(const TempDir& dir) : dir_(dir), mount_(UnixPath(dir.path()) + "/small") {
    // The && makes the exit code 0 only if both the folder and the mount worked, so mounted_ stays
    // false after either failure and the destructor unmounts nothing.
    ShellRun up = RunLinuxShell(dir_, "mkdir -p '" + mount_ + "' && mount -t tmpfs -o size=64k tmpfs '" + mount_ + "'");
    mounted_ = up.exitCode == 0;
    error_ = up.output;
  }
  ~SmallDisk() {
    if (mounted_) RunLinuxShell(dir_, "umount '" + mount_ + "'");
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  // Held by reference, so the folder must outlive this object; in the test it belongs to the
  // fixture, which outlives the local disk.
  const TempDir& dir_;
  std::string mount_, error_;
  bool mounted_ = false;
};

TEST_F(RegisterFile, AFullDiskFailsTheFlushAndKeepsTheOldFile) {
  SmallDisk disk(dir);
  ASSERT_TRUE(disk.mounted()) << "a small tmpfs is needed (mount, as root): " << disk.error();
  file = dir / L"small\\pr.xml";
  u32 main = Main();
  ASSERT_TRUE(SetText(main, L"first", L"kept"));
  ASSERT_TRUE(pr->Flush());
  std::string before = FileText();
  // Four such texts make 80000 characters, more than the 65536 bytes of the disk even at one byte
  // each.
  std::wstring big(20000, L'x');
  for (int i = 0; i < 4; ++i) SetText(main, (L"big" + std::to_wstring(i)).c_str(), big);
  EXPECT_FALSE(pr->Flush());
  EXPECT_EQ(before, FileText());
  // The failed flush leaves the register usable: values can still be read from it afterwards.
  EXPECT_EQ(L"kept", Text(main, L"first"));
  // The register has to end inside the test, while the small disk is still mounted; disk is a
  // local and unmounts when the test returns.
  host.ReleaseSingletons();
  EXPECT_EQ(before, FileText()) << "the save at the end fails the same way";
  pr = host.Create<IProcessRegister>(991);
}

}  // namespace
