// Client-update records: a server package image into stPackageInfo, strategy normalisation and
// grouping, the split into install and background sets; and the version list file.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include "newupdatecenter/PackageSets.h"
#include "newupdatecenter/VersionList.h"
#include "support/HostLibrary.h"
#include "support/TempDir.h"
#include "vorel/Exports.h"

using namespace Vorel;

namespace {

// Copies the raw bytes of value to a byte offset, which needs no alignment. T sets how many bytes
// are written, so callers name it: a plain 1001 would be an int and run over the next u16 field.
// The offset is not checked against the image size.
template <class T>
void Put(std::vector<unsigned char>* image, size_t offset, T value) {
  memcpy(image->data() + offset, &value, sizeof value);
}
// The terminator is copied too: "game.pak" takes 18 bytes with two-byte characters. The caller
// must keep the text within its field, or it runs into the next one.
void PutText(std::vector<unsigned char>* image, size_t offset, const std::wstring& text) {
  memcpy(image->data() + offset, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

// One value per field, placed by byte offset as the server library writes them.
TEST(PackageRecords, ServerImageGivesOneValuePerField) {
  // All zero at first, so a field that is not set reads as 0 or as empty text. The size must be at
  // least that of VERSIONSERVERPACKAGE, since the memcpy below reads that many bytes.
  std::vector<unsigned char> image(6344, 0);
  Put<unsigned long long>(&image, 0, 0x0001000200030004ull);
  PutText(&image, 8, L"game.pak");
  PutText(&image, 264, L"the description");
  Put<u32>(&image, 772, 2048);
  PutText(&image, 776, L"0123456789abcdef0123456789abcdef");
  Put<u32>(&image, 844, 8);
  Put<u32>(&image, 848, 3);
  PutText(&image, 852, L"http://127.0.0.1/game.pak");
  PutText(&image, 1876, L"http://127.0.0.1/game.torrent");
  // Neighbouring fields of one type get different values, so a mix-up between them shows.
  Put<u16>(&image, 2900, 1001);
  Put<u16>(&image, 2902, 1002);
  Put<u16>(&image, 2904, 1003);
  PutText(&image, 2906, L"udp.example");
  PutText(&image, 3414, L"tcp.example");
  PutText(&image, 3922, L"stun.example");
  Put<u32>(&image, 4432, 300);
  Put<u32>(&image, 4436, 4);
  Put<u32>(&image, 4440, 77);
  Put<u32>(&image, 4444, 3);
  PutText(&image, 4448, L"proxy.example");
  Put<u16>(&image, 4512, 3128);
  PutText(&image, 4514, L"user");
  PutText(&image, 5034, L"secret");
  PutText(&image, 5554, L"domain");
  Put<i32>(&image, 6076, 11);
  Put<i32>(&image, 6080, 12);
  Put<u32>(&image, 6084, 1);
  // The lengths include the terminator: four characters and one, then six and one.
  memcpy(image.data() + 6088, "1a2b", 5);
  memcpy(image.data() + 6216, "fedcba", 7);
  VERSIONSERVERPACKAGE package;
  // The record is filled by its bytes and not by its members, so a member that moves or changes
  // size gives wrong values below. Keep the offsets and the struct in step.
  memcpy(&package, image.data(), sizeof package);

  stPackageInfo p = CPackageSets::FromServerPackage(package, 42);
  EXPECT_EQ(0x0001000200030004ull, p.ullVersion);
  EXPECT_EQ(L"game.pak", p.strPackageName);
  // The one name in the image at offset 8 fills both the package name and the file name.
  EXPECT_EQ(L"game.pak", p.strFileName);
  EXPECT_EQ(L"the description", p.strDescription);
  // The application id is not read from the image; it is the second argument of the conversion.
  EXPECT_EQ(42u, p.dwAppID);
  EXPECT_EQ(2048u, p.dwFileSize);
  EXPECT_EQ(L"0123456789abcdef0123456789abcdef", p.strFileHash);
  // Neither this 17 nor the text in strEura below was put into the image; the conversion supplies
  // both.
  EXPECT_EQ(17u, p.dwSelectFlag);
  EXPECT_EQ(8u, p.dwUpdateStrategy);
  EXPECT_EQ(3u, p.dwMechanism);
  EXPECT_EQ(L"http://127.0.0.1/game.pak", p.strUrl);
  EXPECT_EQ(L"http://127.0.0.1/game.torrent", p.strTorrentUrl);
  EXPECT_EQ(L"eura", p.strEura);
  EXPECT_EQ(1001, p.wPeerUdpPort);
  EXPECT_EQ(1002, p.wPeerTcpPort);
  EXPECT_EQ(1003, p.wStunPort);
  EXPECT_EQ(L"udp.example", p.strPeerUdpUrl);
  EXPECT_EQ(L"tcp.example", p.strPeerTcpUrl);
  EXPECT_EQ(L"stun.example", p.strStunIP);
  EXPECT_EQ(300u, p.dwHttpSpeedLimit);
  // The speed limit of 300 at offset 4432 goes into the HTTP limit alone.
  EXPECT_EQ(0u, p.dwSecondSpeedLimit);
  EXPECT_EQ(4u, p.dwHttpConnectionLimit);
  EXPECT_EQ(77u, p.dwTargetShareRate);
  EXPECT_EQ(3u, p.stProxyInfo.ProxyType);
  EXPECT_STREQ(L"proxy.example", p.stProxyInfo.ProxyIP);
  EXPECT_EQ(3128, p.stProxyInfo.ProxyPort);
  EXPECT_STREQ(L"user", p.stProxyInfo.UserName);
  EXPECT_STREQ(L"secret", p.stProxyInfo.Password);
  EXPECT_STREQ(L"domain", p.stProxyInfo.Domain);
  EXPECT_EQ(11, p.stProxyInfo.Spc);
  EXPECT_EQ(12, p.stProxyInfo.Spa);
  EXPECT_EQ(1u, p.stPreDownloadInfo.dwRestoreVFS);
  EXPECT_STREQ("1a2b", p.stPreDownloadInfo.szPackageOffset);
  EXPECT_STREQ("fedcba", p.stPreDownloadInfo.szPackageMD5);

  // Without a peer TCP URL the peer fields, and without a proxy host the proxy, stay empty; a
  // text that fills its field to the end is read within it.
  memset(image.data() + 3414, 0, 2);
  // Zeroing the first character makes the text empty. The type 3 and port 3128 stay in the image,
  // so the zeros expected below show that the host decides over the whole proxy.
  memset(image.data() + 4448, 0, 2);
  // 128 characters of two bytes fill offsets 8 to 263 with no terminator, and the description
  // starts at 264. A read up to the next zero would append "the description" to the name.
  for (size_t i = 0; i < 128; ++i) Put<wchar_t>(&image, 8 + 2 * i, L'n');
  memcpy(&package, image.data(), sizeof package);
  p = CPackageSets::FromServerPackage(package, 42);
  // The image still holds 1001 here; the empty peer TCP URL alone keeps the port and the other
  // peer fields out.
  EXPECT_EQ(0, p.wPeerUdpPort);
  EXPECT_EQ(L"", p.strPeerUdpUrl);
  EXPECT_EQ(L"", p.strStunIP);
  EXPECT_EQ(0u, p.stProxyInfo.ProxyType);
  EXPECT_EQ(0, p.stProxyInfo.ProxyPort);
  EXPECT_EQ(std::wstring(128, L'n'), p.strFileName);
}

// One package per strategy, named p0, p1 and so on by the number already in the list. The other
// fields keep their defaults.
VECPACKAGESINFO Packages(const std::vector<u32>& strategies) {
  VECPACKAGESINFO packages;
  for (u32 s : strategies) {
    stPackageInfo p;
    p.dwUpdateStrategy = s;
    p.strFileName = L"p" + std::to_wstring(packages.size());
    packages.push_back(p);
  }
  return packages;
}

std::vector<u32> Strategies(const VECPACKAGESINFO& packages) {
  std::vector<u32> out;
  for (const auto& p : packages) out.push_back(p.dwUpdateStrategy);
  return out;
}

TEST(PackageRecords, StrategySequences) {
  struct Row {
    const char* name;
    std::vector<u32> given, normalised;
    // The tasks expected from the normalised list and not from the given one: 3,4,6 becomes 1,1,6,
    // which makes one task of two packages and one of a single package.
    std::vector<std::pair<u32, size_t>> tasks;  // strategy, packages
  } rows[] = {
      {"3,3,1,4,4", {3, 3, 1, 4, 4}, {1, 1, 1, 4, 4}, {{1, 3}, {4, 2}}},
      {"1,7,1", {1, 7, 1}, {1, 7, 1}, {{1, 1}, {7, 1}, {1, 1}}},
      {"1,2", {1, 2}, {1, 1}, {{1, 2}}},
      {"lone 2", {2}, {2}, {{2, 1}}},
      {"6 after 3,4", {3, 4, 6}, {1, 1, 6}, {{1, 2}, {6, 1}}},
      {"7 and 9 before 1 kept", {7, 9, 1}, {7, 9, 1}, {{7, 1}, {9, 1}, {1, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VECPACKAGESINFO packages = Packages(row.given);
    // Rewrites the strategies in place and must run before Group, which joins neighbours with
    // equal strategies. Ungrouped equals stay apart: 1,7,1 gives three tasks, since the two 1s do
    // not touch.
    CPackageSets::NormaliseStrategies(&packages);
    EXPECT_EQ(row.normalised, Strategies(packages));
    VECTASKSPACKAGESINFO tasks = CPackageSets::Group(packages);
    // Stops here when the counts differ, so the loop cannot index past the expected tasks.
    ASSERT_EQ(row.tasks.size(), tasks.size());
    for (size_t i = 0; i < tasks.size(); ++i) {
      EXPECT_EQ(row.tasks[i].first, tasks[i].dwUpdateStrategy);
      EXPECT_EQ(row.tasks[i].second, tasks[i].vecPackagesInfo.size());
    }
  }
}

// Records that are zero except for the strategy, so their texts are empty and neither a peer nor a
// proxy is set.
std::vector<VERSIONSERVERPACKAGE> ServerPackages(const std::vector<u32>& strategies) {
  std::vector<VERSIONSERVERPACKAGE> packages(strategies.size());
  for (size_t i = 0; i < strategies.size(); ++i) {
    memset(&packages[i], 0, sizeof packages[i]);
    packages[i].dwUpdateStrategy = strategies[i];
  }
  return packages;
}

class SplitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without the
    // host library.
    ASSERT_TRUE(host_.Load());
    ::SetFactoryHandle(host_.fact);
    // Message boxes are written to this file, which lets a test check their text and lets a test
    // without boxes expect it to be empty.
    SetEnvironmentVariableW(L"QELTBOX_LOG", (dir_ / L"box.log").c_str());
  }
  // The variable belongs to the whole process; left set, it would point later tests at a folder
  // that is removed with this fixture.
  void TearDown() override { SetEnvironmentVariableW(L"QELTBOX_LOG", nullptr); }
  HostLibrary host_;
  TempDir dir_;
};

TEST_F(SplitTest, InstallAndBackgroundSets) {
  stBaseInfo base = {};
  base.dwAppID = 3;
  // The trailing 5s go to the background set and what stands before them to the install set. There
  // 1,2 is normalised to 1,1, so one task with two packages is expected.
  auto packages = ServerPackages({1, 2, 5, 5});
  auto install = std::make_unique<stBranchesTasksInfo>();
  auto background = std::make_unique<stBranchesTasksInfo>();
  ASSERT_TRUE(CPackageSets::Split(base, packages.data(), 4, install.get(), background.get()));
  ASSERT_EQ(1, install->nCount);
  ASSERT_EQ(1u, install->astBranches[0].vecTasksPackagesInfo.size());
  EXPECT_EQ(1u, install->astBranches[0].vecTasksPackagesInfo[0].dwUpdateStrategy);
  EXPECT_EQ(2u, install->astBranches[0].vecTasksPackagesInfo[0].vecPackagesInfo.size());
  // The id from base reaches the packages themselves, not just the branch.
  EXPECT_EQ(3u, install->astBranches[0].vecTasksPackagesInfo[0].vecPackagesInfo[1].dwAppID);
  ASSERT_EQ(1, background->nCount);
  EXPECT_EQ(5u, background->astBranches[0].vecTasksPackagesInfo[0].dwUpdateStrategy);
  EXPECT_EQ(2u, background->astBranches[0].vecTasksPackagesInfo[0].vecPackagesInfo.size());

  auto all = ServerPackages({5, 5});
  // The same two sets are passed again, and Split adds to them: the background set grows from 1 to
  // 2 branches, while the install set gets none.
  ASSERT_TRUE(CPackageSets::Split(base, all.data(), 2, install.get(), background.get()));
  EXPECT_EQ(1, install->nCount) << "k = 0: everything in the background set";
  EXPECT_EQ(2, background->nCount);

  // A tenth branch never enters a set.
  for (int i = 0; i < 12; ++i) CPackageSets::Split(base, packages.data(), 4, install.get(), background.get());
  // Twelve more calls would bring the sets to 13 and 14 branches; both stop at 9.
  EXPECT_EQ(9, install->nCount);
  EXPECT_EQ(9, background->nCount);
  // Leaving out the surplus branches shows no message box.
  EXPECT_EQ("", TempDir::Read(dir_ / L"box.log"));
}

TEST_F(SplitTest, BackgroundPackageBeforeAnotherIsRefused) {
  stBaseInfo base = {};
  base.dwAppID = 12;
  // The same strategies as an allowed list, but with the 5 in front: background packages must come
  // last.
  auto packages = ServerPackages({5, 1});
  auto install = std::make_unique<stBranchesTasksInfo>();
  auto background = std::make_unique<stBranchesTasksInfo>();
  EXPECT_FALSE(CPackageSets::Split(base, packages.data(), 2, install.get(), background.get()));
  // The refusal is complete: not even the package that could be installed enters a set.
  EXPECT_EQ(0, install->nCount);
  EXPECT_EQ(0, background->nCount);
  std::string box = TempDir::Read(dir_ / L"box.log");
  // The box names the application by the id from base, here 12.
  EXPECT_NE(std::string::npos, box.find("caption=登录提示 text=<font>AppID : 12 预下载不安装包无效!</font>")) << box;
  EXPECT_NE(std::string::npos, box.find("owner=0 type=0 flag=1")) << box;
}

// ---- version.list ------------------------------------------------------------------------

class VersionListTest : public ::testing::Test {
 protected:
  // Loading deletes the file, so a list has to be written anew before each load.
  std::wstring List(const std::string& text) { return dir_.Write(L"version.list", text); }
  TempDir dir_;
};

TEST_F(VersionListTest, ThePartsLines) {
  // Too long for the name field it is used in below. Such a field is left empty and the rest of
  // the package is kept.
  std::string longField(300, 'L');
  std::wstring path = List(
      "[Header]\nPackageCount=5\n[PackageInfo]\n"
      "Package0=a.pak?u1?h1?2048\n"
      "Package1=b.pak??u2?h2? 1024 ?d.pak?du?dh?12abc\n"
      "Package2=" + longField + "?u3?" + std::string(64, 'h') + "?-1\n"
      "Package3=c.pak?u4?h4?99999999999\n"
      "Package4=e.pak?u5?h5?7\n"
      "[Package0]\nFileCount=3\nFile0=Data\\Game.EXE?A1b2?c3d4?4096?0\nFile1=x?1?2?0?3072\nFile2=y?1?2?3?4?5\n"
      "[Package1]\nFileCount=0\n"
      "[Package2]\nFileCount=-4\n"
      "[Package3]\nFileCount=1\nFile0=" + std::string(300, 'f') + "?1?2?3\n");
  std::vector<DiffPatchPackage> out;
  u32 total = 0;
  // The result is 1 although some file lists below are cut short or empty: a bad file line ends
  // that package's files but does not fail the load.
  EXPECT_EQ(1, CVersionList::LoadVersionListInfo(path.c_str(), &out, &total));
  ASSERT_EQ(5u, out.size());
  EXPECT_STREQ(L"a.pak", out[0].szFullName);
  EXPECT_STREQ(L"u1", out[0].szFullUrl);
  EXPECT_STREQ(L"h1", out[0].szFullHash);
  EXPECT_EQ(2048u, out[0].dwFullSize);
  // A package line of four fields has a full package and no differential one; Package1 has eight,
  // the last four for the differential.
  EXPECT_STREQ(L"", out[0].szDiffName);
  EXPECT_EQ(0u, out[0].dwDiffSize);
  ASSERT_EQ(2u, out[0].vecFiles.size()) << "a 6-field line ends the list";
  // File names are stored in lower case, while the CRC text on the next line keeps the case it was
  // written in.
  EXPECT_STREQ(L"data\\game.exe", out[0].vecFiles[0].szName);
  EXPECT_STREQ(L"A1b2", out[0].vecFiles[0].szCheckCrc);
  // Sizes are given in bytes and kept in KB: 4096 becomes 4, and 3072 in File1 becomes 3.
  EXPECT_EQ(4u, out[0].vecFiles[0].dwFirstSizeKB);
  EXPECT_EQ(3u, out[0].vecFiles[1].dwSecondSizeKB);
  EXPECT_EQ(7u, total) << "4 KB, then the second size of a file whose first is 0";
  EXPECT_STREQ(L"b.pak", out[1].szFullName);
  EXPECT_STREQ(L"u2", out[1].szFullUrl) << "the empty field is dropped";
  EXPECT_EQ(1024u, out[1].dwFullSize);
  EXPECT_STREQ(L"d.pak", out[1].szDiffName);
  EXPECT_EQ(12u, out[1].dwDiffSize);
  EXPECT_TRUE(out[1].vecFiles.empty());
  EXPECT_STREQ(L"", out[2].szFullName) << "over-long fields are stored empty";
  EXPECT_STREQ(L"", out[2].szFullHash);
  // "-1" is read as a signed number and stored unsigned.
  EXPECT_EQ(0xFFFFFFFFu, out[2].dwFullSize);
  // A negative FileCount is treated like none.
  EXPECT_TRUE(out[2].vecFiles.empty());
  // 99999999999 does not fit and is held at the largest signed 32-bit value.
  EXPECT_EQ(0x7FFFFFFFu, out[3].dwFullSize);
  EXPECT_TRUE(out[3].vecFiles.empty()) << "a 2,000-character file line is cut at 259 and has too few fields";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str())) << "the file is gone";
}

TEST_F(VersionListTest, MalformedOrMissing) {
  struct Row {
    const char* name;
    std::string text;
    i32 result;
    // Packages read before the bad line stay in the output even when the result is 0, so a caller
    // must not take a filled list for a success.
    size_t packages;
  } rows[] = {
      {"3 fields", "[Header]\nPackageCount=2\n[PackageInfo]\nPackage0=a?u?h?1\nPackage1=a.pak?u1?h1\n", 0, 1},
      {"6 fields", "[Header]\nPackageCount=1\n[PackageInfo]\nPackage0=a?b?c?d?e?f\n", 0, 0},
      {"huge count, lines missing", "[Header]\nPackageCount=99999999\n[PackageInfo]\nPackage0=a?u?h?1\n", 0, 1},
      {"negative count", "[Header]\nPackageCount=-3\n[PackageInfo]\nPackage0=a?u?h?1\n", 1, 0},
      {"no header", "", 1, 0},
      {"2,000-character line", "[Header]\nPackageCount=1\n[PackageInfo]\nPackage0=" + std::string(2000, 'x') + "?u?h?1\n", 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring path = List(row.text);
    std::vector<DiffPatchPackage> out;
    // The total is optional; null is accepted for it.
    EXPECT_EQ(row.result, CVersionList::LoadVersionListInfo(path.c_str(), &out, nullptr));
    EXPECT_EQ(row.packages, out.size());
    // The file is deleted after a failed load as well as after a good one.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
  }
  std::vector<DiffPatchPackage> out;
  // A missing file and an empty path count as success with no packages, so a caller cannot tell
  // them from an empty list by the result.
  EXPECT_EQ(1, CVersionList::LoadVersionListInfo((dir_ / L"none.list").c_str(), &out, nullptr));
  EXPECT_EQ(1, CVersionList::LoadVersionListInfo(L"", &out, nullptr));
  EXPECT_TRUE(out.empty());
}

TEST(VersionListFields, SizesAndSplitting) {
  struct Row {
    const char* text;
    // Digits are read up to the first other character, so "12abc" gives 12. Values out of range
    // are held at the signed 32-bit limits, and a negative one shows as its unsigned pattern.
    // Leading spaces are skipped but a tab is not, so "\t5" gives 0.
    u32 size;
  } sizes[] = {{" 1024 ", 1024}, {"12abc", 12}, {"-1", 0xFFFFFFFF}, {"99999999999", 0x7FFFFFFF},
               {"-99999999999", 0x80000000}, {"", 0}, {"   ", 0}, {"+7", 7}, {"\t5", 0}};
  for (const Row& row : sizes) {
    SCOPED_TRACE(row.text);
    std::string t(row.text);
    EXPECT_EQ(row.size, CVersionList::ParseSize(std::wstring(t.begin(), t.end())));
  }
  // 128 digits give 0 and not the upper limit: a text this long is not read as a number at all.
  EXPECT_EQ(0u, CVersionList::ParseSize(std::wstring(128, L'1')));
  // Empty fields vanish at the start, in the middle and at the end, so later fields move up.
  // Spaces stay in the field; ParseSize copes with them for sizes.
  EXPECT_EQ((std::vector<std::wstring>{L"a", L" b ", L"c"}), CVersionList::SplitFields(L"?a?? b ?c?"));
}

}  // namespace
