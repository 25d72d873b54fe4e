// The client's version files: the package-info file writer, the version history's append and
// trim, and the live update's roll back over fixture histories and "rollback" folders.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "install/UpdateHost.h"
#include "newupdatecenter/versionupdater_componentmode/UpdateInfoStandard.h"
#include "newupdatecenter/versionupdater_componentmode/VersionHistory.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/LinuxShell.h"
#include "support/Scenario.h"
#include "vorel/ILiveUpdate.h"

using namespace Vorel;

namespace {

// The name serves as package name and file name alike. Fields not set here stay as stPackageInfo
// builds them, and the writer test counts on that: it expects PROXYPORT:0 and an empty PROXYIP for
// a package made here.
stPackageInfo Package(const std::wstring& name, u64 version) {
  stPackageInfo p;
  p.strPackageName = p.strFileName = name;
  p.ullVersion = version;
  p.strDescription = L"about " + name;
  p.dwFileSize = 12;
  p.strFileHash = L"00ff";
  p.dwUpdateStrategy = 5;
  p.strUrl = L"http://127.0.0.1/" + name;
  p.strEura = L"eura";
  return p;
}

stTaskPackagesInfo Task(std::vector<stPackageInfo> packages) {
  stTaskPackagesInfo t;
  t.dwUpdateStrategy = 5;
  t.vecPackagesInfo = std::move(packages);
  return t;
}

// Compares whole lines, so "SPC:-1" is not found in a longer line that merely contains it.
bool Has(const std::vector<std::wstring>& lines, const std::wstring& line) {
  for (const std::wstring& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Runs in the child started by PackageInfoFile.BlocksEmptySetsAndAFullDisk. One branch holds two
// tasks with one and two packages; the blocks must be numbered 0, 1, 2 straight through, not from
// 0 again for the second task.
TEST_SCENARIO(package_info_writer) {
  HostLibrary host;
  // The parent expects exit code 0, so 100 marks a child that could not load its libraries.
  if (!StartChildHost(&host)) return 100;
  const std::wstring path = HostPath(L"info.cfg");
  auto set = std::make_unique<stBranchesTasksInfo>();
  set->nCount = 1;
  set->astBranches[0].stBaseInfo.dwAppID = 42;
  stPackageInfo proxied = Package(L"b.zip", 2);
  proxied.stProxyInfo.ProxyType = 3;
  wcscpy(proxied.stProxyInfo.ProxyIP, L"proxy.example");
  proxied.stProxyInfo.ProxyPort = 3128;
  wcscpy(proxied.stProxyInfo.UserName, L"user");
  wcscpy(proxied.stProxyInfo.Password, L"pw-secret");
  proxied.stProxyInfo.Spc = -1;
  set->astBranches[0].vecTasksPackagesInfo = {Task({Package(L"a.zip", 0x0001000200030004ull)}),
                                              Task({proxied, Package(L"c.zip", 3)})};
  host.Clear();
  CHILD_CHECK(CUpdateInfoStandard::WritePackageInfo(*set, path.c_str()) == 1, "written");
  // Both flags start with the value the check below rejects, so it passes only when ReadUtf16Lines
  // has really set them.
  bool crlf = false, bom = true;
  std::vector<std::wstring> lines = ReadUtf16Lines(path, &crlf, &bom);
  // Three packages with 38 lines each make 114.
  CHILD_CHECK(lines.size() == 114 && crlf && !bom, std::to_string(lines.size()));
  if (lines.size() == 114) {
    for (int k = 0; k < 3; ++k) {
      CHILD_CHECK(lines[38 * k] == L"[INSTALL_PACKAGE" + std::to_wstring(k) + L"_BEGIN]", Narrow(lines[38 * k]));
      CHILD_CHECK(lines[38 * k + 1] == L"GUID:pkg" + std::to_wstring(k), Narrow(lines[38 * k + 1]));
      CHILD_CHECK(lines[38 * k + 37] == L"[INSTALL_PACKAGE" + std::to_wstring(k) + L"_END]", Narrow(lines[38 * k + 37]));
    }
    const std::vector<std::wstring> first(lines.begin(), lines.begin() + 38);
    const std::vector<std::wstring> expected = {
        L"[INSTALL_PACKAGE0_BEGIN]", L"GUID:pkg0", L"APPID:42", L"NAME:a.zip", L"VERSION:0001000200030004",
        L"PATCHNUM:0", L"QBNUM:0", L"DESCRIPTION:about a.zip", L"TYPE:0", L"FILESIZE:12", L"FILENAME:a.zip",
        L"FILEHASH:00ff", L"SELECTFLAG:17", L"UPDATESTRATEGY:5", L"SELFUPDATE:1", L"MECHANISM:0",
        L"URL:http://127.0.0.1/a.zip", L"EURA:eura", L"EURAHASH:", L"PEERUDPURL:", L"PEERUDPPORT:0", L"PEERTCPURL:",
        L"PEERTCPPORT:0", L"STUNIP:", L"STUNPORT:0", L"TORRENURL:", L"HTTPSPEEDLIMIT:0", L"HTTPCONNECTIONLIMIT:0",
        L"TARGETSHARERATE:0", L"PROXYTYPE:0", L"PROXYIP:", L"PROXYPORT:0", L"USERNAME:", L"PASSWORD:",
        L"HTTPDOMAIN:", L"SPC:0", L"SPA:0", L"[INSTALL_PACKAGE0_END]"};
    CHILD_CHECK(first == expected, Narrow(first[4]));
    // This is the block of b.zip, the one package with proxy settings. Together with PROXYTYPE:0
    // in the first block it shows that the proxy is taken from each package. Its version 2 must be
    // padded to 16 hexadecimal digits.
    const std::vector<std::wstring> second(lines.begin() + 38, lines.begin() + 76);
    for (const wchar_t* line : {L"PROXYTYPE:3", L"PROXYIP:proxy.example", L"PROXYPORT:3128", L"USERNAME:user",
                                L"PASSWORD:pw-secret", L"SPC:-1", L"VERSION:0000000000000002"}) {
      CHILD_CHECK(Has(second, line), Narrow(line));
    }
  }
  CHILD_CHECK(host.LogText().find(L"pw-secret") == std::wstring::npos, "the password is never logged");
  CHILD_CHECK(host.LogText().find(L"OpenFileForWrite=TRUE, FileName=" + path) != std::wstring::npos, "log line");

  // Branches without tasks: an empty file, TRUE; no branch or no path: FALSE and nothing written.
  auto empty = std::make_unique<stBranchesTasksInfo>();
  empty->nCount = 2;
  CHILD_CHECK(CUpdateInfoStandard::WritePackageInfo(*empty, path.c_str()) == 1, "empty branches");
  // The path still held the 114 lines of the first write, so an empty read shows that they were
  // replaced. The attribute test tells an empty file from a deleted one.
  CHILD_CHECK(TempDir::Read(path).empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES, "an empty file");
  // A fresh name that nothing has written to, so its absence afterwards proves that the refused
  // call created no file.
  const std::wstring none = HostPath(L"none.cfg");
  empty->nCount = 0;
  CHILD_CHECK(CUpdateInfoStandard::WritePackageInfo(*empty, none.c_str()) == 0, "no branch");
  CHILD_CHECK(CUpdateInfoStandard::WritePackageInfo(*set, nullptr) == 0, "no path");
  CHILD_CHECK(GetFileAttributesW(none.c_str()) == INVALID_FILE_ATTRIBUTES, "nothing written");

  // A full disk half way: FALSE, the old file as it was, nothing left beside it.
  const std::wstring full = ChildArgument();
  if (!full.empty()) {
    const std::wstring target = full + L"\\bkgdownload.cfg";
    WriteText(target, L"old");
    auto big = std::make_unique<stBranchesTasksInfo>();
    big->nCount = 1;
    std::vector<stPackageInfo> many;
    // The descriptions alone take 300 * 900 characters, which is 540000 bytes in UTF-16. That is
    // far beyond the 64k of the tmpfs, so the disk fills up while the text is being written.
    for (int i = 0; i < 300; ++i) {
      stPackageInfo p = Package(L"p" + std::to_wstring(i) + L".zip", i);
      p.strDescription.assign(900, L'd');
      many.push_back(p);
    }
    big->astBranches[0].vecTasksPackagesInfo = {Task(many)};
    CHILD_CHECK(CUpdateInfoStandard::WritePackageInfo(*big, target.c_str()) == 0, "disk full");
    // This check and the next one go together: the target may be replaced only once the new text
    // is complete, and the unfinished copy under the ".writing" name has to be removed after the
    // failure.
    CHILD_CHECK(ReadText(target) == L"old", "the old file is kept");
    CHILD_CHECK(GetFileAttributesW((target + L".writing").c_str()) == INVALID_FILE_ATTRIBUTES, "no part left");
  }
  return ChildFinish();
}

// A missing file, section or key gives the empty default, so callers can test for an absent entry
// with empty(). Values longer than 63 characters would be cut.
std::wstring Profile(const std::wstring& path, const std::wstring& key) {
  wchar_t text[64] = L"";
  GetPrivateProfileStringW(L"version", key.c_str(), L"", text, 64, path.c_str());
  return text;
}

TEST_SCENARIO(version_history) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  // The "config" folder has to exist by now, because CreateFileW makes no folders;
  // ExpectFileScenario creates it before the child starts.
  const std::wstring path = HostPath(L"config\\version.cfg");
  // 999 entries and one more: the newest 500, renumbered from 1, oldest first.
  std::wstring text = L"[version]\r\ncount=999\r\n";
  for (int i = 1; i <= 999; ++i) text += L"version" + std::to_wstring(i) + L"=1.0.0." + std::to_wstring(i) + L"\r\n";
  WriteText(path, text);
  CHILD_CHECK(CVersionHistory::Append(path.c_str(), L"2.0.0.0") == 1, "append");
  CHILD_CHECK(Profile(path, L"count") == L"500", Narrow(Profile(path, L"count")));
  // Appending makes 1000 entries and the oldest 500 go, so old number n becomes n - 500: 501 moves
  // to 1, 999 to 499, and the new version takes 500. An empty version501 shows that the surplus
  // keys were removed and not just left out of the count.
  CHILD_CHECK(Profile(path, L"version1") == L"1.0.0.501" && Profile(path, L"version499") == L"1.0.0.999" &&
                  Profile(path, L"version500") == L"2.0.0.0" && Profile(path, L"version501").empty(),
              Narrow(Profile(path, L"version1")));

  // count is what the file must say after one append. The read-only row alone starts with a usable
  // entry and so ends at 2; in the other rows the old count is absent or worthless, and the
  // history starts again with the new version as entry 1.
  struct Row {
    const char* name;
    const char* content;  // null: no file
    bool readOnly;
    const wchar_t* count;
  } rows[] = {
      {"missing file", nullptr, false, L"1"},
      {"read-only file", "[version]\r\ncount=1\r\nversion1=1.0.0.1\r\n", true, L"2"},
      {"count not a number", "[version]\r\ncount=abc\r\n", false, L"1"},
      {"negative count", "[version]\r\ncount=-5\r\n", false, L"1"},
      {"binary garbage", "\x01\xff\xfe[zz\r\n=\r\n", false, L"1"},
      {"huge count", "[version]\r\ncount=2147483647\r\n", false, L"1"},
  };
  for (const Row& row : rows) {
    // DeleteFileW refuses a read-only file. Without this reset a row could start from the file of
    // the row before it.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    if (row.content != nullptr) {
      // Written byte for byte and not through WriteText, which converts wide text, so that the
      // garbage row reaches the disk unchanged.
      std::string bytes(row.content);
      HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
      CloseHandle(f);
      if (row.readOnly) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY);
    }
    DWORD start = GetTickCount();
    CHILD_CHECK(CVersionHistory::Append(path.c_str(), L"3.0.0.0") == 1, row.name);
    // A count taken at its word would loop for ever; a loaded machine is slow, not that slow.
    CHILD_CHECK(GetTickCount() - start < 60000, std::string(row.name) + ": bounded");
    CHILD_CHECK(Profile(path, L"count") == row.count, std::string(row.name) + " " + Narrow(Profile(path, L"count")));
    // The append has to take the read-only attribute off and leave it off. A missing file fails
    // here too, since INVALID_FILE_ATTRIBUTES has all bits set.
    CHILD_CHECK((GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY) == 0, row.name);
  }
  CHILD_CHECK(host.LogText().find(L"[Update][CCommonVersionUpdater::AddVersionInConfig]Create File " + path + L" Success!") !=
                  std::wstring::npos,
              "created");
  return ChildFinish();
}

// A full disk under "config": the append fails and the history stays as it was.
TEST_SCENARIO(version_history_full_disk) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  const std::wstring path = HostPath(L"config\\version.cfg");
  const std::string before = "[version]\r\ncount=2\r\nversion1=1.0.0.1\r\nversion2=1.0.0.2\r\n";
  WriteText(path, std::wstring(before.begin(), before.end()));
  const std::wstring filler = HostPath(L"config\\filler.bin");
  HANDLE f = CreateFileW(filler.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string chunk(4096, 'f');
  DWORD written = 0;
  // Fills the volume until a whole chunk no longer fits. The loop relies on "config" being the
  // small tmpfs: the parent asserts the mount before it starts this scenario, otherwise the real
  // disk would be filled.
  while (WriteFile(f, chunk.data(), static_cast<DWORD>(chunk.size()), &written, nullptr) && written == chunk.size()) {
  }
  CloseHandle(f);
  CHILD_CHECK(CVersionHistory::Append(path.c_str(), L"1.0.0.3") == 0, "a full disk fails the append");
  // Compares the raw bytes, so even a rewrite with the same entries but another layout would be
  // noticed.
  CHILD_CHECK(TempDir::Read(path) == before, TempDir::Read(path));
  CHILD_CHECK(GetFileAttributesW((path + L".writing").c_str()) == INVALID_FILE_ATTRIBUTES, "no copy left");
  DeleteFileW(filler.c_str());
  // The same append must work once the filler is gone, which shows that the failed attempt left
  // nothing in its way. The two old entries and the new one give count 3.
  CHILD_CHECK(CVersionHistory::Append(path.c_str(), L"1.0.0.3") == 1, "room again");
  CHILD_CHECK(Profile(path, L"count") == L"3" && Profile(path, L"version3") == L"1.0.0.3", Narrow(Profile(path, L"count")));
  return ChildFinish();
}

// Keeps the outcome of a roll back as a list of short texts in order of arrival. Info, success and
// failure are recorded; the other events are ignored, so they cannot upset a comparison with an
// expected list.
class RollBackSink : public IEventImpl<ILiveUpdateEvent, 1> {
 public:
  void OnLiveUpdateSuccess() override { events.push_back(L"success"); }
  void OnLiveUpdateFail(u32 code, const wchar_t* text) override {
    wchar_t b[64];
    // The code is printed in hexadecimal without leading zeros, as in "fail 2c000184 ''". A null
    // text appears as 'null' and can thus be told from an empty one.
    swprintf(b, 64, L"fail %x '%ls'", code, text ? text : L"null");
    events.push_back(b);
  }
  void OnLiveUpdateInfo(stFreshUIData* d) override {
    events.push_back(std::wstring(L"info ") + d->szVersion + L" " + std::to_wstring(d->dwUpdateStrategy) + L" " +
                     d->szDescription + L" " + std::to_wstring(d->bShowUI));
  }
  void OnLiveUpdateFileName(const wchar_t*) override {}
  void OnLiveUpdateDownloadFinished() override {}
  void OnLiveUpdateStarted() override {}
  void OnLiveUpdateAskUser(u32, i32*) override {}
  void OnLiveUpdateSizeNotice(u32, u32, u32) override {}
  std::vector<std::wstring> events;
};

// Packs four parts of 16 bits with the first one highest: V(1, 0, 0, 3) is 0x0001000000000003, and
// comparing the numbers compares the versions. Nothing is masked, so a part above 65535 would
// spill into its neighbour.
u64 V(u32 a, u32 b, u32 c, u32 d) {
  return (static_cast<u64>(a) << 48) | (static_cast<u64>(b) << 32) | (static_cast<u64>(c) << 16) | d;
}

// Each "rollback\<version>\v.txt" holds the version before it; the install folder starts at "3".
TEST_SCENARIO(rollback_cases) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  CreateDirectoryW(HostPath(L"rollback").c_str(), nullptr);
  for (int i = 2; i <= 3; ++i) {
    const std::wstring folder = HostPath(L"rollback\\1.0.0." + std::to_wstring(i));
    CreateDirectoryW(folder.c_str(), nullptr);
    WriteText(folder + L"\\v.txt", std::to_wstring(i - 1));
  }
  const std::wstring history = HostPath(L"config\\version.cfg");
  // end is the last event and folder the content of v.txt afterwards. A lowest version equal to
  // the target is allowed, one above it is refused. The row {1, 2, 3, 2, 3} fails after one step
  // and leaves "2" behind: steps already made are not undone by a later failure.
  struct Row {
    const char* name;
    std::vector<int> history;  // last parts of 1.0.0.x; 0 is the version 0
    u64 current, target, lowest;
    std::wstring end, folder;
  } rows[] = {
      {"two steps", {1, 2, 3}, V(1, 0, 0, 3), V(1, 0, 0, 1), V(1, 0, 0, 1), L"success", L"1"},
      {"current not in the history", {1, 2, 3}, V(1, 0, 0, 5), V(1, 0, 0, 2), 0, L"fail 0 ''", L"3"},
      {"target outside the history", {1, 2, 3}, V(1, 0, 0, 3), V(1, 0, 0, 0), 0, L"fail 0 ''", L"3"},
      {"current is the target", {1, 2, 3}, V(1, 0, 0, 2), V(1, 0, 0, 2), 0, L"success", L"3"},
      {"target above the current", {1, 2, 3}, V(1, 0, 0, 2), V(1, 0, 0, 3), 0, L"fail 0 ''", L"3"},
      {"lowest above the target", {1, 2, 3}, V(1, 0, 0, 3), V(1, 0, 0, 2), V(1, 0, 0, 3), L"fail 0 ''", L"3"},
      {"a history that returns: one step, then no older entry", {1, 2, 3, 2, 3}, V(1, 0, 0, 3), V(1, 0, 0, 1), 0,
       L"fail 0 ''", L"2"},
      {"current version 0", {1, 2, 3}, 0, V(1, 0, 0, 2), 0, L"fail 0 ''", L"3"},
      {"no backup folder for the version left", {1, 2, 3, 4}, V(1, 0, 0, 4), V(1, 0, 0, 3), 0, L"fail 2c000184 ''", L"3"},
      {"empty history", {}, V(1, 0, 0, 3), V(1, 0, 0, 2), 0, L"fail 0 ''", L"3"},
  };
  for (const Row& row : rows) {
    std::wstring text = L"[version]\r\ncount=" + std::to_wstring(row.history.size()) + L"\r\n";
    for (size_t i = 0; i < row.history.size(); ++i) {
      text += L"version" + std::to_wstring(i + 1) + L"=1.0.0." + std::to_wstring(row.history[i]) + L"\r\n";
    }
    WriteText(history, text);
    // Put back for each row, since a row may have changed it; the first one leaves "1".
    WriteText(HostPath(L"v.txt"), L"3");
    RollBackSink sink;
    ILiveUpdate* live = host.Create<ILiveUpdate>(kLiveUpdateId);
    CHILD_CHECK(live != nullptr, row.name);
    if (live == nullptr) continue;
    live->AddEventSink(&sink, 0);
    DWORD start = GetTickCount();
    live->RollBack(row.current, row.target, L"back", row.lowest);
    CHILD_CHECK(GetTickCount() - start < 20000, std::string(row.name) + ": no loop");
    wchar_t target[32];
    swprintf(target, 32, L"%u.%u.%u.%u", static_cast<u32>(row.target >> 48), static_cast<u32>((row.target >> 32) & 0xFFFF),
             static_cast<u32>((row.target >> 16) & 0xFFFF), static_cast<u32>(row.target & 0xFFFF));
    // Refused roll backs announce their target as well, so the info event is expected in each row
    // before the outcome. "back" is the text given to RollBack.
    std::vector<std::wstring> expected = {std::wstring(L"info ") + target + L" 1 back 0", row.end};
    // Compared without pumping messages in between, so RollBack must have delivered its events by
    // the time it returns.
    CHILD_CHECK(sink.events == expected,
                std::string(row.name) + ": " + Narrow(sink.events.empty() ? L"" : sink.events.back()));
    CHILD_CHECK(ReadText(HostPath(L"v.txt")) == row.folder, std::string(row.name) + " at " + Narrow(ReadText(HostPath(L"v.txt"))));
    // Must happen inside the loop body: the object was given the address of sink, which is
    // destroyed at the end of each pass.
    live->Release(0);
  }
  return ChildFinish();
}

// Files and a folder that the updates to 1.0.0.3 removed are only in the backup folders: the roll
// back copies them in and succeeds. ("rollback\1.0.0.3" holds what 1.0.0.2 had.)
TEST_SCENARIO(rollback_removed_files) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  WriteText(HostPath(L"config\\version.cfg"),
            L"[version]\r\ncount=3\r\nversion1=1.0.0.1\r\nversion2=1.0.0.2\r\nversion3=1.0.0.3\r\n");
  // Parents are listed before their children because CreateDirectoryW makes one level at a time.
  for (const wchar_t* folder : {L"rollback", L"rollback\\1.0.0.2", L"rollback\\1.0.0.3", L"rollback\\1.0.0.3\\maps",
                                L"rollback\\1.0.0.3\\maps\\old"}) {
    CreateDirectoryW(HostPath(folder).c_str(), nullptr);
  }
  WriteText(HostPath(L"rollback\\1.0.0.3\\v.txt"), L"2");
  WriteText(HostPath(L"rollback\\1.0.0.3\\removed.txt"), L"removed by 1.0.0.3");
  WriteText(HostPath(L"rollback\\1.0.0.3\\maps\\old\\m.dat"), L"map of 1.0.0.2");
  WriteText(HostPath(L"rollback\\1.0.0.2\\v.txt"), L"1");
  WriteText(HostPath(L"v.txt"), L"3");
  RollBackSink sink;
  ILiveUpdate* live = host.Create<ILiveUpdate>(kLiveUpdateId);
  CHILD_CHECK(live != nullptr, "live update");
  if (live == nullptr) return ChildFinish();
  live->AddEventSink(&sink, 0);
  live->RollBack(V(1, 0, 0, 3), V(1, 0, 0, 1), nullptr, V(1, 0, 0, 1));
  CHILD_CHECK(!sink.events.empty() && sink.events.back() == L"success",
              Narrow(sink.events.empty() ? L"no event" : sink.events.back()));
  CHILD_CHECK(ReadText(HostPath(L"v.txt")) == L"1", Narrow(ReadText(HostPath(L"v.txt"))));
  CHILD_CHECK(ReadText(HostPath(L"removed.txt")) == L"removed by 1.0.0.3", "the removed file is back");
  CHILD_CHECK(ReadText(HostPath(L"maps\\old\\m.dat")) == L"map of 1.0.0.2", "the removed folder is back");
  CHILD_CHECK(GetFileAttributesW(HostPath(L"removed.txt.backup").c_str()) == INVALID_FILE_ATTRIBUTES,
              "nothing was backed up for it");
  live->Release(0);
  return ChildFinish();
}

// A small tmpfs over a folder of the test, unmounted when the test ends.
class Tmpfs {
 public:
  // The folder has to exist before it can serve as a mount point. A failed mount raises no error
  // here; callers must ask mounted() and decide whether they can go on without it.
  Tmpfs(const std::wstring& folder, const char* size) : path_(folder) {
    CreateDirectoryW(path_.c_str(), nullptr);
    target_ = UnixPath(path_);
    ShellRun run = RunLinuxShell(scripts_, "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + target_ + "'");
    mounted_ = run.finished && run.exitCode == 0;
  }
  ~Tmpfs() {
    // Undoes only a mount that succeeded. The -l option detaches it even if a file on it is still
    // open.
    if (mounted_) RunLinuxShell(scripts_, "umount -l '" + target_ + "'");
  }
  bool mounted() const { return mounted_; }

 private:
  TempDir scripts_;
  std::wstring path_;
  std::string target_;
  bool mounted_ = false;
};

// The parent's half of a scenario: builds a folder of its own, runs the named scenario there in a
// child and expects exit code 0, printing the child's report otherwise. The ASSERT macros leave
// just this function, not the calling test.
void ExpectFileScenario(const char* scenario, const std::wstring& argument = L"") {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(AddUpdateStandins(folder));
  HostLibrary writer;
  ASSERT_TRUE(writer.Load());
  CreateDirectoryW((folder / L"config").c_str(), nullptr);
  WriteConfig(&writer, folder, {});
  HostFolder::Result run = folder.Run(scenario, argument);
  EXPECT_EQ(0u, run.exitCode) << scenario << "\n" << run.report;
}

}  // namespace

TEST(PackageInfoFile, BlocksEmptySetsAndAFullDisk) {
  TempDir dir;
  // Declared after dir, so it is destroyed first and the tmpfs is unmounted before the destructor
  // of dir runs.
  Tmpfs small(dir / L"small", "64k");
  // Records the failure but goes on, so the cases that need no small disk are still checked.
  if (!small.mounted()) ADD_FAILURE() << "a tmpfs could not be mounted (needs root); the full-disk case is not run";
  ExpectFileScenario("package_info_writer", small.mounted() ? dir / L"small" : L"");
}
TEST(VersionHistory, TrimMissingReadOnlyAndDamagedFiles) { ExpectFileScenario("version_history"); }
TEST(VersionHistory, AFullDiskKeepsTheHistory) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(AddUpdateStandins(folder));
  // The tmpfs must cover "config" before the child writes its history there. ExpectFileScenario
  // makes its own folder and runs at once, which leaves no moment for the mount, so this test does
  // the steps itself.
  Tmpfs config(folder / L"config", "64k");
  ASSERT_TRUE(config.mounted()) << "a tmpfs could not be mounted (needs root)";
  HostFolder::Result run = folder.Run("version_history_full_disk");
  EXPECT_EQ(0u, run.exitCode) << run.report;
}
TEST(LiveUpdateRollBack, StepsThroughTheHistory) { ExpectFileScenario("rollback_cases"); }
TEST(LiveUpdateRollBack, BringsBackWhatAnUpdateRemoved) { ExpectFileScenario("rollback_removed_files"); }
