// The zip utility 67 and the unzip thread 355 through DruBase.dll, as a host uses them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "StorageTestUtil.h"
#include "ZipFixtures.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/TempDir.h"
#include "vorel/IZipUtility.h"

using namespace Vorel;

using storagetest::Exists;
using storagetest::Names;

namespace {

// These tests create the unpacking components from the host library by number and check what they
// return and what they leave on disk. Component 67 does its work inside the call, so its result is
// tested at once. Component 355 only reports that the work was taken on, and the outcome arrives
// at a Sink while the test pumps messages. The archives come from a fixture set built once for the
// suite, while each test gets its own host and output folder. An object must be released before
// the check that the library can unload, and before its sink goes out of scope.
std::vector<std::wstring> Sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Records each event as one string, the outcome word followed by the archive path, so a test
// compares a whole event with one equality. There is no lock: the vectors are read by the pumping
// test thread, which relies on events arriving on that same thread. Entry n of threads belongs to
// entry n of events, since Note pushes to both.
class Sink : public IZipUtilityThreadEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnDecompressSuccess(const wchar_t* zip) override { Note(L"success ", zip); }
  void OnDecompressFail(const wchar_t* zip) override { Note(L"fail ", zip); }
  void Note(const wchar_t* what, const wchar_t* zip) {
    events.push_back(what + std::wstring(zip));
    threads.push_back(GetCurrentThreadId());
  }
  std::vector<std::wstring> events;
  std::vector<DWORD> threads;
};

// The archives are shared by the whole suite because they are built once and looked up by name
// through Fixture. The host and output folder are ordinary members, so gtest makes new ones for
// each test and files from one test can't satisfy another.
class ZipUtilityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixtures_ = new ZipFixtures(); }
  static void TearDownTestSuite() {
    delete fixtures_;
    fixtures_ = nullptr;
  }
  void SetUp() override {
    // The error text is wide, so it is narrowed character by character for the gtest message. A
    // failed assertion here keeps the test body from running without its archives.
    ASSERT_TRUE(fixtures_->ok()) << std::string(fixtures_->error().begin(), fixtures_->error().end());
    ASSERT_TRUE(host_.Load());
    host_.Clear();
  }
  std::wstring Fixture(const wchar_t* name) { return (*fixtures_)[name]; }
  static ZipFixtures* fixtures_;
  HostLibrary host_;
  TempDir out_;
};
ZipFixtures* ZipUtilityTest::fixtures_ = nullptr;

}  // namespace

TEST_F(ZipUtilityTest, UnpacksAnArchiveIntoAFolder) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  ASSERT_NE(nullptr, zip);
  EXPECT_EQ(67u, zip->GetComponentID());
  std::wstring dest = out_ / L"dest";
  // The result is 1 for a full success and 0 otherwise. The destination has no trailing backslash
  // here and has one in the repeat below, and both forms must reach the same folder.
  EXPECT_EQ(1, zip->UnzipFile(Fixture(L"plain.zip").c_str(), dest.c_str(), 0));
  EXPECT_EQ("stored bytes\n", TempDir::Read(dest + L"\\stored.txt"));
  EXPECT_EQ(28000u, TempDir::Read(dest + L"\\dir\\deflated.txt").size());
  EXPECT_EQ(1048576u, TempDir::Read(dest + L"\\big.bin").size());
  EXPECT_TRUE(GetFileAttributesW((dest + L"\\unixdir").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(0u, TempDir::Read(dest + L"\\empty.txt").size());
  // Again over the first run's files, read-only ones included.
  EXPECT_EQ(1, zip->UnzipFile(Fixture(L"plain.zip").c_str(), (dest + L"\\").c_str(), 0));
  zip->Release(0);
  // The library may be unloaded only once its objects are gone, so this has to follow the Release.
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
}

TEST_F(ZipUtilityTest, UnpacksArchivesBehindCommentsOfAnyLength) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  // A zip end record is 22 bytes plus a comment whose length is a 16-bit field, so 65535 is the
  // longest comment possible. With 65513 the record and comment come to 65535 bytes together; with
  // 65535 they come to 65557, and a backward search for the record must reach that far.
  for (const wchar_t* name : {L"comment0.zip", L"comment65513.zip", L"comment65535.zip"}) {
    SCOPED_TRACE(std::string(name, name + wcslen(name)));
    std::wstring dest = out_ / name;
    EXPECT_EQ(3, zip->GetItemCount(Fixture(name).c_str()));
    EXPECT_EQ(1, zip->UnzipFile(Fixture(name).c_str(), dest.c_str(), 0));
    EXPECT_EQ("first item\n", TempDir::Read(dest + L"\\one.txt"));
    EXPECT_EQ("second item\n", TempDir::Read(dest + L"\\two\\two.txt"));
    EXPECT_EQ(1100u, TempDir::Read(dest + L"\\three.txt").size());
  }
  zip->Release(0);
}

TEST_F(ZipUtilityTest, FolderItemsAndFlattening) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  std::wstring only = out_ / L"only";
  EXPECT_EQ(1, zip->UnzipFile(Fixture(L"onlydir.zip").c_str(), only.c_str(), 0));
  EXPECT_TRUE(GetFileAttributesW((only + L"\\data").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
  std::wstring flat = out_ / L"flat";
  // The last argument 1 drops the folder part of item names, so items from different folders can
  // meet at one target. Unpacked with 0, the same archive keeps its folders, as the b\y.txt check
  // in SecondUnpackingWaitsForTheFirst shows.
  EXPECT_EQ(1, zip->UnzipFile(Fixture(L"flat.zip").c_str(), (flat + L"\\").c_str(), 1));
  EXPECT_EQ("second\n", TempDir::Read(flat + L"\\x.txt"));  // the later item replaces the first
  EXPECT_EQ("why\n", TempDir::Read(flat + L"\\y.txt"));
  // Two entries in total also show that flattening created no folders.
  EXPECT_EQ(2u, Names(flat).size());
  zip->Release(0);
}

// Targets just short of 260 characters, where the file written beside them is longer.
TEST_F(ZipUtilityTest, TargetsNearTheLongestPathStillUnpack) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  const size_t kFolderChars = 250;
  std::wstring dest = out_ / std::wstring(120, L'd');
  // Pads the folder path to exactly 250 characters whatever the temp path's length. If dest is 161
  // long, 88 letters are added: 161 + 1 + 88 = 250, and \x.txt then makes 256. The first part must
  // be shorter than 250, because the subtraction is unsigned.
  dest += L"\\" + std::wstring(kFolderChars - dest.size() - 1, L'e');
  ASSERT_EQ(kFolderChars, dest.size());
  for (int run = 0; run < 2; ++run) {  // the second run replaces what the first one wrote
    EXPECT_EQ(1, zip->UnzipFile(Fixture(L"flat.zip").c_str(), dest.c_str(), 1));
    EXPECT_EQ("second\n", TempDir::Read(dest + L"\\x.txt"));
    EXPECT_EQ("why\n", TempDir::Read(dest + L"\\y.txt"));
    // The exact listing also proves that no helper file stays behind in the folder.
    EXPECT_EQ((std::vector<std::wstring>{L"x.txt", L"y.txt"}), Sorted(Names(dest)));
  }
  zip->Release(0);
}

TEST_F(ZipUtilityTest, LargeArchivesKeepTheOrderOfItemsWithOneTarget) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  std::wstring dest = out_ / L"wide";
  ASSERT_EQ(1, zip->UnzipFile(Fixture(L"wide.zip").c_str(), dest.c_str(), 0));
  for (int i = 0; i < 300; ++i) {
    wchar_t name[64];
    swprintf(name, 64, L"\\w\\%02d\\f%03d.txt", i % 30, i);
    std::string line = "item " + std::to_string(i) + "\n", want;
    for (int k = 0; k <= i; ++k) want += line;
    ASSERT_EQ(want, TempDir::Read(dest + name)) << i;
  }
  EXPECT_EQ("copy 4\n", TempDir::Read(dest + L"\\dup.txt"));  // names differing in case are one file
  zip->Release(0);
}

TEST_F(ZipUtilityTest, AFewLargeItemsKeepTheOrderOfItemsWithOneTarget) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  std::wstring dest = out_ / L"big";
  ASSERT_EQ(1, zip->UnzipFile(Fixture(L"big.zip").c_str(), dest.c_str(), 0));
  const std::pair<const wchar_t*, char> items[] = {
      {L"\\big\\f1.bin", 'B'}, {L"\\big\\f2.bin", 'C'}, {L"\\big\\f3.bin", 'D'}, {L"\\big\\f4.bin", 'E'}, {L"\\big\\same.bin", 'F'}};
  // Each file is 5 << 20 = 5242880 copies of one letter. Comparing inside EXPECT_TRUE keeps a
  // mismatch from printing megabytes; the letter alone names the item.
  for (const auto& item : items)
    EXPECT_TRUE(TempDir::Read(dest + item.first) == std::string(5 << 20, item.second)) << item.second;
  zip->Release(0);
}

TEST_F(ZipUtilityTest, FailsForBadArchivesAndDamagedItems) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  // For an unusable archive both calls give 0, so a count of 0 doesn't tell an unreadable archive
  // from one without items.
  for (const wchar_t* name :
       {L"missing.zip", L"notzip.bin", L"truncated.zip", L"empty.zip", L"zero.zip", L"commentbadend.zip"}) {
    EXPECT_EQ(0, zip->UnzipFile(Fixture(name).c_str(), (out_ / L"bad").c_str(), 0)) << name;
    EXPECT_EQ(0, zip->GetItemCount(Fixture(name).c_str())) << name;
  }
  EXPECT_EQ(0, zip->UnzipFile(nullptr, out_.path().c_str(), 0));
  std::wstring dest = out_ / L"crc";
  EXPECT_EQ(0, zip->UnzipFile(Fixture(L"badcrc.zip").c_str(), dest.c_str(), 0));
  EXPECT_EQ("good one\n", TempDir::Read(dest + L"\\good.txt"));  // the others are still unpacked
  EXPECT_EQ("after\n", TempDir::Read(dest + L"\\after.txt"));
  EXPECT_EQ(0, zip->UnzipFile(Fixture(L"method.zip").c_str(), dest.c_str(), 0));
  // A target folder that cannot be written.
  std::wstring blocker = out_.Write(L"file", "x");
  // The parent of the target is a plain file, so the folder sub can't be created under it.
  EXPECT_EQ(0, zip->UnzipFile(Fixture(L"flat.zip").c_str(), (blocker + L"\\sub").c_str(), 0));
  zip->Release(0);
}

// A second version whose middle item fails replaces the items that succeed and leaves the old
// middle file as the first version put it, with nothing beside it.
TEST_F(ZipUtilityTest, FailedItemsLeaveTheOldFileInPlace) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  // One line is 16 characters, so the text is 32000 bytes, the size
  // ThreadReportsAFailedItemAndKeepsTheOldFile expects for the same file.
  const std::string oldB = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "old second item\n";
    return text;
  }();
  for (const wchar_t* damaged : {L"v2-crc.zip", L"v2-method.zip", L"v2-inflate.zip", L"v2-zeros.zip", L"v2-short.zip"}) {
    SCOPED_TRACE(std::string(damaged, damaged + wcslen(damaged)));
    // A fresh folder for each damaged archive, so that one round's leftovers can't hide or cause a
    // failure in the next.
    TempDir out;
    std::wstring dest = out / L"d";
    // The starting state is asserted, not just expected, since the later checks for the old text
    // mean nothing without it.
    ASSERT_EQ(1, zip->UnzipFile(Fixture(L"v1.zip").c_str(), dest.c_str(), 0));
    ASSERT_EQ(oldB, TempDir::Read(dest + L"\\sub\\b.txt"));
    EXPECT_EQ(0, zip->UnzipFile(Fixture(damaged).c_str(), dest.c_str(), 0));
    EXPECT_EQ("new first\n", TempDir::Read(dest + L"\\a.txt"));
    EXPECT_EQ(oldB, TempDir::Read(dest + L"\\sub\\b.txt"));
    // The read-only file of the first version is replaced all the same.
    EXPECT_EQ("new third\n", TempDir::Read(dest + L"\\c.txt"));
    EXPECT_EQ((std::vector<std::wstring>{L"a.txt", L"c.txt", L"sub"}), Sorted(Names(dest)));
    EXPECT_EQ(std::vector<std::wstring>{L"b.txt"}, Names(dest + L"\\sub"));
  }
  // The good second version replaces all three, and a read-only item stays read-only.
  TempDir out;
  std::wstring dest = out / L"d";
  ASSERT_EQ(1, zip->UnzipFile(Fixture(L"v2-good.zip").c_str(), dest.c_str(), 0));
  ASSERT_EQ(1, zip->UnzipFile(Fixture(L"v1.zip").c_str(), dest.c_str(), 0));
  EXPECT_EQ(oldB, TempDir::Read(dest + L"\\sub\\b.txt"));
  EXPECT_TRUE(GetFileAttributesW((dest + L"\\c.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  // c.txt is read-only at this point, so this run has to replace a read-only file and also leave
  // the new one writable.
  EXPECT_EQ(1, zip->UnzipFile(Fixture(L"v2-good.zip").c_str(), dest.c_str(), 0));
  EXPECT_EQ("new second item\n", TempDir::Read(dest + L"\\sub\\b.txt"));
  EXPECT_FALSE(GetFileAttributesW((dest + L"\\c.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ((std::vector<std::wstring>{L"a.txt", L"c.txt", L"sub"}), Sorted(Names(dest)));
  zip->Release(0);
}

TEST_F(ZipUtilityTest, ThreadReportsAFailedItemAndKeepsTheOldFile) {
  IZipUtilityThread* zip = host_.Create<IZipUtilityThread>(355);
  Sink sink;
  zip->AddEventSink(&sink, 1);
  std::wstring dest = out_ / L"t";
  std::wstring v1 = Fixture(L"v1.zip"), damaged = Fixture(L"v2-inflate.zip");
  EXPECT_EQ(1, zip->UnzipFile(v1.c_str(), dest.c_str(), 0));
  // Queued without waiting for the first run. The 1 only means that the request was accepted; the
  // damaged item shows up later as the fail event.
  EXPECT_EQ(1, zip->UnzipFile(damaged.c_str(), dest.c_str(), 0));
  ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 2; }, 10000));
  EXPECT_EQ(L"fail " + damaged, sink.events[1]);
  EXPECT_EQ("new first\n", TempDir::Read(dest + L"\\a.txt"));
  EXPECT_EQ(32000u, TempDir::Read(dest + L"\\sub\\b.txt").size());
  EXPECT_EQ(std::vector<std::wstring>{L"b.txt"}, Names(dest + L"\\sub"));
  zip->Release(0);
}

TEST_F(ZipUtilityTest, HostileNamesStayInsideTheDestination) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  std::wstring dest = out_ / L"in";
  // Names that become empty cannot be placed, so the archive is not reported as unpacked.
  EXPECT_EQ(0, zip->UnzipFile(Fixture(L"traversal.zip").c_str(), dest.c_str(), 0));
  // The output folder holding nothing but in shows that no item was written beside the
  // destination.
  EXPECT_EQ(std::vector<std::wstring>{L"in"}, Names(out_.path()));
  // The expected names show the cleaning: _NUL and _con.txt are ordinary files, where NUL and
  // con.txt would mean Windows devices.
  for (const wchar_t* inside : {L"evil1.txt", L"evil2.txt", L"up.txt", L"abs\\x.txt", L"data\\x.txt",
                                L"sub\\a_b.txt", L"_NUL", L"_con.txt", L"ok\\fine.txt"})
    EXPECT_TRUE(Exists(dest + L"\\" + inside)) << inside;
  zip->Release(0);
}

TEST_F(ZipUtilityTest, CountsAndNamesItems) {
  IZipUtility* zip = host_.Create<IZipUtility>(67);
  std::wstring plain = Fixture(L"plain.zip");
  EXPECT_EQ(12, zip->GetItemCount(plain.c_str()));
  wchar_t name[64] = L"";
  // Indexes start at 0 and names come back with backslashes. The last argument 1 gives the name
  // without its folder, as in UnzipFile.
  EXPECT_EQ(1, zip->GetItemName(plain.c_str(), 2, name, 64, 0));
  EXPECT_STREQ(L"dir\\deflated.txt", name);
  EXPECT_EQ(1, zip->GetItemName(plain.c_str(), 2, name, 64, 1));
  EXPECT_STREQ(L"deflated.txt", name);
  // A buffer too small for the name fails and is left exactly as it was.
  wchar_t small[17] = L"a/b";
  // Cleared first so that the code read below must come from the failing call.
  SetLastError(0);
  EXPECT_EQ(0, zip->GetItemName(plain.c_str(), 2, small, 16, 0));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_STREQ(L"a/b", small);
  EXPECT_EQ(0, zip->GetItemName(plain.c_str(), 2, small, 0, 0));
  EXPECT_EQ(1, zip->GetItemName(plain.c_str(), 2, small, 17, 0));  // 16 characters and the terminator
  EXPECT_STREQ(L"dir\\deflated.txt", small);
  // With 12 items the last valid index is 11, so 12 is the first one past the end.
  EXPECT_EQ(0, zip->GetItemName(plain.c_str(), 12, name, 64, 0));
  EXPECT_EQ(0, zip->GetItemName(plain.c_str(), -1, name, 64, 0));
  EXPECT_EQ(0, zip->GetItemName(Fixture(L"missing.zip").c_str(), 0, name, 64, 0));
  zip->Release(0);
}

TEST_F(ZipUtilityTest, ThreadReportsOnTheCreatingThread) {
  IZipUtilityThread* zip = host_.Create<IZipUtilityThread>(355);
  ASSERT_NE(nullptr, zip);
  Sink sink;
  zip->AddEventSink(&sink, 1);
  std::wstring plain = Fixture(L"plain.zip"), missing = Fixture(L"missing.zip");
  EXPECT_EQ(1, zip->UnzipFile(plain.c_str(), (out_ / L"t").c_str(), 0));
  // Events are delivered on the creating thread while it handles messages, so the test has to pump
  // rather than just sleep.
  ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 1; }, 10000));
  EXPECT_EQ(L"success " + plain, sink.events[0]);
  EXPECT_EQ(GetCurrentThreadId(), sink.threads[0]);
  EXPECT_EQ("stored bytes\n", TempDir::Read(out_ / L"t\\stored.txt"));
  // A missing archive still starts the worker; the failure comes as an event.
  EXPECT_EQ(1, zip->UnzipFile(missing.c_str(), (out_ / L"t").c_str(), 0));
  ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 2; }, 10000));
  EXPECT_EQ(L"fail " + missing, sink.events[1]);
  EXPECT_EQ(12, zip->GetItemCount(plain.c_str()));
  wchar_t name[64];
  // A folder item keeps its trailing backslash, which tells it apart from a file item.
  EXPECT_EQ(1, zip->GetItemName(plain.c_str(), 1, name, 64, 0));
  EXPECT_STREQ(L"dir\\", name);
  wchar_t tiny[4] = L"x";
  EXPECT_EQ(0, zip->GetItemName(plain.c_str(), 2, tiny, 4, 0));
  EXPECT_STREQ(L"x", tiny);
  EXPECT_EQ(0, zip->UnzipFile(nullptr, out_.path().c_str(), 0));
  // A path of 300 characters is refused by the call itself, unlike the missing archive above,
  // which is accepted and fails later through an event.
  EXPECT_EQ(0, zip->UnzipFile(std::wstring(300, L'a').c_str(), out_.path().c_str(), 0));
  zip->Release(0);
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
}

TEST_F(ZipUtilityTest, SecondUnpackingWaitsForTheFirst) {
  IZipUtilityThread* zip = host_.Create<IZipUtilityThread>(355);
  Sink sink;
  zip->AddEventSink(&sink, 1);
  std::wstring plain = Fixture(L"plain.zip"), flat = Fixture(L"flat.zip");
  EXPECT_EQ(1, zip->UnzipFile(plain.c_str(), (out_ / L"a").c_str(), 0));
  // Accepted while the first unpacking may still be running. Nothing is pumped between the two
  // calls, so neither event can reach the sink before the second path has been stored.
  EXPECT_EQ(1, zip->UnzipFile(flat.c_str(), (out_ / L"b").c_str(), 0));
  ASSERT_TRUE(PumpUntil([&] { return sink.events.size() == 2; }, 10000));
  // Both completions name the stored archive, which is the second one by then.
  EXPECT_EQ(L"success " + flat, sink.events[0]);
  EXPECT_EQ(L"success " + flat, sink.events[1]);
  EXPECT_TRUE(Exists(out_ / L"a\\big.bin"));
  EXPECT_TRUE(Exists(out_ / L"b\\b\\y.txt"));
  zip->Release(0);
}

TEST_F(ZipUtilityTest, ReleaseStopsALongUnpackingWithoutAnEvent) {
  ZipFixtures many("many");
  ASSERT_TRUE(many.ok());
  IZipUtilityThread* zip = host_.Create<IZipUtilityThread>(355);
  Sink sink;
  zip->AddEventSink(&sink, 1);
  std::wstring target = out_ / L"m\\f.bin";
  // Every item lands on f.bin in turn, so the unpacking runs item after item.
  ASSERT_EQ(1, zip->UnzipFile(many[L"many.zip"].c_str(), (out_ / L"m").c_str(), 1));
  // Waits for the first written item so that the Release below interrupts work in progress rather
  // than work not yet begun.
  PumpUntil([&] { return Exists(target); }, 5000);
  DWORD start = GetTickCount();
  zip->Release(0);
  // Unsigned subtraction stays correct even if the tick counter wraps between the two readings.
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took, 90u) << "the grace before the stop";
  // That the release stopped the unpacking shows in how far it got, not in how long it took: a
  // loaded machine may take long for the stop too.
  PumpFor(200);
  // Checked only after pumping on for a while, so that an event still on its way would have been
  // seen.
  EXPECT_TRUE(sink.events.empty());
  // The file's first eight characters are read as the number of the item written last; text such
  // as 00000412 gives 412.
  int reached = atoi(TempDir::Read(target).substr(0, 8).c_str());
  EXPECT_LT(reached, 999);  // it stopped part-way
  EXPECT_EQ(std::vector<std::wstring>{L"f.bin"}, Names(out_ / L"m"));  // the stopped item left nothing
  EXPECT_EQ(1, host_.VorelDllCanUnloadNow());
}
