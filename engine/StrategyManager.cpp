/*
 * Turns a download type name into an IDownloadConfig, from a cache or from two XML files under
 * config. On a cache miss GetDownloadParam has GetParam fill a DownloadParamBlock: the type's node
 * gives paths, limits and the names of an HTTP and a P2P set, and those names are then looked up
 * in the predefined file for the servers. Both parsers keep a position that the helpers share, so
 * whatever enters an element has to leave it before its caller searches on. Each cache entry
 * records whether its config was registered from outside or created here, which decides who
 * releases it.
 */
#include "engine/StrategyManager.h"

#include <wchar.h>
#include <winsock2.h>

#include <memory>
#include <vector>

namespace Vorel {
namespace {

const wchar_t kTypesFile[] = L"config\\Dltype.xml";
const wchar_t kPredefinedFile[] = L"config\\DlPredefined.xml";
const wchar_t kDl2Tem[] = L"DL2TEM";
// The reach is how far behind DL2TEM the closing semicolon is looked for; ApplyDownloadToTemp
// sizes its raw buffer from it, so the two change together.
enum : i32 { kNumberTextChars = 260, kCommandArgumentReach = 259, kAnsiHostBytes = 256 };

struct DownloaderName {
  const wchar_t* name;
  u32 id;
};
// GetDownloaderID compares with wcscmp, so a name matches only in exactly this upper-case
// spelling; an unknown name gives 0.
const DownloaderName kDownloaders[] = {
    {L"IPGROUPDOWNLOADER", kDownloaderIdIPGroup},
    {L"HTTPDOWNLOADER", kDownloaderIdHttp},
    {L"P2PDOWNLOADER", kDownloaderIdP2P},
    {L"URLGROUPDOWNLOADER", kDownloaderIdUrlGroup},
};

// The attribute's text when it fits capacity (terminator included). A longer one is refused, not
// cut: a cut host or path would send the download elsewhere.
bool ReadText(ITinyXMLParser* doc, const wchar_t* name, wchar_t* out, i32 capacity) {
  // One character more than the caller's buffer, so that a text just too long still shows its
  // length. With capacity 16, 15 characters are accepted and 16 are refused.
  std::vector<wchar_t> text(static_cast<size_t>(capacity) + 1, L'\0');
  if (!doc->GetAttribute(name, text.data(), capacity + 1)) return false;
  size_t n = wcslen(text.data());
  if (n >= static_cast<size_t>(capacity)) {
    Log(0, kLogError, L"[Download][CStrategyManager::GetParam]Error : %s longer than %d characters, refused", name,
        capacity - 1);
    return false;
  }
  wmemcpy(out, text.data(), n + 1);
  return true;
}

// Trimmed, leading digits only; empty, unparsable or 128 characters and more give 0.
bool ReadNumber(ITinyXMLParser* doc, const wchar_t* name, i32* out) {
  wchar_t text[kNumberTextChars] = {};
  if (!doc->GetAttribute(name, text, kNumberTextChars)) return false;
  *out = StringOps::StrToIntTrimmed(text);
  return true;
}

bool ReadPort(ITinyXMLParser* doc, const wchar_t* name, u16* out) {
  i32 value = 0;
  if (!ReadNumber(doc, name, &value)) return false;
  *out = static_cast<u16>(value);
  return true;
}

// The address is written before the port is read, so a missing port leaves a new address beside an
// old port. Callers pass the false on, and the whole block is then given up.
bool ReadServer(ITinyXMLParser* doc, const wchar_t* ipName, const wchar_t* portName, wchar_t* ip, i32 ipChars,
                u16* port) {
  return ReadText(doc, ipName, ip, ipChars) && ReadPort(doc, portName, port);
}

bool IsNamed(ITinyXMLParser* doc, const wchar_t* name) {
  wchar_t current[CStrategyManager::kNameChars] = {};
  return doc->GetElementName(current, CStrategyManager::kNameChars) && _wcsicmp(current, name) == 0;
}

// The "tcp" and "udp" children of the current element, in document order.
bool ReadTcpUdp(ITinyXMLParser* doc, wchar_t* tcpIp, u16* tcpPort, wchar_t* udpIp, u16* udpPort, i32 ipChars) {
  bool status = true;
  // Other children are passed over; the first tcp or udp entry that lacks an attribute ends the
  // loop with false.
  while (status && doc->FindElement(nullptr)) {
    if (IsNamed(doc, L"tcp")) {
      status = ReadServer(doc, L"ip", L"port", tcpIp, ipChars, tcpPort);
    } else if (IsNamed(doc, L"udp")) {
      status = ReadServer(doc, L"ip", L"port", udpIp, ipChars, udpPort);
    }
  }
  return status;
}

void Trim(wchar_t* text, i32 capacity) {
  // The result goes through a scratch buffer because text is both source and destination. It
  // starts zeroed, so if TrimSpaces writes nothing the text becomes empty, which ReadPredefined
  // takes as no set named.
  wchar_t trimmed[CStrategyManager::kNameChars] = {};
  StringOps::TrimSpaces(text, trimmed, CStrategyManager::kNameChars);
  StringOps::SafeStrCopy(text, capacity, trimmed);
}

}  // namespace

// A parser that cannot be created stays null. LoadFiles then refuses, but registered configs and
// downloader names are still served.
CStrategyManager::CStrategyManager() {
  LogInfo(L"[Download][CStrategyManager::CStrategyManager]");
  if (!CreateComponent(&types_)) types_ = nullptr;
  if (!CreateComponent(&predefined_)) predefined_ = nullptr;
}

// A registered config stays the property of the registrant: the cache holds the pointer and does
// not release it. Registering takes precedence over the files, since GetDownloadParam looks in the
// cache first.
void CStrategyManager::RegisterDownloadConfig(const wchar_t* downloadType, IDownloadConfig* config) {
  VOREL_CALL_GUARD();
  if (downloadType == nullptr || config == nullptr) return;
  auto it = cache_.find(downloadType);
  if (it != cache_.end()) {
    if (it->second.config == config) {
      it->second.registered = 1;  // the registrant takes over an object that was ours
      return;
    }
    // The entry is replaced by another object, so the old one is released first if it was created
    // here; pointers handed out for it earlier end with it.
    ReleaseEntry(&it->second);
  }
  cache_[downloadType] = Entry{config, 1};
}

// This drops entries built from the files as well as registered ones. The next GetDownloadParam
// for the type builds a new config, from the documents already loaded and not from the disk.
void CStrategyManager::UnregisterDownloadConfig(const wchar_t* downloadType) {
  VOREL_CALL_GUARD();
  if (downloadType == nullptr) return;
  auto it = cache_.find(downloadType);
  if (it == cache_.end()) return;
  ReleaseEntry(&it->second);
  cache_.erase(it);
}

void CStrategyManager::ReleaseEntry(Entry* entry) {
  if (!entry->registered && entry->config != nullptr) ReleaseComponent(&entry->config);
  entry->config = nullptr;
}

// Returns 1 with a config or 0 with *out null. No reference is added for the caller: a config
// created here lasts until its entry is replaced, unregistered or finalized.
i32 CStrategyManager::GetDownloadParam(const wchar_t* downloadType, IDownloadConfig** out) {
  VOREL_CALL_GUARD();
  if (out != nullptr) *out = nullptr;
  if (downloadType == nullptr || out == nullptr) return 0;
  auto it = cache_.find(downloadType);
  if (it != cache_.end()) {
    *out = it->second.config;
    return 1;
  }
  // The block lives only until this method returns, so a config cannot keep pointers into it after
  // Init.
  std::unique_ptr<DownloadParamBlock> block(new DownloadParamBlock());
  if (GetParam(downloadType, block.get())) {
    IDownloadConfig* config = nullptr;
    if (CreateComponent(&config) && config != nullptr) {
      if (config->Init(block.get())) {
        // Only a config that Init accepted is cached. A failure leaves no entry, so the next call
        // for the type tries again.
        cache_[downloadType] = Entry{config, 0};
        *out = config;
      } else {
        ReleaseComponent(&config);
      }
    }
  }
  if (*out == nullptr) {
    LogError(L"[Download][]Download type : %s not founded in disk config file!", downloadType);
    return 0;
  }
  return 1;
}

u32 CStrategyManager::GetDownloaderID(const wchar_t* downloaderName) {
  VOREL_CALL_GUARD();
  if (downloaderName == nullptr) return 0;
  for (const DownloaderName& d : kDownloaders) {
    if (wcscmp(d.name, downloaderName) == 0) return d.id;
  }
  return 0;
}

void CStrategyManager::ComponentFinalize() {
  if (types_ != nullptr) ReleaseComponent(&types_);
  if (predefined_ != nullptr) ReleaseComponent(&predefined_);
  // Registered configs survive this; only those created here are released.
  for (auto& entry : cache_) ReleaseEntry(&entry.second);
  cache_.clear();
}

bool CStrategyManager::LoadFiles() {
  if (loaded_) return true;
  if (types_ == nullptr || predefined_ == nullptr) return false;
  if (!JoinHostPath(kTypesFile, typesPath_, kPathChars) || !types_->LoadFile(typesPath_)) return false;
  if (!JoinHostPath(kPredefinedFile, predefinedPath_, kPathChars) || !predefined_->LoadFile(predefinedPath_)) {
    return false;
  }
  // Set only after both files have loaded. If the second fails, the next call loads both again;
  // after success the disk is not read again.
  loaded_ = true;
  return true;
}

bool CStrategyManager::GetParam(const wchar_t* downloadType, DownloadParamBlock* block) {
  if (!LoadFiles()) return false;
  ITinyXMLParser* doc = types_;
  // An earlier call may have returned from inside an element, so the search cannot rely on where
  // the parser stands.
  doc->ResetToTop();
  if (!doc->FindElement(L"DlType")) {
    LogError(L"[Download][CStrategyManager::GetParam]dltype.xml error!");
    return false;
  }
  doc->EnterElement();
  // Default and the type's own node are read into the same names and block, in that order, so the
  // type overrides only what it states. With TimeOut 30 in Default, a type without TimeOut keeps
  // 30 and one with 60 gets 60.
  SetNames names = {};
  if (doc->FindElement(L"Default")) {
    doc->EnterElement();
    bool read = ReadTypeNode(block, &names);
    doc->LeaveElement();
    if (!read) return false;
  } else {
    // A failed search ends the level's searches: start the type's search afresh.
    doc->ResetLevel();
  }
  if (!doc->FindElement(downloadType)) return false;
  doc->EnterElement();
  bool read = ReadTypeNode(block, &names);
  doc->LeaveElement();
  if (!read) return false;
  doc->LeaveElement();
  // The names are used as element names in the other file, where surrounding spaces would prevent
  // a match.
  Trim(names.http, kNameChars);
  Trim(names.p2p, kNameChars);
  // A server set the type names but cannot be read whole would leave a half-filled block.
  if (!ReadPredefined(names, block)) return false;
  // Done last, because it needs the final LocalPath and CommandList, whichever node they came
  // from.
  ApplyDownloadToTemp(block);
  // Without at least one HTTP server the type counts as not found, even if its P2P set was read.
  return block->IPPortPacketCount != 0;
}

// Reads the children of the node just entered in the types file. Http, P2P, Path and demand may be
// absent, but one that is present must have all its attributes, or the whole type is refused.
bool CStrategyManager::ReadTypeNode(DownloadParamBlock* block, SetNames* names) {
  ITinyXMLParser* doc = types_;
  bool status = true;
  while (status && doc->FindElement(nullptr)) {
    if (IsNamed(doc, L"Http")) {
      status = ReadText(doc, L"server", names->http, kNameChars);
    } else if (IsNamed(doc, L"P2P")) {
      // Read into a local so that the block's customid changes only when both attributes are
      // there.
      i32 customId = 0;
      status = ReadText(doc, L"param", names->p2p, kNameChars) && ReadNumber(doc, L"customid", &customId);
      if (status) block->P2PParam.customid = static_cast<u32>(customId);
    } else if (IsNamed(doc, L"Path")) {
      status = ReadText(doc, L"ServerPath", block->ServerPath, kPathChars) &&
               ReadText(doc, L"LocalPath", block->LocalPath, kPathChars);
    } else if (IsNamed(doc, L"demand")) {
      status = ReadText(doc, L"list", block->CommandList, kCommandListChars);
    } else if (IsNamed(doc, L"param")) {
      // These numbers are optional one by one: a missing attribute keeps the value from Default
      // and does not fail the node.
      i32 value = 0;
      if (ReadNumber(doc, L"BandWidth", &value)) block->BandWidth = static_cast<u32>(value);
      if (ReadNumber(doc, L"TimeOut", &value)) block->TimeOut = static_cast<u32>(value);
      if (ReadNumber(doc, L"NoDataArriveTimeOut", &value)) block->NoDataArriveTimeOut = static_cast<u32>(value);
    }
  }
  return status;
}

bool CStrategyManager::ReadPredefined(const SetNames& names, DownloadParamBlock* block) {
  if (!loaded_) return false;
  ITinyXMLParser* doc = predefined_;
  doc->ResetToTop();
  if (!doc->FindElement(L"predefined")) {
    LogError(L"[Download][CStrategyManager::ReadDownloadPredefinedParam]Dlpredefined.xml error!");
    return false;
  }
  bool status = true;
  doc->EnterElement();
  // After a failure the loop still walks the remaining sections, but status keeps them from being
  // read, so the first failure stands. A set that is unnamed or not found is no failure and leaves
  // the block as it was.
  while (doc->FindElement(nullptr)) {
    if (IsNamed(doc, L"p2p")) {
      doc->EnterElement();
      if (status && names.p2p[0] != L'\0' && doc->FindElement(names.p2p)) {
        doc->EnterElement();
        status = ReadP2PSet(&block->P2PParam);
        doc->LeaveElement();
      }
      doc->LeaveElement();
    } else if (IsNamed(doc, L"http")) {
      doc->EnterElement();
      // The group is not entered here: its count and detectport are attributes of the element
      // itself, and ReadHttpGroup enters it afterwards for the servers.
      if (status && names.http[0] != L'\0' && doc->FindElement(names.http)) status = ReadHttpGroup(block);
      doc->LeaveElement();
    }
  }
  doc->LeaveElement();
  return status;
}

// Every element and attribute of a named set is required; each element is searched after the
// previous one, and only what was found is entered and left.
bool CStrategyManager::ReadP2PSet(P2PParam* p) {
  ITinyXMLParser* doc = predefined_;
  bool status = doc->FindElement(L"peerserver") != 0;
  if (status) {
    doc->EnterElement();
    status = ReadTcpUdp(doc, p->TCPServerIP, &p->TCPServerPort, p->UDPServerIP, &p->UDPServerPort, kShortIpChars);
    // LeaveElement comes first in the condition so that it runs even when reading failed; the
    // other way round, the parser would stay inside peerserver.
    status = doc->LeaveElement() && status;
  }
  if (status && (status = doc->FindElement(L"p2pnetserver") != 0)) {
    doc->EnterElement();
    status = ReadTcpUdp(doc, p->P2PNetTCPSvrIP, &p->P2PNetTCPPort, p->P2PNetUDPSvrIP, &p->P2PNetUDPPort, kLongIpChars);
    status = doc->LeaveElement() && status;
  }
  // From here on the values are attributes of the found element, so nothing is entered. Each
  // condition starts with status, so the first missing piece stops all further searches.
  status = status && doc->FindElement(L"onlineserver") && ReadText(doc, L"ip", p->OnlineServerIP, kLongIpChars) &&
           ReadPort(doc, L"tcpport", &p->OnlineServerTcpPort) && ReadPort(doc, L"udpport", &p->OnlineServerUdpPort);
  status = status && doc->FindElement(L"stunserver") &&
           ReadServer(doc, L"ip", L"port", p->STUNServerIP, kShortIpChars, &p->STUNServerPort);
  status = status && doc->FindElement(L"url2hashserver") &&
           ReadServer(doc, L"ip", L"port", p->Url2HashServerIP, kLongIpChars, &p->Url2HashServerPort);
  status = status && doc->FindElement(L"hash2urlserver") &&
           ReadServer(doc, L"ip", L"port", p->Hash2UrlServerIP, kLongIpChars, &p->Hash2UrlServerPort);
  status = status && doc->FindElement(L"statserver") &&
           ReadServer(doc, L"ip", L"port", p->StatServerIP, kLongIpChars, &p->StatServerPort);
  return status;
}

// The group is the current element. A group without "count" leaves the block alone. The count
// becomes the number of "server" entries really read, so that no empty host is ever tried.
bool CStrategyManager::ReadHttpGroup(DownloadParamBlock* block) {
  ITinyXMLParser* doc = predefined_;
  i32 count = 0;
  if (!ReadNumber(doc, L"count", &count)) return true;
  if (count < 0) count = 0;
  // The count bounds the index into IPPortPackets below, so it must be limited before the loop.
  if (count > kMaxServerAddresses) count = kMaxServerAddresses;
  u16 detectPort = 0;
  if (ReadPort(doc, L"detectport", &detectPort)) block->DetectPort = detectPort;
  doc->EnterElement();
  bool status = true;
  i32 read = 0;
  // Ends at whichever comes first, the count or the last server. A count of 3 with two entries
  // gives 2 and still succeeds; a count of 1 with three entries takes just the first.
  while (status && read < count && doc->FindElement(L"server")) {
    IPPortPacket& packet = block->IPPortPackets[read];
    u16 port = 0;
    status = ReadServer(doc, L"ip", L"port", packet.host, kHostChars, &port);
    if (!status) break;
    char ansi[kAnsiHostBytes] = {};
    // A host in dotted form also gets its binary address, in network byte order as inet_addr
    // returns it. For a host name inet_addr gives INADDR_NONE and packet.ip is left alone.
    if (WideCharToMultiByte(CP_ACP, 0, packet.host, -1, ansi, kAnsiHostBytes, nullptr, nullptr)) {
      unsigned long address = inet_addr(ansi);
      if (address != INADDR_NONE) packet.ip = static_cast<u32>(address);
    }
    packet.port = port;
    ++read;
  }
  doc->LeaveElement();
  if (read < count) {
    LogInfo(L"[Download][CStrategyManager::ReadDownloadPredefinedParam]count %d, %d servers read", count, read);
  }
  block->IPPortPacketCount = static_cast<u16>(read);
  return status;
}

// Carries out a DL2TEM command in the list. With LocalPath "C:\dl" and the list "A;DL2TEM
// D:\tmp;B;", LocalPath becomes "D:\tmp", SubstituteFilename becomes "C:\dl" and the list becomes
// "A;B;". Only the first DL2TEM is handled, and the search is case-sensitive.
void CStrategyManager::ApplyDownloadToTemp(DownloadParamBlock* block) {
  wchar_t* list = block->CommandList;
  if (list[0] == L'\0') return;
  wchar_t* command = wcsstr(list, kDl2Tem);
  if (command == nullptr) return;
  wchar_t* argument = command + wcslen(kDl2Tem);
  wchar_t* end = nullptr;
  for (i32 i = 0; i < kCommandArgumentReach && argument[i] != L'\0'; ++i) {
    if (argument[i] == L';') {
      end = argument + i;
      break;
    }
  }
  // A command with no semicolon within reach is left in the list, and the paths stay unchanged.
  if (end == nullptr) return;
  wchar_t raw[kCommandArgumentReach + 1] = {};
  wmemcpy(raw, argument, static_cast<size_t>(end - argument));
  wchar_t place[kPathChars] = {};
  if (!StringOps::TrimSpaces(raw, place, kPathChars)) return;
  // The old LocalPath has to be saved before the next line overwrites it.
  StringOps::SafeStrCopy(block->SubstituteFilename, kLocalPathChars, block->LocalPath);
  StringOps::SafeStrCopy(block->LocalPath, kLocalPathChars, place);
  // The remaining list is put together in a separate buffer, because end still points into the
  // list being rewritten. Its zeroes also terminate the part before the command, which SafeStrCat
  // needs.
  wchar_t rest[kCommandListChars] = {};
  wmemcpy(rest, list, static_cast<size_t>(command - list));
  StringOps::SafeStrCat(rest, kCommandListChars, end + 1);
  StringOps::SafeStrCopy(list, kCommandListChars, rest);
}

VOREL_REGISTER_COMPONENT(CStrategyManager);

}  // namespace Vorel
