// The strategy manager (281) through DruBase.dll in a child with its own host folder: download
// types read from "config\Dltype.xml" and "config\DlPredefined.xml" (UTF-8, as the stand-in XML
// component reads them), the cache and registered objects, and the downloader ids.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IStrategyManager.h"

using namespace Vorel;

namespace {

// Runs the strategy manager against config files written by the test itself. A type is looked up
// in the type file, its values are laid over the defaults, and the sets it names are taken from
// the server file below; the result comes back as a config object that Fetch reads out into plain
// values. The two scenarios run in child processes, where they can write, damage and delete these
// files; the id test runs in this process. Inside a scenario the cases share state, so their order
// matters.
const char kPredefined[] = R"(<?xml version="1.0" encoding="utf-8"?>
<predefined>
  <p2p>
    <full>
      <peerserver><tcp ip="1.1.1.1" port="7001"/><udp ip="1.1.1.2" port="7002"/></peerserver>
      <p2pnetserver><udp ip="net-udp.example" port="7004"/><tcp ip="net-tcp.example" port="7003"/></p2pnetserver>
      <onlineserver ip="online.example" tcpport="7005" udpport="7006"/>
      <stunserver ip="stun.example" port="7007"/>
      <url2hashserver ip="u2h.example" port="7008"/>
      <hash2urlserver ip="h2u.example" port="7009"/>
      <statserver ip="stat.example" port=" 7010 "/>
    </full>
    <nostat>
      <peerserver><tcp ip="1.1.1.1" port="7001"/><udp ip="1.1.1.2" port="7002"/></peerserver>
      <p2pnetserver><tcp ip="a" port="1"/><udp ip="b" port="2"/></p2pnetserver>
      <onlineserver ip="c" tcpport="3" udpport="4"/>
      <stunserver ip="d" port="5"/>
      <url2hashserver ip="e" port="6"/>
      <hash2urlserver ip="f" port="7"/>
      <statserver ip="g"/>
    </nostat>
    <nopeer><stunserver ip="d" port="5"/></nopeer>
  </p2p>
  <http>
    <two count="2" detectport="9100"><server ip="10.0.0.1" port="8080"/><server ip="dl.example" port="70000"/></two>
    <short count="3"><server ip="10.0.0.1" port="80"/><server ip="10.0.0.2" port="81"/></short>
    <many count="100"><server ip="10.0.0.1" port="80"/></many>
    <minus count="-1"><server ip="10.0.0.1" port="80"/></minus>
    <abc count="abc"><server ip="10.0.0.1" port="80"/></abc>
    <nocount><server ip="10.0.0.1" port="80"/></nocount>
    <noport count="1"><server ip="10.0.0.1"/></noport>
    <longhost count="1"><server ip="HOST63" port="80"/></longhost>
    <okhost count="1"><server ip="HOST62" port="80"/></okhost>
  </http>
</predefined>
)";

// Each type below the defaults isolates one rule: an override, a peer-to-peer set, a missing or
// malformed value, or a demand command. The blanks in " two " and the trailing letter in " 90x"
// are deliberate input for the parser. "Override" and "override" differ only in case and must stay
// two types. PATH260 is a marker that is filled in before the file is written.
const char kTypes[] = R"(<?xml version="1.0" encoding="utf-8"?>
<DlType>
  <Default>
    <Http server=" two "/>
    <Path ServerPath="res/" LocalPath="C:\game\"/>
    <param BandWidth="300" TimeOut="60" NoDataArriveTimeOut="20"/>
  </Default>
  <plain/>
  <Override><HTTP server="short"/><path ServerPath="pkg/" LocalPath="D:\pkg\"/><PARAM TimeOut=" 90x"/></Override>
  <override><Http server="okhost"/></override>
  <Peer><P2P param="full" customid="42"/></Peer>
  <PeerMissing><P2P param="nostat" customid="1"/></PeerMissing>
  <PeerNoServers><P2P param="nopeer" customid="1"/></PeerNoServers>
  <PeerUnknownSet><P2P param="absent" customid="1"/></PeerUnknownSet>
  <PeerNoId><P2P param="full"/></PeerNoId>
  <NoLocal><Path ServerPath="res/"/></NoLocal>
  <Many><Http server="many"/></Many>
  <Minus><Http server="minus"/></Minus>
  <Abc><Http server="abc"/></Abc>
  <NoCount><Http server="nocount"/></NoCount>
  <NoPort><Http server="noport"/></NoPort>
  <LongHost><Http server="longhost"/></LongHost>
  <LongPath><Path ServerPath="res/" LocalPath="PATH260"/></LongPath>
  <ToTemp><demand list="A;DL2TEM C:\tmp\ ;B"/></ToTemp>
  <NoSemicolon><demand list="A;DL2TEM C:\tmp\"/></NoSemicolon>
</DlType>
)";

// Replaces the first occurrence only, which is enough as each marker stands once in its text. A
// text without the marker comes back unchanged.
std::string Replace(std::string text, const std::string& what, const std::string& with) {
  size_t at = text.find(what);
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

// Writes both files anew. CREATE_ALWAYS drops the old content, so a shorter text leaves no tail of
// the one before. The directory may exist already; that failure does not matter.
void WriteConfig(const std::string& types, const std::string& predefined) {
  CreateDirectoryW(HostPath(L"config").c_str(), nullptr);
  for (auto file : {std::make_pair(std::wstring(L"config\\Dltype.xml"), &types),
                    std::make_pair(std::wstring(L"config\\DlPredefined.xml"), &predefined)}) {
    std::wstring path = HostPath(file.first);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n = 0;
    WriteFile(f, file.second->data(), static_cast<DWORD>(file.second->size()), &n, nullptr);
    CloseHandle(f);
  }
}

void WriteStandardConfig() {
  // The three characters of the drive prefix plus 257 make a path of 260 characters, which the
  // LongPath type must fail on.
  std::string types = Replace(kTypes, "PATH260", "C:\\" + std::string(257, 'p'));
  // The markers mark the limit for host names: 64 characters are refused, while the 63 filled in
  // on the next line are accepted and come back whole. Both work on copies, so the constants keep
  // their markers.
  std::string predefined = Replace(kPredefined, "HOST63", std::string(64, 'h'));
  WriteConfig(types, Replace(predefined, "HOST62", std::string(63, 'h')));
}

// What a config object answered, copied out so that the checks need no further calls on it. The
// numbers and structures start at zero, so a getter that writes nothing leaves a value that can be
// told apart.
struct Read {
  bool found = false;
  std::wstring server, save, substitute, commands, type;
  IPPortPacketList list = {};
  u16 detect = 0;
  u32 bandwidth = 0, timeout = 0, nodata = 0;
  P2PParam p2p = {};
};

// Asks for a type and reads the resulting object through its getters. When the type is not found,
// the returned record keeps found at false and its starting values. A caller that needs the object
// itself, to compare identities, passes got.
std::unique_ptr<Read> Fetch(IStrategyManager* m, const wchar_t* type, IDownloadConfig** got = nullptr) {
  std::unique_ptr<Read> r(new Read());
  // Starts as a pointer that is neither null nor usable. If a failing call did not write null to
  // it, the check for null in the failing cases would notice.
  IDownloadConfig* c = reinterpret_cast<IDownloadConfig*>(1);
  r->found = m->GetDownloadParam(type, &c) == 1;
  if (got != nullptr) *got = c;
  if (!r->found || c == nullptr) return r;
  // The path getters append the current file to the configured directories, so one has to be set
  // before they are read.
  c->SetCurrentFile(L"f.bin");
  wchar_t out[1024] = L"";
  // Calls one of the text getters, which share a signature, through a member pointer. A getter
  // that reports failure gives "-", so that it is not mistaken for an empty text.
  auto text = [&](i32 (IDownloadConfig::*getter)(wchar_t*, i32)) {
    return (c->*getter)(out, 1024) ? std::wstring(out) : std::wstring(L"-");
  };
  r->server = text(&IDownloadConfig::GetServerPath);
  r->save = text(&IDownloadConfig::GetSaveFileName);
  r->substitute = text(&IDownloadConfig::GetSubstituteFileName);
  r->commands = text(&IDownloadConfig::GetCommandList);
  r->type = text(&IDownloadConfig::GetDownloaderType);
  c->GetIPPortPackets(&r->list);
  c->GetDetectPort(&r->detect);
  c->GetBandWidth(&r->bandwidth);
  c->GetTimeOut(&r->timeout);
  c->GetNoDataArriveTimeOut(&r->nodata);
  c->GetP2PParam(&r->p2p);
  return r;
}

// Picks up a variable called row at the place of use, so a case must keep that name for its
// parameter.
#define ROW_CHECK(condition) CHILD_CHECK(condition, row)

}  // namespace

// Runs its cases in order on one manager, so the cache and the registrations of one case are still
// there in the next. The code 100 marks a library that did not load, apart from the results of the
// checks.
TEST_SCENARIO(strategy_manager_types) {
  HostLibrary host;
  if (!host.Load()) return 100;
  WriteStandardConfig();
  IStrategyManager* m = host.Create<IStrategyManager>(IStrategyManager::DefaultComponentID);
  CHILD_CHECK(m != nullptr, "created");
  if (m == nullptr) return ChildFinish();
  struct Case {
    const char* name;
    std::function<void(const char* row)> run;
  };
  std::vector<Case> cases = {
      {"the defaults serve a type without values of its own", [&](const char* row) {
         auto r = Fetch(m, L"plain");
         // The default paths and the file name are joined as they stand: "res/" and "f.bin" give
         // "res/f.bin". Without a command that moves the download, the substitute is the bare file
         // name.
         ROW_CHECK(r->found && r->server == L"res/f.bin" && r->save == L"C:\\game\\f.bin" && r->substitute == L"f.bin");
         ROW_CHECK(r->bandwidth == 300 && r->timeout == 60 && r->nodata == 20 && r->detect == 9100);
         // The address is stored in network byte order: the bytes 10, 0, 0, 1 read as a
         // little-endian number give 0x0100000A.
         ROW_CHECK(r->list.count == 2 && std::wstring(r->list.packets[0].host) == L"10.0.0.1" &&
                   r->list.packets[0].ip == 0x0100000Au && r->list.packets[0].port == 8080);
         // A host name keeps ip 0; ports keep their low 16 bits.
         ROW_CHECK(std::wstring(r->list.packets[1].host) == L"dl.example" && r->list.packets[1].ip == 0 &&
                   r->list.packets[1].port == (70000 & 0xFFFF));
         // The default group holds a host name besides a numeric address; the group with numeric
         // addresses only, in the next case, gives the IP group downloader instead.
         ROW_CHECK(r->type == L"URLGROUPDOWNLOADER");
       }},
      {"a type's values replace the defaults; element names ignore case, type names do not", [&](const char* row) {
         auto r = Fetch(m, L"Override");
         ROW_CHECK(r->found && r->server == L"pkg/f.bin" && r->save == L"D:\\pkg\\f.bin");
         // " 90x" is read as 90: the blank is skipped and reading stops at the letter. The
         // bandwidth is absent from this type's own parameters, so the default 300 stays;
         // overriding works value by value there.
         ROW_CHECK(r->timeout == 90 && r->bandwidth == 300 && r->detect == 0);  // "short" names no probe port
         // "count" 3 with two servers: only the two that were read are kept.
         ROW_CHECK(r->list.count == 2 && r->list.packets[1].ip == 0x0200000Au && r->type == L"IPGROUPDOWNLOADER");
         IDownloadConfig *upper = nullptr, *lower = nullptr;
         Fetch(m, L"Override", &upper);
         auto l = Fetch(m, L"override", &lower);
         // Each spelling has its own object, so the cache too compares type names with case.
         ROW_CHECK(upper != nullptr && lower != nullptr && upper != lower);
         ROW_CHECK(l->found && l->list.count == 1 && std::wstring(l->list.packets[0].host) == std::wstring(63, L'h'));
       }},
      {"a peer-to-peer set is read whole, tcp and udp in document order", [&](const char* row) {
         auto r = Fetch(m, L"Peer");
         const P2PParam& p = r->p2p;
         ROW_CHECK(r->found && r->type == L"P2PDOWNLOADER" && p.customid == 42);
         ROW_CHECK(std::wstring(p.TCPServerIP) == L"1.1.1.1" && p.TCPServerPort == 7001 &&
                   std::wstring(p.UDPServerIP) == L"1.1.1.2" && p.UDPServerPort == 7002);
         // This set lists udp before tcp, unlike the peer server, and each address must still land
         // in the fields of its own protocol.
         ROW_CHECK(std::wstring(p.P2PNetTCPSvrIP) == L"net-tcp.example" && p.P2PNetTCPPort == 7003 &&
                   std::wstring(p.P2PNetUDPSvrIP) == L"net-udp.example" && p.P2PNetUDPPort == 7004);
         ROW_CHECK(std::wstring(p.OnlineServerIP) == L"online.example" && p.OnlineServerTcpPort == 7005 &&
                   p.OnlineServerUdpPort == 7006 && std::wstring(p.STUNServerIP) == L"stun.example" &&
                   p.STUNServerPort == 7007);
         // The port of the last server is written as " 7010 ", with blanks on both sides, and must
         // still read as 7010.
         ROW_CHECK(std::wstring(p.Url2HashServerIP) == L"u2h.example" && p.Url2HashServerPort == 7008 &&
                   std::wstring(p.Hash2UrlServerIP) == L"h2u.example" && p.Hash2UrlServerPort == 7009 &&
                   std::wstring(p.StatServerIP) == L"stat.example" && p.StatServerPort == 7010);
         // The "http" part after "p2p" is still read: the type keeps the default group.
         ROW_CHECK(r->list.count == 2);
       }},
      {"an unknown peer-to-peer set changes nothing", [&](const char* row) {
         auto r = Fetch(m, L"PeerUnknownSet");
         // Compare with the types in the failing list, whose sets exist but are incomplete: an
         // unknown set name is passed over, and the type is served from the default group.
         ROW_CHECK(r->found && r->type == L"URLGROUPDOWNLOADER" && r->p2p.TCPServerIP[0] == L'\0');
       }},
      {"the DL2TEM command moves the download and leaves the list", [&](const char* row) {
         auto r = Fetch(m, L"ToTemp");
         // The command's path becomes the save directory and the former local path becomes the
         // substitute. The command is taken out together with its semicolon, so "A;B" is left.
         ROW_CHECK(r->found && r->save == L"C:\\tmp\\f.bin" && r->substitute == L"C:\\game\\f.bin" && r->commands == L"A;B");
         auto n = Fetch(m, L"NoSemicolon");
         // At the end of the list, without a closing semicolon, the command is not recognised: it
         // stays in the list as text and the paths do not change.
         ROW_CHECK(n->found && n->save == L"C:\\game\\f.bin" && n->commands == L"A;DL2TEM C:\\tmp\\");
       }},
      {"types that cannot be built whole fail, log, and are tried again", [&](const char* row) {
         // In order: a path element without its local path, which the default does not fill in; a
         // negative, a non-numeric and a missing count; a server without a port; a host name and a
         // path that are too long; a peer-to-peer set without a statistics port, one without most
         // of its servers, and a type without a custom id; a type that is not in the file; and one
         // that differs in case.
         const wchar_t* failing[] = {L"NoLocal", L"Minus", L"Abc", L"NoCount", L"NoPort", L"LongHost", L"LongPath",
                                     L"PeerMissing", L"PeerNoServers", L"PeerNoId", L"Absent", L"plaiN"};
         for (const wchar_t* type : failing) {
           IDownloadConfig* got = nullptr;
           auto r = Fetch(m, type, &got);
           // A failure must also set the out pointer to null, not merely return 0.
           CHILD_CHECK(!r->found && got == nullptr, std::string(row) + " : " + Narrow(type));
           std::wstring line = std::wstring(L"[Download][]Download type : ") + type + L" not founded in disk config file!";
           CHILD_CHECK(host.LogText().find(line) != std::wstring::npos, Narrow(line));
         }
         // A null type name is refused before the out pointer is used, so null is accepted there
         // too.
         ROW_CHECK(m->GetDownloadParam(nullptr, nullptr) == 0);
         auto many = Fetch(m, L"Many");  // count 100 is held at 64; one server is there
         ROW_CHECK(many->found && many->list.count == 1);
       }},
      {"the cache hands out one object per type until it is unregistered", [&](const char* row) {
         IDownloadConfig *a = nullptr, *b = nullptr, *c = nullptr;
         Fetch(m, L"plain", &a);
         Fetch(m, L"plain", &b);
         // The same address twice means that the second call was answered from the cache.
         ROW_CHECK(a != nullptr && a == b);
         m->UnregisterDownloadConfig(L"plain");
         // The type is read from the files again. The new object could be given the old one's
         // address, so comparing c with a would prove nothing, and only the content is checked.
         auto r = Fetch(m, L"plain", &c);
         ROW_CHECK(r->found && r->save == L"C:\\game\\f.bin");
       }},
      {"registered objects win, and stay their registrant's", [&](const char* row) {
         IDownloadConfig* own = host.Create<IDownloadConfig>(IDownloadConfig::DefaultComponentID);
         DownloadParamBlock* block = new DownloadParamBlock();
         wcscpy(block->LocalPath, L"E:\\own\\");
         wcscpy(block->IPPortPackets[0].host, L"10.9.9.9");
         block->IPPortPacketCount = 1;
         ROW_CHECK(own->Init(block) == 1);
         // The block is gone before the object is used. The save path still read at the end of
         // this case shows that Init took a copy.
         delete block;
         m->RegisterDownloadConfig(L"Registered", own);
         // This name is already cached from the case before, and the registered object must take
         // its place.
         m->RegisterDownloadConfig(L"plain", own);
         // A null name has to be tolerated without effect.
         m->RegisterDownloadConfig(nullptr, own);
         IDownloadConfig* got = nullptr;
         ROW_CHECK(m->GetDownloadParam(L"Registered", &got) == 1 && got == own);
         ROW_CHECK(m->GetDownloadParam(L"plain", &got) == 1 && got == own);
         m->UnregisterDownloadConfig(L"Registered");
         ROW_CHECK(m->GetDownloadParam(L"Registered", &got) == 0);
         // Releases the manager while "plain" is still registered to own. The object must survive
         // this, as the checks below go on using it, and the test releases it itself.
         m->Release(0);
         // Tells the loop and the cleanup below that the manager is gone. This case therefore has
         // to stay the last one.
         m = nullptr;
         wchar_t out[64] = L"";
         own->SetCurrentFile(L"x");
         ROW_CHECK(own->GetSaveFileName(out, 64) == 1 && std::wstring(out) == L"E:\\own\\x");
         own->Release(0);
       }},
  };
  for (const Case& c : cases) {
    if (m == nullptr) break;
    c.run(c.name);
  }
  if (m != nullptr) m->Release(0);
  // Has to come before the unload check, which expects no component to be left.
  host.ReleaseSingletons();
  CHILD_CHECK(host.VorelDllCanUnloadNow() == 1, "every component released");
  return ChildFinish();
}

// Files that are missing, damaged or of another root fail every type, with the Part's lines.
TEST_SCENARIO(strategy_manager_bad_files) {
  HostLibrary host;
  if (!host.Load()) return 100;
  // A null line means that the case expects no particular log text, not that it succeeds: both
  // damaged files fail without one being checked.
  struct Case {
    const char* name;
    std::string types, predefined;
    const wchar_t* line;
  };
  // The smallest pair that works: a type without defaults or any path element is still found, as
  // long as its server group exists.
  const std::string good = "<DlType><T><Http server=\"g\"/></T></DlType>";
  const std::string servers = "<predefined><http><g count=\"1\"><server ip=\"10.0.0.1\" port=\"80\"/></g></http></predefined>";
  std::vector<Case> cases = {
      {"both good", good, servers, nullptr},
      {"damaged type file", "<DlType><T>", servers, nullptr},
      {"type file of another root", "<Types><T/></Types>", servers, L"[Download][CStrategyManager::GetParam]dltype.xml error!"},
      {"damaged server file", good, "<predefined><http>", nullptr},
      {"server file of another root", good, "<servers/>",
       L"[Download][CStrategyManager::ReadDownloadPredefinedParam]Dlpredefined.xml error!"},
  };
  // Each case takes a new manager, because one that has loaded its files would not read the
  // changed ones. The log is cleared as well, so that a line from an earlier case cannot satisfy
  // the check.
  for (const Case& c : cases) {
    WriteConfig(c.types, c.predefined);
    host.Clear();
    IStrategyManager* m = host.Create<IStrategyManager>(IStrategyManager::DefaultComponentID);
    IDownloadConfig* got = nullptr;
    i32 found = m->GetDownloadParam(L"T", &got);
    // Success is expected only when both texts are the good ones. Comparing the texts is needed
    // because the damaged cases have a null line too.
    CHILD_CHECK(found == (c.line == nullptr && c.types == good && c.predefined == servers ? 1 : 0), c.name);
    if (c.line != nullptr) CHILD_CHECK(host.LogText().find(c.line) != std::wstring::npos, c.name);
    m->Release(0);
  }
  // Only the server file is removed; the type file left by the last case is a good one, so the
  // failure comes from the missing file alone.
  DeleteFileW(HostPath(L"config\\DlPredefined.xml").c_str());
  IStrategyManager* m = host.Create<IStrategyManager>(IStrategyManager::DefaultComponentID);
  IDownloadConfig* got = nullptr;
  CHILD_CHECK(m->GetDownloadParam(L"T", &got) == 0, "missing server file");
  WriteConfig(good, servers);  // loading is tried again until both files have loaded
  // The same manager that just failed must succeed now, so a failed load must not be remembered as
  // final.
  CHILD_CHECK(m->GetDownloadParam(L"T", &got) == 1, "the files appear later");
  m->Release(0);
  host.ReleaseSingletons();
  return ChildFinish();
}

// Starts the scenario by name in a child process; the string must match the name given to
// TEST_SCENARIO.
TEST(StrategyManager, DownloadTypesThroughTheExports) { ExpectScenarioPasses("strategy_manager_types"); }
TEST(StrategyManager, MissingOrDamagedFiles) { ExpectScenarioPasses("strategy_manager_bad_files"); }

// Maps downloader names to component ids by exact comparison. A lower-case name, a trailing blank,
// an empty name and null give 0, which stands for no downloader. No config files are written for
// this test.
TEST(StrategyManager, DownloaderIds) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IStrategyManager* m = host.Create<IStrategyManager>(IStrategyManager::DefaultComponentID);
  ASSERT_NE(nullptr, m);
  struct Row {
    const wchar_t* name;
    u32 id;
  } rows[] = {{L"IPGROUPDOWNLOADER", 137}, {L"HTTPDOWNLOADER", 135}, {L"P2PDOWNLOADER", 136},
              {L"URLGROUPDOWNLOADER", 952}, {L"p2pdownloader", 0},     {L"HTTPDOWNLOADER ", 0},
              {L"", 0},                    {nullptr, 0}};
  // The null row needs its own text in the message, since there is no name to convert.
  for (const Row& r : rows) EXPECT_EQ(r.id, m->GetDownloaderID(r.name)) << (r.name ? Narrow(r.name) : "null");
  m->Release(0);
  host.ReleaseSingletons();
  EXPECT_EQ(1, host.VorelDllCanUnloadNow());
}
