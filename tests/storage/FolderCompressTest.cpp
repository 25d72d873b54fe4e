// The folder compressor 179 through DruBase.dll, cross-checked with cabextract and gcab.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "StorageTestUtil.h"
#include "ZipFixtures.h"
#include "support/HostLibrary.h"
#include "support/TempDir.h"
#include "vorel/IFolderCompress.h"

using namespace Vorel;

using storagetest::Exists;
using storagetest::Names;

namespace {

// Each wide character is cut down to one char, so text outside ASCII comes out garbled. That is
// acceptable for failure messages, the one use made of it here, but not for comparing names.
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }


// Joins the two 32-bit halves of the last write time into one count of 100 ns units. A path whose
// attributes cannot be read gives 0.
ULONGLONG WriteTicks(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA d;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return 0;
  return (static_cast<ULONGLONG>(d.ftLastWriteTime.dwHighDateTime) << 32) | d.ftLastWriteTime.dwLowDateTime;
}

// Records what the compressor reports so that a test can check it afterwards. Two members steer
// the run instead: abortAtInfo and onCopy write through the result pointers, which is how a sink
// answers the compressor.
class Sink : public IFolderCompressEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  // An entry joins cabinet path, stored name and size with bars, for example
  // "...\X.zip|X\a.txt|6", so one string comparison checks the three together.
  void OnFilePlaced(const wchar_t* cabinet, const wchar_t* name, i32 size, i32) override {
    placed.push_back(std::wstring(cabinet) + L"|" + name + L"|" + std::to_wstring(size));
  }
  void OnCompressFileStatus(u32, u32, i32*) override { ++fileStatus; }
  void OnCompressFolderStatus(u32, u32, i32*) override { ++folderStatus; }
  void OnCompressCabinetStatus(u32, u32, i32*) override { ++cabinetStatus; }
  void OnGetNextCabinet(const wchar_t*, const wchar_t*, const wchar_t*, u32) override {}
  void OnCabinetInfo(const wchar_t*, const wchar_t*, const wchar_t*, u16, u16, i32* result) override {
    ++cabinetInfo;
    // Zero is the answer that makes ExtractCabinet stop and return 0. Otherwise *result keeps the
    // value the caller put there.
    if (abortAtInfo) *result = 0;
  }
  void OnEnumerate(FDINOTIFICATION*, u16*, i32*) override {}
  void OnPartialFile(const wchar_t*, const wchar_t*, const wchar_t*, i32*) override {}
  void OnCopyFile(const wchar_t* target, u32, INT_PTR*, i32* copy) override {
    // The target is recorded before the hook runs, so a file that the hook skips still counts in
    // copied.
    copied.push_back(target);
    if (onCopy) onCopy(target, copy);
  }
  void OnCloseFileInfo(ExtractedFileInfo* info, u16, FDINOTIFICATION*, i32*, i32*) override {
    closed.push_back(info->path);
  }
  void OnNextCabinet(const wchar_t*, const wchar_t*, const wchar_t*, i32*) override {}

  std::vector<std::wstring> placed, copied, closed;
  int fileStatus = 0, folderStatus = 0, cabinetStatus = 0, cabinetInfo = 0;
  bool abortAtInfo = false;
  // Empty by default, which leaves *copy as the caller set it. A test that sets it can put 0 there
  // to skip the file.
  std::function<void(const wchar_t*, i32*)> onCopy;
};

class FolderCompressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    host_.Clear();
    fc_ = host_.Create<IFolderCompress>(179);
    ASSERT_NE(nullptr, fc_);
    // The compressor is handed the address of a fixture member. TearDown releases fc_ before the
    // fixture's members are destroyed, so the sink outlives its use.
    fc_->AddEventSink(&sink_, 1);
  }
  // Runs even when an ASSERT in SetUp has failed, hence the null check. The release has to come
  // before the unload query, which expects 1 once no object is left; an instance leaked by a test
  // would show up here.
  void TearDown() override {
    if (fc_) fc_->Release(0);
    EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
  }
  // out\X with files, a subfolder and a dot folder that is passed over.
  std::wstring MakeTree() {
    out_.Write(L"X\\a.txt", "alpha\n");
    std::string big;
    // The lines add up to 208,890 bytes: 20000 times 6 fixed characters plus 88,890 digits. That
    // is far more than the 32 KB of input one cabinet data block can hold, so this file spans
    // several blocks.
    for (int i = 0; i < 20000; ++i) big += "line " + std::to_string(i) + "\n";
    out_.Write(L"X\\sub\\deeper\\b.txt", big);
    out_.Write(L"X\\empty.txt", "");
    out_.Write(L"X\\ro.txt", "read only\n");
    out_.Write(L"X\\.hidden\\c.txt", "not packed\n");
    // The attribute is set after the content is written, because a read-only file cannot be opened
    // for writing.
    SetFileAttributesW((out_ / L"X\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
    return out_ / L"X";
  }
  HostLibrary host_;
  IFolderCompress* fc_ = nullptr;
  Sink sink_;
  TempDir out_;
};

}  // namespace

TEST_F(FolderCompressTest, PacksAFolderBesideItselfForCabextract) {
  std::wstring folder = MakeTree();
  // The trailing backslash must not end up in the cabinet name: with a null cabinet path, "...\X\"
  // has to give "...\X.zip" next to the folder.
  ASSERT_EQ(1, fc_->CompressFolder((folder + L"\\").c_str(), nullptr));
  ASSERT_TRUE(Exists(folder + L".zip"));
  // Stored names start with the packed folder's own name, and sizes are unpacked bytes: "alpha\n"
  // is 6 and "read only\n" is 10. The large b.txt is covered by the total of 4 below.
  std::vector<std::wstring> want = {folder + L".zip|X\\a.txt|6", folder + L".zip|X\\empty.txt|0",
                                    folder + L".zip|X\\ro.txt|10"};
  for (const std::wstring& w : want)
    EXPECT_NE(sink_.placed.end(), std::find(sink_.placed.begin(), sink_.placed.end(), w)) << Narrow(w);
  EXPECT_EQ(4u, sink_.placed.size());
  EXPECT_GT(sink_.fileStatus, 0);
  // The commands are chained with &&, so exit code 0 means that the listing, the unpacking, the
  // three comparisons and the check for the absent dot folder succeeded.
  ShellRun list = RunLinuxShell(out_, "cabextract -l X.zip && mkdir -p ce && cabextract -q -d ce X.zip && "
                                      "cmp ce/X/a.txt X/a.txt && cmp ce/X/sub/deeper/b.txt X/sub/deeper/b.txt && "
                                      "cmp ce/X/ro.txt X/ro.txt && test ! -e ce/X/.hidden");
  ASSERT_TRUE(list.finished) << "cabextract did not finish (package cabextract)";
  EXPECT_EQ(0, list.exitCode) << list.output;
  EXPECT_NE(std::string::npos, list.output.find("X/sub/deeper/b.txt")) << list.output;
}

TEST_F(FolderCompressTest, UnpacksBesideTheCabinetWithTimesAndAttributes) {
  std::wstring folder = MakeTree();
  ASSERT_EQ(1, fc_->CompressFolder(folder.c_str(), (out_ / L"pack.zip").c_str()));
  // With a null target the files go into a folder named after the cabinet without its extension:
  // pack.zip unpacks to pack, and the stored names add X below it.
  ASSERT_EQ(1, fc_->ExtractCabinet((out_ / L"pack.zip").c_str(), nullptr));
  std::wstring dest = out_ / L"pack\\X";
  EXPECT_EQ("alpha\n", TempDir::Read(dest + L"\\a.txt"));
  EXPECT_EQ(TempDir::Read(folder + L"\\sub\\deeper\\b.txt"), TempDir::Read(dest + L"\\sub\\deeper\\b.txt"));
  EXPECT_TRUE(Exists(dest + L"\\empty.txt"));
  EXPECT_FALSE(Exists(dest + L"\\.hidden"));
  EXPECT_TRUE(GetFileAttributesW((dest + L"\\ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  ULONGLONG source = WriteTicks(folder + L"\\a.txt"), copy = WriteTicks(dest + L"\\a.txt");
  // 20,000,000 units of 100 ns are 2 s. The smaller value is subtracted from the larger because
  // the type is unsigned and a negative difference would wrap to a huge number.
  EXPECT_LE(source > copy ? source - copy : copy - source, 20000000ULL);  // DOS times have 2 s steps
  EXPECT_EQ(1, sink_.cabinetInfo);
  // Checked before the second unpacking, since the sink is never cleared and would go on adding
  // entries.
  EXPECT_EQ(4u, sink_.closed.size());
  // Unpacking again replaces the read-only file, which keeps the cabinet's attributes.
  ASSERT_EQ(1, fc_->ExtractCabinet((out_ / L"pack.zip").c_str(), nullptr));
  EXPECT_EQ("read only\n", TempDir::Read(dest + L"\\ro.txt"));
  EXPECT_TRUE(GetFileAttributesW((dest + L"\\ro.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"-- Information on cabinet file  '"));
}

TEST_F(FolderCompressTest, ReadsACabinetWrittenByGcab) {
  ZipFixtures cabs("basic", "make_cabs.py");
  ASSERT_TRUE(cabs.ok()) << Narrow(cabs.error());
  ASSERT_TRUE(Exists(cabs[L"gcab.cab"])) << "gcab.cab needs the gcab program (package gcab)";
  std::wstring dest = out_ / L"g";
  ASSERT_EQ(1, fc_->ExtractCabinet(cabs[L"gcab.cab"].c_str(), dest.c_str()));
  EXPECT_EQ(TempDir::Read(cabs[L"gsrc\\top\\one.txt"]), TempDir::Read(dest + L"\\top\\one.txt"));
  EXPECT_EQ(TempDir::Read(cabs[L"gsrc\\top\\inner\\two.bin"]), TempDir::Read(dest + L"\\top\\inner\\two.bin"));
  // The fixed size is needed because the comparison above would also hold if both reads came back
  // empty.
  EXPECT_EQ(70000u, TempDir::Read(dest + L"\\top\\inner\\two.bin").size());
}

TEST_F(FolderCompressTest, HostileNamesAreNotUnpacked) {
  ZipFixtures cabs("basic", "make_cabs.py");
  ASSERT_TRUE(cabs.ok()) << Narrow(cabs.error());
  // The target is nested one level down so that a name climbing out of "in" would appear in "h",
  // whose listing is checked too.
  std::wstring dest = out_ / L"h\\in";
  // Refused names do not fail the call: it still returns 1 and unpacks the one acceptable file.
  // The sink gets a copy event for that file alone.
  ASSERT_EQ(1, fc_->ExtractCabinet(cabs[L"hostile.cab"].c_str(), dest.c_str()));
  EXPECT_EQ("content of ok\\fine.txt", TempDir::Read(dest + L"\\ok\\fine.txt"));
  EXPECT_EQ(std::vector<std::wstring>{L"ok"}, Names(dest));
  EXPECT_EQ(std::vector<std::wstring>{L"in"}, Names(out_ / L"h"));
  EXPECT_FALSE(Exists(L"C:\\abs-evil.txt"));
  EXPECT_FALSE(Exists(L"\\rooted-evil.txt"));
  EXPECT_EQ(1u, sink_.copied.size());
}

TEST_F(FolderCompressTest, SinkCanSkipAFileAndAnotherInstanceDoesNotDisturb) {
  std::wstring folder = MakeTree();
  ASSERT_EQ(1, fc_->CompressFolder(folder.c_str(), (out_ / L"s.cab").c_str()));
  // Set after the packing, so it acts during the unpacking below. It skips one file and also
  // creates and releases a second compressor in the middle of the first one's work.
  sink_.onCopy = [&](const wchar_t* target, i32* copy) {
    std::wstring t = target;
    // The size test comes first because size() - 5 would wrap around for a shorter path.
    if (t.size() >= 5 && t.compare(t.size() - 5, 5, L"a.txt") == 0) *copy = 0;  // handle stays 0: skipped
    IFolderCompress* other = host_.Create<IFolderCompress>(179);
    if (other) other->Release(0);
  };
  ASSERT_EQ(1, fc_->ExtractCabinet((out_ / L"s.cab").c_str(), (out_ / L"s-out\\").c_str()));
  EXPECT_FALSE(Exists(out_ / L"s-out\\X\\a.txt"));
  EXPECT_EQ("read only\n", TempDir::Read(out_ / L"s-out\\X\\ro.txt"));
  EXPECT_TRUE(Exists(out_ / L"s-out\\X\\sub\\deeper\\b.txt"));
}

TEST_F(FolderCompressTest, BadInputFailsWithItsLogLine) {
  std::wstring text = out_.Write(L"plain.txt", "not a cabinet at all, just some words\n");
  EXPECT_EQ(0, fc_->ExtractCabinet(text.c_str(), nullptr));
  // The log is not cleared between the steps of this test, so the searches include the path or a
  // text particular to the failure.
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"Extract() failed: '" + text + L"' is not a cabinet"));
  std::wstring missing = out_ / L"missing.cab";
  EXPECT_EQ(0, fc_->ExtractCabinet(missing.c_str(), nullptr));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"Extract() Unable to open '" + missing + L"' for input"));
  std::wstring noFolder = out_ / L"nothing";
  EXPECT_EQ(0, fc_->CompressFolder(noFolder.c_str(), nullptr));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"Setup() AddFolder " + noFolder + L" Failed!Quit!!"));
  EXPECT_FALSE(Exists(noFolder + L".zip"));
  std::wstring tree = MakeTree();
  // The folder no\such does not exist, yet the failure is logged at the flush rather than when the
  // folder is added.
  EXPECT_EQ(0, fc_->CompressFolder(tree.c_str(), (out_ / L"no\\such\\x.cab").c_str()));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"FCIFlushCabinet() failed: code "));
  EXPECT_EQ(0, fc_->CompressFolder(nullptr, nullptr));
  EXPECT_EQ(0, fc_->ExtractCabinet(nullptr, nullptr));
  // A sink that stops at the cabinet information stops the unpacking.
  ASSERT_EQ(1, fc_->CompressFolder(tree.c_str(), (out_ / L"stop.cab").c_str()));
  // Set after stop.cab is packed. The flag stays on, so any later ExtractCabinet in this test
  // would be stopped as well.
  sink_.abortAtInfo = true;
  EXPECT_EQ(0, fc_->ExtractCabinet((out_ / L"stop.cab").c_str(), (out_ / L"stopped").c_str()));
  EXPECT_FALSE(Exists(out_ / L"stopped\\X\\a.txt"));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"Extract() failed: code "));
}

// The walk goes on past a file that cannot be added; the cabinet library then refuses the
// flush, so the packing is not reported as done.
TEST_F(FolderCompressTest, AFileThatCannotBeReadIsLoggedAndFailsThePacking) {
  std::wstring folder = MakeTree();
  // Share mode 0 makes other attempts to open a.txt fail until the handle is closed, so the
  // packing has to run between these two calls.
  HANDLE lock = CreateFileW((folder + L"\\a.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  i32 r = fc_->CompressFolder(folder.c_str(), (out_ / L"locked.cab").c_str());
  CloseHandle(lock);
  EXPECT_EQ(0, r);
  std::wstring log = host_.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"AddFolder() FCIAddFile " + folder + L"\\a.txt failed")) << Narrow(log);
  EXPECT_NE(std::wstring::npos, log.find(L"FCIFlushCabinet() failed: code ")) << Narrow(log);
}

TEST_F(FolderCompressTest, FolderWithOnlyADotFolderGivesACabinetWithoutFiles) {
  out_.Write(L"D\\.git\\config", "x");
  std::wstring cab = out_ / L"dot.cab";
  // Having nothing to pack is not an error: the call returns 1 and writes a cabinet, but no file
  // is reported as placed.
  ASSERT_EQ(1, fc_->CompressFolder((out_ / L"D").c_str(), cab.c_str()));
  EXPECT_TRUE(sink_.placed.empty());
  ShellRun list = RunLinuxShell(out_, "cabextract -l dot.cab");
  ASSERT_TRUE(list.finished);
  EXPECT_EQ(std::string::npos, list.output.find("config")) << list.output;
}

TEST_F(FolderCompressTest, CabinetPathWithoutFolderIsRelativeToTheCurrentDirectory) {
  std::wstring folder = MakeTree();
  wchar_t before[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, before);
  SetCurrentDirectoryW(out_.path().c_str());
  i32 r = fc_->CompressFolder(folder.c_str(), L"here.cab");
  // The current directory belongs to the whole process, so it is restored before the first ASSERT.
  // An early return would otherwise leave later tests inside the temporary folder, which Windows
  // cannot remove while it is current.
  SetCurrentDirectoryW(before);
  ASSERT_EQ(1, r);
  EXPECT_TRUE(Exists(out_ / L"here.cab"));
  ASSERT_FALSE(sink_.placed.empty());
  // Position 0 means that nothing precedes the backslash: the sink is told "\here.cab" although
  // the file is created in the current directory.
  EXPECT_EQ(0u, sink_.placed[0].find(L"\\here.cab|"));
}
