// The connector manager's server table: the server document, its ".backup" recovery, the
// ordering by priority and last success, and the dump.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "net/ConnectorManager.h"

namespace Vorel {
namespace {

// Attribute passes this size to GetAttribute, so every buffer handed to that method must hold at
// least this many characters.
const i32 kTextChars = 260;

i32 Number(const wchar_t* text) { return StringOps::StrToIntTrimmed(text); }

// INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would look
// read-only.
bool IsReadOnly(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

}  // namespace

i32 CConnectorManager::LoadServers(const wchar_t* path, const wchar_t* section) {
  VOREL_CALL_GUARD();
  LogInfo(L"读入服务器列表");
  LogInfo(L"File: %s", path != nullptr ? path : L"");
  // A null or empty path keeps the document path of an earlier call.
  if (path != nullptr && path[0] != L'\0') {
    // A path with no colon and no leading backslash counts as relative and is put under the
    // directory of the host program.
    if (wcschr(path, L':') == nullptr && path[0] != L'\\') {
      SafeFormat(documentPath_, 520, 0, L"%s\\%s", GetHostExeDirectory(), path);
    } else {
      SafeStrCopy(documentPath_, 520, path);
    }
  }
  // A section name of 260 characters or more is ignored and the earlier one stays.
  if (section != nullptr && wcslen(section) < 260) SafeStrCopy(section_, 260, section);
  // Has to follow the path change, because the name is derived from documentPath_, and to precede
  // ApplyServerOrder, which reads the last success from that file.
  BuildDynamicIniPath();
  bool ok = ReadServerFile();
  if (ok) {
    ApplyServerOrder();
    Dump();
  } else {
    LogError(L"CConnectorManager::LoadServers Fail!, time : 【 %d 】", static_cast<i32>(GetTickCount()));
  }
  return ok ? 1 : 0;
}

// Derives the path of the last-success file from the server document. For "C:\app\servers.xml" the
// separator is at 6 and the stem has 7 characters, which gives "C:\app\serversdynamic.ini".
// Without a separator, or without a dot behind the first character of the name, dynamicIniPath_
// stays as it was.
void CConnectorManager::BuildDynamicIniPath() {
  const wchar_t* back = wcsrchr(documentPath_, L'\\');
  const wchar_t* slash = wcsrchr(documentPath_, L'/');
  const wchar_t* separator = slash != nullptr && (back == nullptr || slash > back) ? slash : back;
  if (separator == nullptr) return;
  const wchar_t* name = separator + 1;
  const wchar_t* dot = wcsrchr(name, L'.');
  if (dot == nullptr || dot == name) return;
  wchar_t out[520];
  i32 directory = static_cast<i32>(separator - documentPath_);
  i32 stem = static_cast<i32>(dot - name);
  if (SafeFormat(out, 520, 0, L"%.*s\\%.*sdynamic.ini", directory, documentPath_, stem, name) <= 0) return;
  SafeStrCopy(dynamicIniPath_, 520, out);
  LogInfo(L"Dynamic server config file %s", dynamicIniPath_);
}

namespace {

// A file whose attributes cannot be read is not reported as empty.
bool IsEmptyFile(const wchar_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path, GetFileExInfoStandard, &data) && data.nFileSizeHigh == 0 && data.nFileSizeLow == 0;
}

}  // namespace

// A document that does not load is replaced by its ".backup" copy and loaded once more.
bool CConnectorManager::ReadServerFile() {
  if (document_ == nullptr) return false;
  // CopyFileW cannot overwrite a read-only file, so the attribute has to go before the backup copy
  // below is tried.
  if (IsReadOnly(documentPath_)) SetFileAttributesW(documentPath_, FILE_ATTRIBUTE_NORMAL);
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The document component loads a 0-byte file as an empty document; for the server table
    // that is a lost file, recovered like a damaged one.
    if (document_->LoadFile(documentPath_) && !IsEmptyFile(documentPath_)) return ReadDocument();
    if (attempt == 1) break;
    // The second attempt gets a new component, so no state of the failed load is carried into it.
    ReleaseComponent(&document_);
    CreateComponent(&document_);
    LogError(L"Load File %s fail!", documentPath_);
    wchar_t backup[540];
    SafeFormat(backup, 540, 0, L"%s.backup", documentPath_);
    // CopyFileW gives the copy the attributes of its source; a read-only backup would make the
    // document read-only again, hence the reset after it.
    if (CopyFileW(backup, documentPath_, FALSE) && IsFileExist(documentPath_)) {
      SetFileAttributesW(documentPath_, FILE_ATTRIBUTE_NORMAL);
    }
    // Tested only after the copy, so the backup is put back on disk even when no new component
    // could be created.
    if (document_ == nullptr) return false;
  }
  return false;
}

// The text is emptied first, so a caller does not see what an earlier attribute left in a shared
// buffer.
bool CConnectorManager::Attribute(const wchar_t* name, wchar_t* out) {
  out[0] = L'\0';
  return document_->GetAttribute(name, out, kTextChars) != 0;
}

// A missing "Server" element, a missing section or a count below 1 returns false before the table
// is touched, so earlier servers stay. ReadServerFile passes that result on without trying the
// backup, which is only for files that do not load. The variable entered counts the levels gone
// into, and the closing loop leaves exactly that many on either outcome.
bool CConnectorManager::ReadDocument() {
  wchar_t text[kTextChars];
  int entered = 0;
  document_->ResetLevel();
  bool ok = document_->FindElement(L"Server") != 0;
  if (ok) {
    document_->EnterElement();
    ++entered;
    ok = document_->FindElement(section_) != 0;
  }
  i32 count = 0;
  if (ok) ok = Attribute(L"count", text) && (count = Number(text)) > 0;
  if (ok) {
    // The two time-outs keep their value when the attribute is missing or empty, but a written 0
    // is taken; the detect port needs a number above 0.
    if (Attribute(L"SectionTimeOut", text) && text[0] != L'\0') attemptTimeoutMs_ = static_cast<u32>(Number(text));
    if (Attribute(L"TotalTimeOut", text) && text[0] != L'\0') totalTimeoutMs_ = static_cast<u32>(Number(text));
    if (Attribute(L"DetectPort", text) && Number(text) > 0) detectPort_ = static_cast<u32>(Number(text));
    document_->EnterElement();
    ++entered;
    // Servers come before ports: ReadServers clears the whole table, ports included, and sets the
    // serverCount_ that ReadPortList loops over.
    ReadServers(count);
    ReadPortList();
  }
  while (entered-- > 0) document_->LeaveElement();
  return ok;
}

// serverCount_ becomes the declared count, cut to kMaxServers, and not the number of entries read.
// If reading stops early, the positions behind stay in range with valid at 0, so loops over the
// table must test valid too. With a count of 5 and no "server3", positions 0 and 1 are valid and
// position 2 holds only its id.
void CConnectorManager::ReadServers(i32 count) {
  serverCount_ = count < static_cast<i32>(kMaxServers) ? count : static_cast<i32>(kMaxServers);
  memset(table_, 0, sizeof table_);
  wchar_t name[32];
  wchar_t text[kTextChars];
  for (i32 n = 1; n <= serverCount_; ++n) {
    ServerEntry& entry = table_[n - 1];
    entry.id = static_cast<u32>(n);
    SafeFormat(name, 32, 0, L"server%d", n);
    if (!document_->FindElement(name)) break;
    if (Attribute(L"catalog", text)) entry.catalog = static_cast<u32>(Number(text));
    // A host of 32 or more characters is not copied, so it ends the reading below just as a
    // missing host does.
    if (Attribute(L"host", text) && wcslen(text) < 32) SafeStrCopy(entry.host, 32, text);
    if (entry.host[0] == L'\0') break;
    entry.valid = 1;
  }
}

// The ports are read once and copied to every position up to serverCount_. A missing port
// attribute leaves 0 in its slot, and the port search in ApplyServerOrder stops at a 0.
void CConnectorManager::ReadPortList() {
  wchar_t text[kTextChars];
  if (!document_->FindElement(L"portlist") || !Attribute(L"count", text)) return;
  i32 n = Number(text);
  if (n > static_cast<i32>(kMaxPorts)) n = kMaxPorts;
  u32 ports[kMaxPorts] = {};
  wchar_t name[32];
  for (i32 k = 1; k <= n; ++k) {
    SafeFormat(name, 32, 0, L"port%d", k);
    // Only the low 16 bits are kept: 65616 becomes 80.
    if (Attribute(name, text)) ports[k - 1] = static_cast<u32>(Number(text)) & 0xFFFF;
  }
  if (n > 0) {
    for (i32 i = 0; i < serverCount_; ++i) memcpy(table_[i].ports, ports, sizeof ports);
  }
  portCount_ = n > 0 ? n : 0;
}

// Changes neither the table nor its order; IsServerUsable compares each entry with the stored
// value when it is asked.
i32 CConnectorManager::SetCatalogID(u32 catalog) {
  VOREL_CALL_GUARD();
  LogInfo(L"设置使用下面的服务器分类 ID:%d", static_cast<i32>(catalog));
  catalogId_ = catalog;
  return 1;
}

// Replaces the whole list; slots without an id become 0, which ApplyServerOrder skips. A null list
// keeps the old one and returns 0, but the order is applied again in both cases.
i32 CConnectorManager::SetPriorityServers(i32 count, const u32* ids) {
  VOREL_CALL_GUARD();
  LogInfo(L"设置优先服务器列表");
  i32 result = 0;
  if (ids != nullptr) {
    memset(priorityIds_, 0, sizeof priorityIds_);
    for (i32 i = 0; i < count && i < static_cast<i32>(kMaxServers); ++i) priorityIds_[i] = ids[i];
    priorityCount_ = count;
    result = 1;
  }
  ApplyServerOrder();
  Dump();
  return result;
}

// Leaves the table and its order alone: an excluded server keeps its position and is turned down
// by IsServerUsable.
i32 CConnectorManager::SetExcludeServers(i32 count, const u32* ids) {
  VOREL_CALL_GUARD();
  LogInfo(L"设置排除服务器列表");
  i32 result = 0;
  if (ids != nullptr) {
    memset(excludedIds_, 0, sizeof excludedIds_);
    for (i32 i = 0; i < count && i < static_cast<i32>(kMaxServers); ++i) excludedIds_[i] = ids[i];
    result = 1;
  }
  Dump();
  return result;
}

// The count covers the positions in use, so that filling gaps never pushes it past the table;
// a new id is one above every id in the table, so that ids stay unique.
i32 CConnectorManager::AddServers(const IPPortPacketList* list) {
  VOREL_CALL_GUARD();
  if (list == nullptr) return 0;
  i32 j = 0;
  while (j < static_cast<i32>(kMaxServers) && table_[j].valid) ++j;
  if (j >= static_cast<i32>(kMaxServers)) return 0;
  u32 count = list->count < 64 ? list->count : 64;
  for (u32 i = 0; i < count && j < static_cast<i32>(kMaxServers); ++i) {
    const IPPortPacket& packet = list->packets[i];
    if (packet.host[0] == L'\0') continue;
    u32 id = 0;
    // Positions that are not valid count too, since ReadServers can leave an id in one. After a
    // list that broke off at "server3", the first added server takes position 2 and gets id 4.
    for (i32 k = 0; k < static_cast<i32>(kMaxServers); ++k) id = table_[k].id > id ? table_[k].id : id;
    ServerEntry& entry = table_[j];
    entry.id = id + 1;
    entry.address = 0;
    memset(entry.host, 0, sizeof entry.host);
    // wcsnlen looks at no more than 64 characters, so a host without a terminator is not read
    // beyond them. A longer name than fits leaves the host empty, and IsServerUsable refuses such
    // an entry.
    if (wcsnlen(packet.host, 64) < 32) SafeStrCopy(entry.host, 32, packet.host);
    memset(entry.ports, 0, sizeof entry.ports);
    entry.ports[0] = packet.port & 0xFFFF;
    entry.valid = 1;
    // The other loops end at serverCount_, so an entry placed behind the old end would go unseen
    // without this.
    if (serverCount_ < j + 1) serverCount_ = j + 1;
    while (j < static_cast<i32>(kMaxServers) && table_[j].valid) ++j;
  }
  // An added server has its port in slot 0, so at least one slot has to count as in use.
  if (portCount_ == 0) portCount_ = 1;
  return 1;
}

// Makes as many random swaps as there are positions, then applies the order again because the
// swaps scatter the priority servers. With no positions the loop does not run, so there is no
// division by zero.
i32 CConnectorManager::ShuffleServers() {
  LogInfo(L"随机打乱");
  srand(static_cast<unsigned>(time(nullptr)));
  for (i32 i = 0; i < serverCount_; ++i) SwapEntries(rand() % serverCount_, rand() % serverCount_);
  ApplyServerOrder();
  Dump();
  return 1;
}

// Whole entries change places, so id, host and ports stay together. Positions out of range are
// ignored.
void CConnectorManager::SwapEntries(i32 a, i32 b) {
  if (a < 0 || b < 0 || a >= serverCount_ || b >= serverCount_ || a == b) return;
  ServerEntry t = table_[a];
  table_[a] = table_[b];
  table_[b] = t;
}

// Gives a position in the table, which the next swap can make stale, or -1 when no valid entry has
// the id.
i32 CConnectorManager::FindValidEntry(u32 id) const {
  for (i32 k = 0; k < serverCount_; ++k) {
    if (table_[k].valid && table_[k].id == id) return k;
  }
  return -1;
}

// Swaps the server of each priority slot into the position with the same number, then puts the
// last successful server behind the last slot filled. With ids 1 2 3 4, priorities 3 1 and last
// success 4, the table goes to 3 2 1 4, then 3 1 2 4, then 3 1 4 2. Slots holding 0 or an id
// without a valid entry are skipped.
void CConnectorManager::ApplyServerOrder() {
  i32 last = -1;
  for (i32 i = 0; i < serverCount_; ++i) {
    if (priorityIds_[i] == 0) continue;
    i32 k = FindValidEntry(priorityIds_[i]);
    if (k < 0) continue;
    SwapEntries(k, i);
    last = i;
  }
  u32 id = 0, port = 0;
  if (!ReadLastSuccessServer(&id, &port) || last + 1 >= serverCount_) return;
  i32 k = FindValidEntry(id);
  if (k < 0) return;
  u32* ports = table_[k].ports;
  i32 p = 0;
  while (p < portCount_ && p < static_cast<i32>(kMaxPorts) && ports[p] != port && ports[p] != 0) ++p;
  // The port that worked trades places with the first one: 80 443 8080 with 8080 becomes 8080 443
  // 80. If the search stopped at an empty slot, the old first port moves there. A port already in
  // front, or not found in the slots in use, changes nothing.
  if (p > 0 && p < portCount_ && p < static_cast<i32>(kMaxPorts)) {
    ports[p] = ports[0];
    ports[0] = port;
  }
  SwapEntries(k, last + 1);
}

bool CConnectorManager::ReadLastSuccessServer(u32* id, u32* port) {
  if (dynamicIniPath_[0] == L'\0' || !IsFileExist(dynamicIniPath_)) return false;
  *id = static_cast<u32>(GetPrivateProfileIntW(section_, L"successfulserverid", 0, dynamicIniPath_));
  *port = static_cast<u16>(GetPrivateProfileIntW(section_, L"successfulport", 0, dynamicIniPath_));
  // 0 is the default asked for above, so a missing key counts as no stored server.
  if (*id == 0 || *port == 0) return false;
  LogInfo(L"Read LastSuccessServer :%d, %d", static_cast<i32>(*id), static_cast<i32>(*port));
  return true;
}

void CConnectorManager::WriteLastSuccessServer(u32 id, u32 port) {
  LogInfo(L"Write Last Success Server : %d, %d", static_cast<i32>(id), static_cast<i32>(port));
  wchar_t text[16];
  SafeFormat(text, 16, 0, L"%u", id);
  // Stops when the id cannot be written, so that a new port is not stored beside an old id.
  if (!WritePrivateProfileStringW(section_, L"successfulserverid", text, dynamicIniPath_)) return;
  SafeFormat(text, 16, 0, L"%u", port);
  WritePrivateProfileStringW(section_, L"successfulport", text, dynamicIniPath_);
}

bool CConnectorManager::IsPriorityId(u32 id) const {
  for (i32 i = 0; i < serverCount_; ++i) {
    if (priorityIds_[i] == id) return true;
  }
  return false;
}

// The id 0 is turned down before the exclusion loop, where 0 stands for an unused slot.
bool CConnectorManager::IsServerUsable(const ServerEntry& entry) const {
  if (!entry.valid || entry.catalog != catalogId_ || entry.id == 0 || entry.host[0] == L'\0') return false;
  for (i32 i = 0; i < serverCount_; ++i) {
    if (excludedIds_[i] == entry.id) return false;
  }
  return true;
}

// Prints the first ten slots of both lists whatever their fill, so unused ones show as 0. Servers
// appear in table order, which is how the effect of a reordering can be checked in the log.
void CConnectorManager::Dump() {
  const wchar_t* line = L"================================================";
  LogInfo(L"%s", line);
  LogInfo(L"Dump of CConnectManager");
  LogInfo(L"INI file:%s CatalogID:%d CurrentIndex:%d", documentPath_, static_cast<i32>(catalogId_), currentPosition_);
  const u32* p = priorityIds_;
  LogInfo(L"优先列表:%d %d %d %d %d %d %d %d %d %d", p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9]);
  const u32* e = excludedIds_;
  LogInfo(L"排除列表:%d %d %d %d %d %d %d %d %d %d", e[0], e[1], e[2], e[3], e[4], e[5], e[6], e[7], e[8], e[9]);
  LogInfo(L"服务器列表");
  for (i32 i = 0; i < serverCount_; ++i) {
    const ServerEntry& entry = table_[i];
    if (!entry.valid) continue;
    wchar_t address[32];
    AddressToText(entry.address, address, 32);
    LogInfo(L"ServerID:%d CatalogID:%d IP:%s Host:%s", static_cast<i32>(entry.id), static_cast<i32>(entry.catalog),
            address, entry.host);
  }
  LogInfo(L"%s", line);
}

}  // namespace Vorel
