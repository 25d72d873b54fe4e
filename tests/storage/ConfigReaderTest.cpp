// The readers of "updateconfig.cfg" and "commonconfig.cfg". Their folder "config" lies beside the
// host program, so each case runs in a child: this program linked into a fresh folder with the two
// libraries. Fixtures are written through the XML configuration component of DruBase.dll.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "storage/CommonConfig.h"
#include "storage/LiveUpdateConfig.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/Exports.h"
#include "vorel/ISymmetryCrypt.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {

// Runs the configuration readers in a child process and checks in the parent what they returned. A
// test writes enciphered files through Writer or WriteFixture, then ChildFolder::Run starts a copy
// of this program with a scenario name. The scenario calls the readers and prints each result with
// Out as a "name=value" line, which Run collects into a map for the test to compare. Fixtures have
// to be written and their writer released before Run, since the two processes share only the
// folder on disk.
const char kDefaultKey[] = "4829305716482930";

// With a length of -1 the conversion counts the terminator too, so the string is made one longer
// and the last character dropped: L"ab" gives n = 3 and a result of 2 bytes. Empty text returns
// early.
std::string Utf8(const std::wstring& w) {
  if (w.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string s(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
  s.pop_back();
  return s;
}

// The reverse of Utf8, with the same extra place for the terminator. The parent uses it to decode
// what the child printed.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &w[0], n);
  w.pop_back();
  return w;
}

// Lowers only A to Z, by adding 32 ('A' 65 becomes 'a' 97); every other character stays as it is.
// Tests use it to build the lower-case paths they expect from the readers.
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  return s;
}

// ---- child side -------------------------------------------------------------------------------

void Out(const char* name, const std::wstring& value) {
  // Each result goes out as one line written straight to the standard output handle, which the
  // parent has pointed at a file. Nothing waits in a C library buffer, and the newline stays a
  // single byte, which Run splits on.
  std::string line = std::string(name) + "=" + Utf8(value) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}
void Out(const char* name, i32 value) { Out(name, std::to_wstring(value)); }

bool StartHost(HostLibrary* host) {
  // On false the scenarios return 2, which the parent sees as "exit" = 2.
  if (!host->Load()) return false;
  ::SetFactoryHandle(host->fact);  // this program's own readers reach DruBase.dll through the factory
  return true;
}

void OutTask(const char* name, const wchar_t* section, const wchar_t* key) {
  // 77 marks a number the reader never wrote. It tells "no configuration object" (77 stays) from
  // "key missing" (overwritten with 0).
  i32 n = 77;
  CLiveUpdateConfig::GetTaskInfo(section, key, &n);
  Out(name, n);
}

void OutTaskText(const char* name, const wchar_t* section, const wchar_t* key, i32 capacity = 260) {
  // "old" plays the same part for text. The capacity is only what the reader is told, so it must
  // not exceed the 260 characters really there.
  wchar_t text[260] = L"old";
  CLiveUpdateConfig::GetTaskInfo(section, key, text, capacity);
  Out(name, text);
}

void OutReaders() {
  OutTask("threads", L"Download", L"threads");
  OutTask("missing", L"Download", L"missing");
  OutTaskText("server", L"Download", L"server");
  // "server.example" has 14 characters and cannot fit in 4, so "old" is expected back.
  OutTaskText("server.small", L"Download", L"server", 4);
  wchar_t text[260] = L"old";
  CLiveUpdateConfig::GetLiveUpdateInfo(L"LiveUpdate", L"url", text, 260);
  Out("url", text);
  // The buffer is marked again before each call; otherwise the previous result could pass for a
  // value this call had written.
  wcscpy(text, L"old");
  CLiveUpdateConfig::GetPatchSavePath(text, 260);
  Out("patch", text);
  wcscpy(text, L"keep");
  CLiveUpdateConfig::GetPatchSavePath(text, 8);
  Out("patch.small", text);
  wcscpy(text, L"old");
  CLiveUpdateConfig::GetInstallPath(text, 260);
  Out("install", text);
  wcscpy(text, L"old");
  CLiveUpdateConfig::GetInstallMonitorWindowName(text, 260);
  Out("window", text);
  CCommonConfig common;
  wcscpy(text, L"old");
  CCommonConfig::GetConfigInfo(L"Notice", L"title", text, 260, L"dflt");
  Out("common.title", text);
  wcscpy(text, L"old");
  CCommonConfig::GetConfigInfo(L"Notice", L"missing", text, 260, L"dflt");
  Out("common.missing", text);
}

TEST_SCENARIO(config_readers) {
  HostLibrary host;
  // The reader lives in its own block, so it is gone before the log is taken while the libraries
  // are still loaded. The log is printed last because its text spans lines that Run adds to the
  // latest name.
  if (!StartHost(&host)) return 2;
  {
    CLiveUpdateConfig reader;
    OutReaders();
  }
  Out("log", host.LogText());
  return 0;
}

TEST_SCENARIO(config_readers_without_component) {
  HostLibrary host;
  if (!StartHost(&host)) return 2;
  // 0x2000011 is the id under which the tests create ITXMLConfig. The refusal is in place before
  // the reader is constructed, so its attempt to get the component fails.
  host.Control(L"refuse 0x2000011");
  {
    CLiveUpdateConfig reader;
    OutReaders();
  }
  Out("log", host.LogText());
  return 0;
}

TEST_SCENARIO(config_reader_lifetime) {
  HostLibrary host;
  if (!StartHost(&host)) return 2;
  // Both objects are on the heap so that the scenario decides when each holder ends. Reads go
  // through static functions and depend on some holder being alive: after the first delete one is
  // left, after the second none.
  CLiveUpdateConfig* first = new CLiveUpdateConfig;
  CLiveUpdateConfig* second = new CLiveUpdateConfig;
  delete first;
  OutTask("kept", L"Download", L"threads");
  // Another writer changes the file; the shared object keeps what it read.
  ITXMLConfig* writer = host.Create<ITXMLConfig>(0x2000011);
  // The relative folder name works because Run starts the child with its own folder as the working
  // directory.
  writer->Init(L"config", reinterpret_cast<const u8*>(kDefaultKey), 16);
  writer->SetInt(L"updateconfig.cfg", L"UpdateConfig\\Download\\threads", 9);
  writer->Release(0);
  OutTask("cached", L"Download", L"threads");
  delete second;
  OutTask("released", L"Download", L"threads");
  // A new first holder reads the file afresh, so the 9 written above shows up now and not the 4
  // held before.
  CLiveUpdateConfig third;
  OutTask("reopened", L"Download", L"threads");
  return 0;
}

TEST_SCENARIO(config_reader_retry) {
  HostLibrary host;
  if (!StartHost(&host)) return 2;
  host.Control(L"refuse 0x2000011");
  // This object is constructed while the component is refused, yet it counts as a holder. That is
  // why the value can still be read after the second object is deleted and goes away only with
  // this one.
  CLiveUpdateConfig* failed = new CLiveUpdateConfig;
  OutTask("refused", L"Download", L"threads");
  host.Control(L"reset");
  CLiveUpdateConfig* second = new CLiveUpdateConfig;
  OutTask("retried", L"Download", L"threads");
  delete second;
  OutTask("still.held", L"Download", L"threads");
  delete failed;
  OutTask("released", L"Download", L"threads");
  return 0;
}

TEST_SCENARIO(config_reader_threads) {
  HostLibrary host;
  if (!StartHost(&host)) return 2;
  // Four threads make 40 rounds each, 160 in all, and every round creates and destroys a reader.
  // The shared object can thus come and go while other threads read. The counter is atomic because
  // all of them may raise it.
  std::atomic<int> wrong(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        CLiveUpdateConfig reader;
        // The start values differ from the fixture's, so a read that writes nothing counts as
        // wrong.
        i32 n = -1;
        wchar_t server[260] = L"";
        CLiveUpdateConfig::GetTaskInfo(L"Download", L"threads", &n);
        CLiveUpdateConfig::GetTaskInfo(L"Download", L"server", server, 260);
        if (n != 4 || wcscmp(server, L"server.example") != 0) ++wrong;
      }
    });
  }
  // The threads hold references to the local counter, so they must end before it is read and goes
  // out of scope.
  for (auto& th : threads) th.join();
  Out("wrong", wrong.load());
  return 0;
}

// ---- parent side ------------------------------------------------------------------------------

class ChildFolder {
 public:
  ChildFolder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring from(self);
    // Cutting after the last backslash keeps the separator: "C:\t\tests.exe" becomes "C:\t\",
    // ready for the library names. Program and libraries then sit together in the new folder,
    // where the child looks for "config".
    from.resize(from.rfind(L'\\') + 1);
    exe_ = dir_ / L"host.exe";
    Link(std::wstring(self), exe_);
    for (const wchar_t* dll : {L"DruBase.dll", L"DruFact.dll"}) Link(from + dll, dir_ / dll);
  }
  const std::wstring& path() const { return dir_.path(); }
  std::wstring config() const { return dir_ / L"config"; }
  const TempDir& dir() const { return dir_; }

  // The child's "name=value" lines; "exit" holds its exit code.
  std::map<std::string, std::wstring> Run(const char* scenario) {
    std::map<std::string, std::wstring> values;
    std::wstring outPath = dir_ / (L"out-" + Wide(scenario) + L".txt");
    // The handle has to be inheritable, and CreateProcessW has to be told to inherit, or the child
    // could not write to the file. CREATE_ALWAYS empties it, so a second run of the same scenario
    // does not see old lines.
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    std::wstring command = L"\"" + exe_ + L"\" --scenario=" + Wide(scenario);
    STARTUPINFOW si = {sizeof(si)};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = si.hStdError = out;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    BOOL started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, dir_.path().c_str(), &si, &pi);
    CloseHandle(out);
    // The map is still empty here, so a test looking up "exit" finds an empty string and not "0".
    if (!started) return values;
    // Waits up to 60 seconds in polls of no length. A child still running then is ended, and
    // "exit" keeps the start value 0xFFFFFFFF, so it cannot look like success.
    bool ended = PumpUntil([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }, 60000);
    DWORD code = 0xFFFFFFFF;
    if (ended) GetExitCodeProcess(pi.hProcess, &code);
    if (!ended) TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    values["exit"] = std::to_wstring(code);
    std::string text = TempDir::Read(outPath), last;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      // A last line without a newline runs to the end of the text; at then passes the size and the
      // loop stops.
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      size_t eq = line.find('=');
      // Log text runs over several lines; they belong to the last name.
      if (eq != std::string::npos && line.find_first_of(" [") > eq) {
        last = line.substr(0, eq);
        values[last] = Wide(line.substr(eq + 1));
      } else if (!last.empty()) {
        values[last] += L"\n" + Wide(line);
      }
      at = end + 1;
    }
    return values;
  }

 private:
  static void Link(const std::wstring& from, const std::wstring& to) {
    // A hard link saves copying but cannot cross volumes, so a plain copy is the fallback.
    if (!CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) CopyFileW(from.c_str(), to.c_str(), FALSE);
  }
  TempDir dir_;
  std::wstring exe_;
};

class ConfigReader : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host_.Load()); }
  // A writer on the child's folder "config", enciphering with the given key.
  ITXMLConfig* Writer(const char* key = kDefaultKey) {
    // The caller owns the returned object and ends it with Release(0).
    ITXMLConfig* c = host_.Create<ITXMLConfig>(0x2000011);
    EXPECT_EQ(1, c->Init(child_.config().c_str(), reinterpret_cast<const u8*>(key), 16));
    return c;
  }
  void WriteFixture(const char* key = kDefaultKey) {
    ITXMLConfig* w = Writer(key);
    const wchar_t* f = L"updateconfig.cfg";
    // The path in updateconfig.cfg starts with "UpdateConfig", which callers of the readers leave
    // out: they pass "Download" and "threads". The path in commonconfig.cfg has no such first
    // part.
    w->SetString(f, L"UpdateConfig\\ProjectOption\\projectname", L"Game One");
    // The placeholder stands here twice, so replacing just the first one would fail the test.
    w->SetString(f, L"UpdateConfig\\LiveUpdate\\url", L"http://h/${PROJECTNAME}/get/${PROJECTNAME}.exe");
    w->SetInt(f, L"UpdateConfig\\Download\\threads", 4);
    w->SetString(f, L"UpdateConfig\\Download\\server", L"server.example");
    w->SetString(f, L"UpdateConfig\\LiveUpdatePath\\downloadpath", L"..\\Patch");
    // Mixed separators, "." and ".." in one value: "Dir\.." cancels out and "Sub/./" loses its
    // dot, which leaves "sub\game" under the child's folder.
    w->SetString(f, L"UpdateConfig\\InstallRelativePath\\installrelativepath", L"Sub/./Dir\\..\\Game");
    w->SetString(L"commonconfig.cfg", L"Notice\\title", L"\x66F4\x65B0");
    w->Release(0);
  }
  std::wstring Parent() const {
    // The folder above the child's, where the download path "..\Patch" ends up.
    std::wstring p = child_.path();
    return p.substr(0, p.rfind(L'\\'));
  }
  HostLibrary host_;
  ChildFolder child_;
};

}  // namespace

TEST_F(ConfigReader, ReadsValuesOfBothFiles) {
  WriteFixture();
  auto v = child_.Run("config_readers");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"4", v["threads"]);
  EXPECT_EQ(L"0", v["missing"]) << "a missing number overwrites the caller's value with 0";
  EXPECT_EQ(L"server.example", v["server"]);
  EXPECT_EQ(L"old", v["server.small"]) << "a value that does not fit leaves the buffer";
  EXPECT_EQ(L"http://h/Game One/get/Game One.exe", v["url"]);
  EXPECT_EQ(Lower(Parent() + L"\\patch"), v["patch"]);
  EXPECT_EQ(L"keep", v["patch.small"]);
  EXPECT_EQ(Lower(child_.path() + L"\\sub\\game"), v["install"]);
  // The space of "Game One" becomes an underscore in the window name, while the url above keeps
  // it.
  EXPECT_EQ(L"Game_One_INSTALL_MONITOR_WINDOW", v["window"]);
  EXPECT_EQ(L"\x66F4\x65B0", v["common.title"]);
  EXPECT_EQ(L"dflt", v["common.missing"]);
  const std::wstring& log = v["log"];
  EXPECT_NE(std::wstring::npos, log.find(L"CLiveUpdateConfig::GetTaskInfo, Section=Download, Key=threads, Value=4"));
  EXPECT_NE(std::wstring::npos, log.find(L"CLiveUpdateConfig::GetTaskInfo, Section=Download, Key=server, "
                                         L"Value=server.example"));
  EXPECT_NE(std::wstring::npos, log.find(L"CLiveUpdateConfig::GetLiveUpdateInfo, Section=LiveUpdate, Key=url, "
                                         L"Value=http://h/Game One/get/Game One.exe"));
  EXPECT_NE(std::wstring::npos, log.find(L"Key=server, value of 14 characters does not fit 4"));
  EXPECT_NE(std::wstring::npos, log.find(L"CLiveUpdateConfig::GetPatchSavePath, PatchSavePath=" + v["patch"]));
  EXPECT_NE(std::wstring::npos, log.find(L"CLiveUpdateConfig::GetInstallPath, InstallPath=" + v["install"]));
  EXPECT_NE(std::wstring::npos,
            log.find(L"CLiveUpdateConfig::GetInstallMonitorWindowName, WindowName=Game_One_INSTALL_MONITOR_WINDOW"));
}

TEST_F(ConfigReader, MissingFilesGiveDefaultsAndAreCreatedEnciphered) {
  // No fixture is written, so the child starts without a "config" folder and its reads have to
  // create both files.
  auto v = child_.Run("config_readers");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"0", v["threads"]);
  EXPECT_EQ(L"", v["server"]);
  EXPECT_EQ(L"", v["url"]);
  EXPECT_EQ(Lower(child_.path() + L"\\updatefile"), v["patch"]);
  EXPECT_EQ(child_.path(), v["install"]);
  EXPECT_EQ(L"_INSTALL_MONITOR_WINDOW", v["window"]);
  EXPECT_EQ(L"dflt", v["common.title"]);
  for (const wchar_t* name : {L"updateconfig.cfg", L"commonconfig.cfg"}) {
    std::string bytes = TempDir::Read(child_.config() + L"\\" + name);
    ISymmetryCrypt* crypt = host_.Create<ISymmetryCrypt>(64);
    std::vector<u8> plain(bytes.size() + 1);
    // The length goes in as the room available and comes back as the size of the plain text, which
    // is then used to cut the buffer.
    i32 length = static_cast<i32>(plain.size());
    ASSERT_EQ(1, crypt->Decrypt(reinterpret_cast<const u8*>(bytes.data()), static_cast<i32>(bytes.size()),
                                reinterpret_cast<const u8*>(kDefaultKey), plain.data(), &length))
        << Utf8(name);
    crypt->Release(0);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n", std::string(plain.begin(), plain.begin() + length));
  }
}

TEST_F(ConfigReader, WithoutTheComponentReadsLeaveBuffersAndPathsFallBack) {
  // The files exist and are complete, so the marks left in the results come from the refused
  // component alone. Even the default text of the common reader is not applied then.
  WriteFixture();
  auto v = child_.Run("config_readers_without_component");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"77", v["threads"]);
  EXPECT_EQ(L"old", v["server"]);
  EXPECT_EQ(L"old", v["url"]);
  EXPECT_EQ(Lower(child_.path() + L"\\updatefile"), v["patch"]);
  EXPECT_EQ(child_.path(), v["install"]);
  EXPECT_EQ(L"old", v["common.title"]);
  EXPECT_EQ(std::wstring::npos, v["log"].find(L"GetTaskInfo"));
}

TEST_F(ConfigReader, SharedObjectLivesFromTheFirstHolderToTheLast) {
  WriteFixture();
  auto v = child_.Run("config_reader_lifetime");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"4", v["kept"]);
  EXPECT_EQ(L"4", v["cached"]);
  EXPECT_EQ(L"77", v["released"]);
  EXPECT_EQ(L"9", v["reopened"]);
}

TEST_F(ConfigReader, AFailedCreationIsRetriedAndStillCountsAsAHolder) {
  WriteFixture();
  auto v = child_.Run("config_reader_retry");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"77", v["refused"]);
  EXPECT_EQ(L"4", v["retried"]);
  EXPECT_EQ(L"4", v["still.held"]);
  EXPECT_EQ(L"77", v["released"]);
}

TEST_F(ConfigReader, ReadersOnManyThreadsTakeTurns) {
  WriteFixture();
  auto v = child_.Run("config_reader_threads");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"0", v["wrong"]);
}

TEST_F(ConfigReader, KeyIsASettingOfTheFrameworkFile) {
  const char* key = "ZYXWVUTSRQPONMLK";
  WriteFixture(key);
  // The ini file lies beside the child's program and names the same 16 characters the fixture was
  // enciphered with.
  child_.dir().Write(L"Vorel.ini", std::string("[LiveUpdateConfig]\r\nCipherKey=") + key + "\r\n");
  auto v = child_.Run("config_readers");
  ASSERT_EQ(L"0", v["exit"]);
  EXPECT_EQ(L"4", v["threads"]);
  EXPECT_EQ(L"\x66F4\x65B0", v["common.title"]);

  // Not 16 printable characters: the built-in key, with an error line.
  child_.dir().Write(L"Vorel.ini", "[LiveUpdateConfig]\r\nCipherKey=short\r\n");
  // "short" has 5 characters, so the built-in key is used on files made with the other one.
  // Nothing can be read, and the number comes back as 0, as for a missing key.
  v = child_.Run("config_readers");
  EXPECT_EQ(L"0", v["threads"]) << "the file is enciphered with the other key";
  EXPECT_NE(std::wstring::npos, v["log"].find(L"is not 16 printable characters; the built-in key is used"));
}

TEST(ConfigReaderPath, Normalisation) {
  struct Case {
    const wchar_t* in;
    i32 capacity;
    const wchar_t* out;
    i32 result;
  } cases[] = {
      {L"C:\\Games\\App\\..\\Patch", 260, L"c:\\games\\patch", 1},
      {L"C:/A/./B/", 260, L"c:\\a\\b\\", 1},
      {L"  x\\Y  ", 260, L"x\\y", 1},
      {L"a\\.\\.\\b", 260, L"a\\b", 1},
      {L"a\\b\\..\\..\\c", 260, L"c", 1},
      {L"\\..\\A", 260, L"\\..\\a", 0},
      {L"c:\\..\\X", 260, L"c:\\..\\x", 0},
      {L"ABC", 3, L"ABC", 1},
      {L"ABC", 4, L"abc", 0},
      {L"", 10, L"", 1},
  };
  // Text and result are checked apart, as a path whose ".." has nothing to go up to is still
  // lowered but gives 0. The capacity includes the terminator: "ABC" needs 4, and with 3 it stays
  // unchanged.
  for (const Case& c : cases) {
    // The path is rewritten in place, so each case works on a copy. The capacity passed may be
    // smaller than the real buffer to test the limit.
    wchar_t buffer[260];
    wcscpy(buffer, c.in);
    EXPECT_EQ(c.result, CLiveUpdateConfig::NormalizePath(buffer, c.capacity)) << Utf8(c.in);
    EXPECT_STREQ(c.out, buffer) << Utf8(c.in);
  }
}
