// The download configuration (140) through DruBase.dll in a child with its own host folder: the
// block's addresses and downloader type, the paths of each file, names that would leave the
// type's folders, bounded blocks, and the cache registry Init makes sure of.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DownloadBlocks.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "vorel/IDownloadConfig.h"

using namespace Vorel;

namespace {

// Drives download configurations through a table of cases that all run in one child process. A
// case fills a block with MakeBlock, hands it to Init, names files with SetCurrentFile and
// compares what the getters answer; Read, Show and Type turn those answers into text that can be
// compared and printed. The cases share one loaded library and its log, so their order matters:
// the first needs a host folder in which no configuration has been initialised. A case releases
// what it creates, because the scenario ends by asking whether the library can unload.
struct Paths {
  std::wstring server, save, temp, substitute;
};

// What the getters answer; "-" for a getter that gave FALSE.
Paths Read(IDownloadConfig* c) {
  // One buffer serves all four getters, since each answer is copied into its own string before the
  // next call overwrites it.
  wchar_t out[600];
  auto get = [&](i32 (IDownloadConfig::*getter)(wchar_t*, i32)) {
    return (c->*getter)(out, 600) ? std::wstring(out) : std::wstring(L"-");
  };
  return {get(&IDownloadConfig::GetServerPath), get(&IDownloadConfig::GetSaveFileName),
          get(&IDownloadConfig::GetTempFilePath), get(&IDownloadConfig::GetSubstituteFileName)};
}

std::string Show(const Paths& p) {
  return Narrow(p.server + L" | " + p.save + L" | " + p.temp + L" | " + p.substitute);
}

// The 32 characters hold the longest type expected here, URLGROUPDOWNLOADER, with 18 characters
// and its terminator.
std::wstring Type(IDownloadConfig* c) {
  wchar_t out[32] = L"";
  return c->GetDownloaderType(out, 32) ? std::wstring(out) : std::wstring(L"-");
}

// Needs a variable named row in scope, which is why the case lambdas take a parameter of that
// name.
#define ROW_CHECK(condition) CHILD_CHECK(condition, row)
// Reads the four paths once and compares them together, so a failure prints the whole set. The
// do-while makes the macro a single statement, and its local got stays out of the caller's scope.
#define PATHS_ARE(config, s, v, t, u)                                                       \
  do {                                                                                      \
    Paths got = Read(config);                                                               \
    CHILD_CHECK(got.server == (s) && got.save == (v) && got.temp == (t) && got.substitute == (u), \
                std::string(row) + " : " + Show(got));                                      \
  } while (0)

}  // namespace

TEST_SCENARIO(download_config_cases) {
  HostLibrary host;
  if (!host.Load()) return 100;
  // Each call gives a new configuration that the case has to Release; one left over would spoil
  // the unload check at the end.
  auto make = [&]() { return host.Create<IDownloadConfig>(IDownloadConfig::DefaultComponentID); };
  struct Case {
    const char* name;
    std::function<void(const char* row)> run;
  };
  std::vector<Case> cases = {
      {"Init makes sure of the cache registry and logs its creation once",
       [&](const char* row) {
         std::wstring registry = HostPath(L"config\\CacheConfig.xml");
         // Has to run before any Init in this child, since Init creates the file. A case placed
         // ahead of this one would break the check.
         ROW_CHECK(GetFileAttributesW(registry.c_str()) == INVALID_FILE_ATTRIBUTES);
         IDownloadConfig* a = make();
         IDownloadConfig* b = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1"});
         // The second Init finds the file already there, so it must not log a creation of its own.
         ROW_CHECK(a->Init(block.get()) == 1 && b->Init(block.get()) == 1);
         ROW_CHECK(GetFileAttributesW(registry.c_str()) != INVALID_FILE_ATTRIBUTES);
         std::wstring line = L"[Download][CDownloadConfig::CreateCacheConfigFile]缓存配置文件 " + registry + L" 创建成功!";
         std::wstring log = host.LogText();
         size_t at = log.find(line);
         // The second search starts one character after the first hit, so finding nothing there
         // proves that the line was logged exactly once.
         ROW_CHECK(at != std::wstring::npos && log.find(line, at + 1) == std::wstring::npos);
         std::string text = TempDir::Read(registry);
         ROW_CHECK(text.find("<filelist") != std::string::npos && text.find("<file ") == std::string::npos);
         a->Release(0);
         b->Release(0);
         ROW_CHECK(host.LogText().find(L"[Download][CDownloadConfig::ComponentFinalize]") != std::wstring::npos);
       }},
      {"a block without addresses is refused and serves no list or type",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {});
         // An empty host list gives a packet count of 0, which Init refuses just as it refuses a
         // null block. The getters are then called on the refused object and must answer FALSE.
         ROW_CHECK(c->Init(block.get()) == 0 && c->Init(nullptr) == 0);
         std::unique_ptr<IPPortPacketList> list(new IPPortPacketList());
         ROW_CHECK(c->GetIPPortPackets(list.get()) == 0 && Type(c) == L"-");
         c->Release(0);
       }},
      {"dotted addresses are parsed, host names keep their ip, and the type follows",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1", L"dl.example"});
         block->IPPortPackets[1].ip = 0;
         ROW_CHECK(c->Init(block.get()) == 1);
         std::unique_ptr<IPPortPacketList> list(new IPPortPacketList());
         ROW_CHECK(c->GetIPPortPackets(list.get()) == 1 && list->count == 2);
         ROW_CHECK(list->packets[0].ip == 0x0100000Au && list->packets[1].ip == 0 && list->packets[0].port == 80);
         // One host name among the servers is enough for this type; the next block, with dotted
         // addresses only, gives the IP group.
         ROW_CHECK(Type(c) == L"URLGROUPDOWNLOADER");
         c->Release(0);
         c = make();
         block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1", L"10.0.0.2"});
         c->Init(block.get());
         ROW_CHECK(Type(c) == L"IPGROUPDOWNLOADER");
         wchar_t small[8] = L"keep";
         // IPGROUPDOWNLOADER has 17 characters, so 8 are too few. A refusal must leave the
         // caller's buffer untouched, not cut the text short.
         ROW_CHECK(c->GetDownloaderType(small, 8) == 0 && std::wstring(small) == L"keep");
         c->Release(0);
         c = make();
         // The block still holds its two dotted addresses, so this shows that a peer-to-peer
         // server decides the type ahead of the address list.
         wcscpy(block->P2PParam.TCPServerIP, L"p2p.example");
         c->Init(block.get());
         ROW_CHECK(Type(c) == L"P2PDOWNLOADER");
         c->Release(0);
       }},
      {"each file's paths, the same file in another case, then the next file",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1"});
         c->Init(block.get());
         // Before a file is set the first two getters give the bare folders, while the temporary
         // and substitute paths are refused.
         PATHS_ARE(c, L"res/", L"C:\\g\\", L"-", L"-");
         ROW_CHECK(c->SetCurrentFile(L"a/b.zip") == 1);
         // The server path joins with forward slashes and the local ones with backslashes. The
         // temporary path is the save path plus .TEM, and without a substitute folder the
         // substitute is the relative name alone.
         PATHS_ARE(c, L"res/a/b.zip", L"C:\\g\\a\\b.zip", L"C:\\g\\a\\b.zip.TEM", L"a\\b.zip");
         // Names are compared without regard to case: the call succeeds, but the paths keep the
         // spelling that was set first.
         ROW_CHECK(c->SetCurrentFile(L"A/B.ZIP") == 1);
         PATHS_ARE(c, L"res/a/b.zip", L"C:\\g\\a\\b.zip", L"C:\\g\\a\\b.zip.TEM", L"a\\b.zip");
         ROW_CHECK(c->SetCurrentFile(L"c.zip") == 1);
         // The next file is joined to the type's folders again, not to the previous file's path.
         PATHS_ARE(c, L"res/c.zip", L"C:\\g\\c.zip", L"C:\\g\\c.zip.TEM", L"c.zip");
         ROW_CHECK(c->SetCurrentFile(nullptr) == 0);
         ROW_CHECK(host.LogText().find(L"[Download][CDownloadConfig::SetCurrentFile]( c.zip ), result (1)") !=
                   std::wstring::npos);
         c->Release(0);
         c = make();
         // Three forms of folder are brought into line: backslashes in the server path turn into
         // slashes, a missing separator after C:\g is added, and the doubled one after D:\h
         // shrinks to one.
         block = MakeBlock(L"res\\sub\\", L"C:\\g", L"D:\\h\\\\", {L"10.0.0.1"});
         c->Init(block.get());
         c->SetCurrentFile(L"x.bin");
         PATHS_ARE(c, L"res/sub/x.bin", L"C:\\g\\x.bin", L"C:\\g\\x.bin.TEM", L"D:\\h\\x.bin");
         c->Release(0);
       }},
      {"a name that makes any path 260 characters long fails, changes nothing, and the next one works",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\gg\\", L"", {L"10.0.0.1"});
         c->Init(block.get());
         ROW_CHECK(c->SetCurrentFile(L"a.zip") == 1);
         std::wstring server = std::wstring(254, L's');  // "res/" + 254 fits, "C:\gg\" + 254 does not
         ROW_CHECK(c->SetCurrentFile(server.c_str()) == 0);
         // The server path would have fitted with 4 + 254 = 258 characters, while the local one
         // comes to 6 + 254 = 260. Seeing a.zip in all four shows that no path was changed ahead
         // of the failure.
         PATHS_ARE(c, L"res/a.zip", L"C:\\gg\\a.zip", L"C:\\gg\\a.zip.TEM", L"a.zip");
         ROW_CHECK(c->SetCurrentFile(L"b.zip") == 1);
         PATHS_ARE(c, L"res/b.zip", L"C:\\gg\\b.zip", L"C:\\gg\\b.zip.TEM", L"b.zip");
         std::wstring longest(253, L'n');  // 259 characters after "C:\gg\"
         // The limit is on the path without its .TEM ending: the save path has 6 + 253 = 259
         // characters and is accepted, although the ending would bring it to 263.
         ROW_CHECK(c->SetCurrentFile(longest.c_str()) == 1);
         ROW_CHECK(c->SetCurrentFile((longest + L"n").c_str()) == 0);
         ROW_CHECK(c->SetCurrentFile(std::wstring(260, L'm').c_str()) == 0);
         ROW_CHECK(Read(c).save == L"C:\\gg\\" + longest);
         c->Release(0);
         c = make();
         block = MakeBlock(L"", L"", L"", {L"10.0.0.1"});
         c->Init(block.get());
         // With empty folders the name alone counts, so the border shows directly between 259 and
         // 260 characters.
         ROW_CHECK(c->SetCurrentFile(std::wstring(259, L'k').c_str()) == 1);
         ROW_CHECK(c->SetCurrentFile(std::wstring(260, L'k').c_str()) == 0);
         c->Release(0);
       }},
      {"names that climb out of the type's folders are refused",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"C:\\h\\", {L"10.0.0.1"});
         c->Init(block.get());
         // Gives the getters known paths, so that the loop below can see that a refused name
         // changes none of them.
         ROW_CHECK(c->SetCurrentFile(L"ok.zip") == 1);
         // The names cover a parent part at the start, in the middle and at the end, drive, rooted
         // and share paths, and a colon, which would name a stream of the file. Parts such as "..
         // " and "..." are here because Windows drops trailing blanks and dots from a path part.
         const wchar_t* refused[] = {L"..\\x.dll", L"a/../../x.dll", L"a\\..", L"C:\\x.dll", L"c:x.dll", L"\\x.dll",
                                     L"/x.dll", L"\\\\server\\share\\x.dll", L"a/.. /x.dll", L"a/.../x.dll",
                                     L"x.dll:stream"};
         for (const wchar_t* name : refused) {
           CHILD_CHECK(c->SetCurrentFile(name) == 0, std::string(row) + " : " + Narrow(name));
           PATHS_ARE(c, L"res/ok.zip", L"C:\\g\\ok.zip", L"C:\\g\\ok.zip.TEM", L"C:\\h\\ok.zip");
         }
         // Dots are refused only where they make up a climbing part: two dots inside, before or
         // after other characters are an ordinary name, and a single dot stays in the same folder.
         const wchar_t* accepted[] = {L"a..b.zip", L"..a/b", L"a/./b.zip", L"dir/.hidden", L"x..", L"\u4E2D\u6587.zip"};
         for (const wchar_t* name : accepted) CHILD_CHECK(c->SetCurrentFile(name) == 1, std::string(row) + " : " + Narrow(name));
         c->Release(0);
       }},
      {"the temporary path needs a substitute path",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\f.zip", L"", {L"10.0.0.1"});
         c->Init(block.get());
         PATHS_ARE(c, L"res/", L"C:\\g\\f.zip", L"-", L"-");
         wchar_t out[14] = L"";
         // C:\g\f.zip has 10 characters, so 11 with the terminator is the smallest size that
         // works.
         ROW_CHECK(c->GetSaveFileName(out, 11) == 1 && c->GetSaveFileName(out, 10) == 0);
         c->SetCurrentFile(L"f.zip");
         // Even C:\g\f.zip.TEM has 14 characters before its terminator, so this buffer is one too
         // small for it.
         ROW_CHECK(c->GetTempFilePath(out, 14) == 0);
         c->Release(0);
       }},
      {"the peer-to-peer set is given whole or as zeros, and the numbers as the block holds them",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1"});
         // TCPServerIP stays empty while other peer-to-peer fields are set, which is the case
         // where the whole set must come back as zeros.
         wcscpy(block->P2PParam.StatServerIP, L"stat.example");
         block->P2PParam.customid = 7;
         block->BandWidth = 300;
         block->UploadBandWidth = 40;
         block->TimeOut = 60;
         block->NoDataArriveTimeOut = 20;
         block->DetectPort = 8000;
         c->Init(block.get());
         P2PParam p;
         // The filler makes sure that zeros found afterwards were written by the getter.
         memset(&p, 0x55, sizeof p);
         ROW_CHECK(c->GetP2PParam(&p) == 1 && p.customid == 0 && p.StatServerIP[0] == 0 && c->GetP2PParam(nullptr) == 0);
         u32 down = 0, timeOut = 0, noData = 0;
         UploadBandWidth up = {};
         u16 port = 0;
         // The pointer's type picks the overload: a u32 receives the download rate, an
         // UploadBandWidth the upload rate. Both log under the same method name.
         ROW_CHECK(c->GetBandWidth(&down) == 1 && c->GetBandWidth(&up) == 1 && down == 300 && up.KBps == 40);
         ROW_CHECK(c->GetTimeOut(&timeOut) == 1 && c->GetNoDataArriveTimeOut(&noData) == 1 && timeOut == 60 && noData == 20);
         ROW_CHECK(c->GetDetectPort(&port) == 1 && port == 8000);
         std::wstring log = host.LogText();
         // This case never calls GetIPPortPackets itself; the refused block's case above does and
         // gets 0, so the last text relies on the log the cases share.
         ROW_CHECK(log.find(L"[Download][CDownloadConfig::GetBandWidth]( 300 )") != std::wstring::npos &&
                   log.find(L"[Download][CDownloadConfig::GetBandWidth]( 40 )") != std::wstring::npos &&
                   log.find(L"[Download][CDownloadConfig::GetTimeOut]( 60 )") != std::wstring::npos &&
                   log.find(L"[Download][CDownloadConfig::GetNoDataArriveTimeOut]( 20 )") != std::wstring::npos &&
                   log.find(L"[Download][ CDownloadConfig::GetIPPortPackets]Result( 0 )") != std::wstring::npos);
         // The cast picks one of the two GetBandWidth overloads, as a bare nullptr would be
         // ambiguous.
         ROW_CHECK(c->GetBandWidth(static_cast<u32*>(nullptr)) == 0 && c->GetTimeOut(nullptr) == 0);
         c->Release(0);
       }},
      {"the command list comes without outer blanks, whole or not at all",
       [&](const char* row) {
         IDownloadConfig* c = make();
         auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1"});
         wcscpy(block->CommandList, L"  UNZIP THIS;COPY A B  ");
         c->Init(block.get());
         wchar_t out[32] = L"";
         ROW_CHECK(c->GetCommandList(out, 32) == 1 && std::wstring(out) == L"UNZIP THIS;COPY A B");
         wchar_t small[8] = L"keep";
         // The trimmed list has 19 characters, so 8 cannot hold it and the old text must survive.
         ROW_CHECK(c->GetCommandList(small, 8) == 0 && std::wstring(small) == L"keep");
         c->Release(0);
         c = make();
         block->CommandList[0] = L'\0';
         c->Init(block.get());
         // An empty list is a success, not a refusal. The buffer still held the earlier list, so
         // the terminator at its start was written by this call.
         ROW_CHECK(c->GetCommandList(out, 32) == 1 && out[0] == L'\0');
         c->Release(0);
       }},
      {"counts above 64 are kept at 64 and unterminated texts end inside their fields",
       [&](const char* row) {
         // 65 is the first count beyond the array and 0xFFFF the largest a u16 can hold.
         for (u16 count : {u16(65), u16(0xFFFF)}) {
           IDownloadConfig* c = make();
           auto block = MakeBlock(L"", L"", L"", {});
           for (IPPortPacket& packet : block->IPPortPackets) wcscpy(packet.host, L"10.1.1.1");
           block->IPPortPacketCount = count;
           // The fills leave no terminator in any of these fields, so a reader that trusted one
           // would run on into the next field.
           wmemset(block->ServerPath, L's', kServerPathChars);
           wmemset(block->LocalPath, L'l', kLocalPathChars);
           wmemset(block->SubstituteFilename, L'u', kLocalPathChars);
           wmemset(block->CommandList, L'c', kCommandListChars);
           wmemset(block->IPPortPackets[0].host, L'h', 64);
           wmemset(block->P2PParam.TCPServerIP, L't', 32);
           ROW_CHECK(c->Init(block.get()) == 1);
           std::unique_ptr<IPPortPacketList> list(new IPPortPacketList());
           ROW_CHECK(c->GetIPPortPackets(list.get()) == 1 && list->count == 64);
           ROW_CHECK(wcslen(list->packets[0].host) == 63);
           // Large enough for every field, so the lengths below are set by the fields and not by
           // this buffer.
           std::vector<wchar_t> out(5000);
           ROW_CHECK(c->GetServerPath(out.data(), 5000) == 1 && wcslen(out.data()) == kServerPathChars - 1);
           ROW_CHECK(c->GetSaveFileName(out.data(), 5000) == 1 && wcslen(out.data()) == kLocalPathChars - 1);
           ROW_CHECK(c->GetCommandList(out.data(), 5000) == 1 && wcslen(out.data()) == kCommandListChars - 1);
           P2PParam p = {};
           ROW_CHECK(c->GetP2PParam(&p) == 1 && wcslen(p.TCPServerIP) == 31);
           // The folders already fill their fields, so even a one-letter name has to be refused.
           ROW_CHECK(c->SetCurrentFile(L"a") == 0);
           c->Release(0);
         }
       }},
  };
  for (const Case& c : cases) c.run(c.name);
  // Comes after the last case, when each configuration has been released, while the library is
  // still loaded.
  CHILD_CHECK(host.VorelDllCanUnloadNow() == 1, "every configuration was released");
  return ChildFinish();
}

// The text must match the name given to TEST_SCENARIO, since the child finds its scenario by it.
TEST(DownloadConfig, CasesThroughTheExports) { ExpectScenarioPasses("download_config_cases"); }
