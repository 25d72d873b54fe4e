/*
 * Supports the client update tests on both sides of a process border. In the parent, nginx is
 * started, client trees and packages are written, and answer lines and MD5 lists are built from
 * the same bytes, so that what is served and what is expected agree. In the child,
 * ClientUpdateHost writes the configuration and environment, creates the updater and pumps
 * messages until UpdaterSink has counted an end event. The sink records the callbacks as text and
 * also plays the launcher, since it starts the install when a download is finished. The
 * configuration and the choice of factory must be settled before Run; the installer's log and the
 * version history are read from the host folder afterwards.
 */
#include "install/ClientUpdateSupport.h"

#include <stdio.h>

#include <algorithm>
#include <sstream>

#include "InstallTestSupport.h"
#include "PackageFixtures.h"
#include "install/UpdateHost.h"
#include "support/LinuxProcess.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "framework/Md5Hash.h"
#include "install/InstallType.h"
#include "vorel/Exports.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {

// Both places that open the configuration pass this key with a length of 16, so it must keep its
// sixteen characters and be the same for both.
const char kConfigKey[] = "4829305716482930";
// Run goes on pumping this long after the end event, so that an event which wrongly follows the
// end is still recorded.
const unsigned long kAfterEndMs = 500;

// The library's hash function reads a file, so the bytes go through a scratch folder first. A
// failed hash gives an empty string.
std::string Md5Hex(const std::string& bytes) {
  TempDir scratch;
  u8 digest[16];
  if (HashFileMd5(scratch.Write(L"bytes", bytes).c_str(), digest, nullptr) != 0) return "";
  return Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

// Capital digits without leading zeros, the form the expected events are written in: 1234 becomes
// "0x4D2".
std::wstring Hex32(u32 code) {
  wchar_t text[16];
  swprintf(text, 16, L"0x%X", code);
  return text;
}

// Adds one entry per file, with its path relative to root; a folder shows up only through the
// files in it. A path that skip accepts is left out before its type is looked at, so a skipped
// folder takes its whole content with it.
void Walk(const std::wstring& root, const std::wstring& relative, const std::function<bool(const std::wstring&)>& skip,
          std::vector<std::pair<std::wstring, std::string>>* out) {
  WIN32_FIND_DATAW data;
  std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    // Both entries are folders to FindFirstFile; following them would make the recursion go round
    // in circles.
    if (name == L"." || name == L"..") continue;
    std::wstring path = relative.empty() ? name : relative + L"\\" + name;
    if (skip && skip(path)) continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      Walk(root, path, skip, out);
    } else {
      out->push_back({path, Md5Hex(TempDir::Read(root + L"\\" + path))});
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

}  // namespace

// ---- parent side -------------------------------------------------------------------------------

bool ClientServer::Start() {
  if (!nginx_.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"}, "nginx.conf.in")) {
    error_ = nginx_.error();
    return false;
  }
  // WinPath("") gives the folder with a separator at its end. It is cut off because the joins
  // below bring their own.
  dir_ = nginx_.WinPath("");
  dir_.resize(dir_.size() - 1);
  www_ = dir_ + L"\\www";
  CreateDirectoryW(www_.c_str(), nullptr);
  return true;
}

std::wstring ClientServer::Url(const std::wstring& relative) const {
  // Callers may use the same relative form for files and addresses: "d\a.zip" and "d/a.zip" give
  // the same URL.
  std::wstring path = relative;
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return L"http://127.0.0.1:" + std::to_wstring(port()) + L"/" + path;
}

bool ClientServer::Put(const std::wstring& relative, const std::string& bytes) const {
  // TempDir::Write makes the parent folders; the file is replaced whole.
  std::wstring path = www_ + L"\\" + relative;
  // Makes the folders below "www" one by one, from the outside in: for "d\x\a.zip" first "d", then
  // "d\x". For a folder that exists CreateDirectoryW fails, which is why its result is not looked
  // at.
  for (size_t at = www_.size() + 1; (at = path.find(L'\\', at)) != std::wstring::npos; ++at) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  return WriteBytes(path, bytes);
}

size_t ClientServer::Gets(const std::wstring& relative) const {
  std::string log = TempDir::Read(dir_ + L"\\access.log");
  std::wstring path = relative;
  std::replace(path.begin(), path.end(), L'\\', L'/');
  // The quote before GET and the blank after the path enclose the whole path, so "d/a" does not
  // count requests for "d/ab". The status is not part of the search, so a request for a missing
  // file counts too.
  std::string needle = "\"GET /" + Narrow(path) + " ";
  size_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
  return n;
}

std::string ZipBytes(const TreeFiles& files) {
  TempDir scratch;
  std::string spec;
  // One line per file: name, tab, content in hex. The hex form lets content hold tabs, line ends
  // or zero bytes without breaking the line: "a 1" becomes 612031.
  for (const auto& f : files) spec += Narrow(f.first) + "\t" + Hex(f.second) + "\n";
  std::wstring specPath = scratch.Write(L"spec.txt", spec);
  // Writing an empty file is the way to get a path in the scratch folder; Python then replaces it
  // with the archive.
  std::wstring zipPath = scratch.Write(L"out.zip", "");
  const char script[] =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for line in open(sys.argv[1]).read().splitlines():\n"
      "        name, data = line.split('\\t')\n"
      "        z.writestr(name.replace('\\\\', '/'), bytes.fromhex(data))\n";
  std::string output;
  // If Python fails, its output comes back behind "python: " in place of the archive.
  if (!RunPython(script, "'" + UnixPath(specPath) + "' '" + UnixPath(zipPath) + "'", &output)) return "python: " + output;
  return TempDir::Read(zipPath);
}

std::string InstallerPackage(const std::string& script) {
  std::string bytes = TempDir::Read(StandinInstallerPath());
  u32 length = static_cast<u32>(script.size());
  return bytes + script + std::string(reinterpret_cast<const char*>(&length), 4) + "DRUINSTL";
}

std::string Payload(const std::wstring& relative, const std::string& bytes) {
  return "payload " + Narrow(relative) + " " + std::to_string(bytes.size()) + "\n" + bytes + "\n";
}

std::string MmogData(const std::string& version) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<VersionUpdateData><ClientConf><VersionData><Version>" + version +
         "</Version></VersionData></ClientConf></VersionUpdateData>\n";
}

std::string VersionNumber(const std::string& version) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  sscanf(version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
  unsigned long long v = (static_cast<unsigned long long>(a) << 48) | (static_cast<unsigned long long>(b) << 32) |
                         (static_cast<unsigned long long>(c) << 16) | d;
  return std::to_string(v);
}

std::string PackageLineWithMd5(unsigned strategy, const std::string& version, const std::wstring& name,
                               const std::wstring& url, const std::string& md5, size_t size, unsigned speedLimit) {
  // The size goes out in kilobytes, rounded up: 1 and 1024 bytes both give 1, 1025 bytes give 2.
  // Blanks separate the fields, so names and addresses must not contain one.
  return "package " + std::to_string(strategy) + " " + std::to_string((size + 1023) / 1024) + " " +
         VersionNumber(version) + " " + Narrow(name) + " " + Narrow(url) + " " + md5 + " " +
         std::to_string(speedLimit) + "\n";
}

std::string PackageLine(unsigned strategy, const std::string& version, const std::wstring& name,
                        const std::wstring& url, const std::string& bytes, unsigned speedLimit) {
  // Takes MD5 and size from the same bytes, so the line describes exactly what the caller passes
  // in, whatever the server really holds.
  return PackageLineWithMd5(strategy, version, name, url, Md5Hex(bytes), bytes.size(), speedLimit);
}

void WriteTree(const HostFolder& folder, const TreeFiles& files) {
  for (const auto& f : files) {
    std::wstring path = folder.root() + L"\\" + f.first;
    for (size_t at = folder.root().size() + 1; (at = path.find(L'\\', at)) != std::wstring::npos; ++at) {
      CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    WriteBytes(path, f.second);
  }
}

std::vector<std::pair<std::wstring, std::string>> Md5Tree(const std::wstring& folder,
                                                           const std::function<bool(const std::wstring&)>& skip) {
  std::vector<std::pair<std::wstring, std::string>> out;
  Walk(folder, L"", skip, &out);
  // The order in which Windows lists a folder is not the order of the test's lists. Md5List sorts
  // the same way, so the two can be compared entry by entry; the spelling of paths then has to
  // agree in case as well.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::pair<std::wstring, std::string>> Md5List(const TreeFiles& files) {
  std::vector<std::pair<std::wstring, std::string>> out;
  for (const auto& f : files) out.push_back({f.first, Md5Hex(f.second)});
  std::sort(out.begin(), out.end());
  return out;
}

// ---- child side --------------------------------------------------------------------------------

void UpdaterSink::OnVersionUpdateSuccess(stBranchesBaseInfo* branches) {
  events.push_back(L"success");
  branchNames.clear();
  // Reads ten names at most, whatever nCount says; a null record leaves the list empty.
  for (i32 i = 0; branches != nullptr && i < branches->nCount && i < 10; ++i) {
    branchNames.push_back(branches->astBaseInfo[i].szBranchName);
  }
  // Run waits for this counter. Success, failure and a required self update raise it, the three
  // ways in which a run ends for the host.
  ++ends;
}

void UpdaterSink::OnVersionUpdateFail(stBranchesBaseInfo*, u32 code, const wchar_t* text) {
  // The blank after the code is written even if the text is empty, so expected entries such as
  // "fail 0x107 " can match by their beginning.
  events.push_back(L"fail " + Hex32(code) + L" " + (text != nullptr ? text : L"null"));
  ++ends;
}

// Progress is counted and kept out of the events, since the number of records depends on how fast
// the download goes.
void UpdaterSink::OnVersionUpdateProgress(stFreshUIData*) { ++progress; }

void UpdaterSink::OnPackageInfoFileReady(const wchar_t* text) {
  events.push_back(L"package info " + std::wstring(text != nullptr ? text : L"null"));
}

void UpdaterSink::OnVersionUpdateDownloadFinished() {
  events.push_back(L"downloaded");
  // Starts the install from inside the callback. With two packages this happens twice, once after
  // each "downloaded".
  if (updater != nullptr) updater->StartUpdateClient();
}

void UpdaterSink::OnBeforeUpdateRequest(i32* pbContinue) {
  events.push_back(L"before request");
  if (pbContinue != nullptr) *pbContinue = 1;
}

void UpdaterSink::OnVersionServerError(i32* pb, u32 code) {
  // Records the flag as it arrives and leaves it as it is.
  events.push_back(L"server error " + std::wstring(pb != nullptr && *pb ? L"TRUE " : L"FALSE ") + Hex32(code));
}

void UpdaterSink::OnSelfUpdateRequired() {
  events.push_back(L"self update");
  ++ends;
}

void UpdaterSink::OnClientServerText(const wchar_t* text) { events.push_back(L"server text " + std::wstring(text ? text : L"null")); }
void UpdaterSink::OnClientServerValue(u32 value) { events.push_back(L"server value " + std::to_wstring(value)); }
void UpdaterSink::OnSafeServerText(const wchar_t*) { events.push_back(L"safe text"); }
void UpdaterSink::OnSafeServerValue(u32) { events.push_back(L"safe value"); }

void UpdaterSink::OnVersionUpdateAskUser(u32 appId, i32* pbChoice) {
  events.push_back(L"ask " + std::to_wstring(appId));
  if (pbChoice != nullptr) *pbChoice = answer;
}

void UpdaterSink::OnVersionUpdateFileName(const wchar_t* text) {
  // File names have a list of their own, so the expected event lists need not mention them. The
  // hook runs after the name is recorded.
  fileNames.push_back(text != nullptr ? text : L"null");
  if (onFileName) onFileName(text);
}

ClientUpdateHost::ClientUpdateHost(const std::vector<std::pair<std::wstring, std::wstring>>& update,
                                   const std::vector<std::pair<std::wstring, std::wstring>>& common) {
  ok_ = StartChildHost(&host_) && WriteUpdateConfig(&host_, ProjectName(), L"..");
  if (!ok_) return;
  ITXMLConfig* config = host_.Create<ITXMLConfig>(0x2000011);
  ok_ = config != nullptr && config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) != 0;
  std::vector<std::pair<std::wstring, std::wstring>> values = {
      {L"UpdateConfig\\VersionFileInfo\\verprotocal", L"ver_23.dll"},
      {L"UpdateConfig\\LiveUpdatePath\\downloadpath", L"updatefile"},
      {L"UpdateConfig\\LiveUpdatePath\\deletepatch", L"1"},
      {L"UpdateConfig\\InstallTypeComponentID\\exe", L"1233"},
      {L"UpdateConfig\\InstallTypeComponentID\\zip", L"1232"},
      {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy1", L"1355"},
      {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy4", L"1355"}};
  // The caller's values go behind the defaults and are written later, so a test can override a
  // default by giving the same path again.
  values.insert(values.end(), update.begin(), update.end());
  // Once a write fails, ok_ stays false and the remaining writes are skipped.
  for (const auto& v : values) ok_ = ok_ && config->SetString(L"updateconfig.cfg", v.first.c_str(), v.second.c_str()) != 0;
  for (const auto& v : common) ok_ = ok_ && config->SetString(L"commonconfig.cfg", v.first.c_str(), v.second.c_str()) != 0;
  if (config != nullptr) config->Release(0);
  CreateDirectoryW(HostPath(L"updatefile").c_str(), nullptr);
  // The peer-to-peer engine manager prepares its folder under APPDATA when 1014 is made.
  CreateDirectoryW(HostPath(L"appdata").c_str(), nullptr);
  SetEnvironmentVariableW(L"APPDATA", HostPath(L"appdata").c_str());
  SetEnvironmentVariableW(L"VERSERVER_LOG", HostPath(L"verserver.log").c_str());
  // Set in this process and inherited by the installers it starts; InstallerLines reads the same
  // file back.
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_LOG", HostPath(L"installer-log.txt").c_str());
  SetEnvironmentVariableW(L"QELTBOX_LOG", HostPath(L"box.log").c_str());
  SetEnvironmentVariableW(L"QELTBOX_DELAY", L"0");
}

// Adds one value to the common configuration after construction. It has to be called before the
// Run that is to see it.
bool ClientUpdateHost::SetCommon(const std::wstring& path, const std::wstring& value) {
  ITXMLConfig* config = host_.Create<ITXMLConfig>(0x2000011);
  bool ok = config != nullptr && config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) &&
            config->SetString(L"commonconfig.cfg", path.c_str(), value.c_str());
  if (config != nullptr) config->Release(0);
  return ok;
}

ClientUpdateHost::~ClientUpdateHost() {
  if (updater != nullptr) updater->Release(0);
}

i32 ClientUpdateHost::Run(const std::wstring& serverAddress, unsigned long waitMs) {
  // The old updater still has the sink's address, so it is released before the sink is cleared.
  // The new sink state is assigned in place and keeps that address.
  if (updater != nullptr) updater->Release(0);
  auto onFileName = sink.onFileName;  // the test's hook stays
  sink = UpdaterSink();
  sink.onFileName = onFileName;
  updater = own_ ? static_cast<ICommonVersionUpdater*>(::CreateComponent(kCommonVersionUpdaterId, 0))
                 : host_.Create<ICommonVersionUpdater>(kCommonVersionUpdaterId);
  if (updater == nullptr) return 0;
  sink.updater = updater;
  // The sink and the server address must be in place before UpdateClient, which may already use
  // both.
  updater->AddEventSink(&sink, 0);
  SetEnvironmentVariableW(L"VERSERVER_SCRIPT", serverAddress.c_str());
  error = VERSIONSERVERERRORINFO();
  i32 result = updater->UpdateClient(1001, 7, 30, 40, 0, 0, &error);
  // The request did not start, so no end event will come; the reason is in error.
  if (result == 0) return result;
  // Events arrive through this thread's message loop, so it has to pump while it waits. After
  // waitMs it gives up, and the caller sees the missing end in the recorded events.
  PumpUntil([&] { return sink.ends > 0; }, waitMs);
  PumpFor(kAfterEndMs);
  return result;
}

// The check period can be changed in the code linked into this program, so the components must
// then come from its own factory. Call it before Run; there is no way back for this host.
void ClientUpdateHost::UseOwnComponents(unsigned long checkMs) {
  ForwardFactoryToThisProgram();
  SetInstallCheckPeriodForTest(checkMs);
  own_ = true;
}

std::wstring InstallPath(const std::wstring& relative) {
  std::wstring host = HostPath(L"");
  // Cuts off the separator at the end first, otherwise rfind would find that one and return the
  // host folder itself. A host folder "X\QELT\" gives "X".
  host.resize(host.size() - 1);
  std::wstring root = host.substr(0, host.rfind(L'\\'));
  return relative.empty() ? root : root + L"\\" + relative;
}

std::vector<std::wstring> VersionHistory() {
  std::wstring path = HostPath(L"config\\version.cfg");
  std::vector<std::wstring> out;
  UINT count = GetPrivateProfileIntW(L"version", L"count", 0, path.c_str());
  // The keys count from 1: "version1" up to "version<count>". The limit of 2000 keeps a damaged
  // count from running on, and a missing key gives an empty entry.
  for (UINT i = 1; i <= count && i < 2000; ++i) {
    wchar_t text[260] = L"";
    GetPrivateProfileStringW(L"version", (L"version" + std::to_wstring(i)).c_str(), L"", text, 260, path.c_str());
    out.push_back(text);
  }
  return out;
}

void SeedVersionHistory(const std::vector<std::wstring>& versions) {
  std::wstring path = HostPath(L"config\\version.cfg");
  // Starts from an empty file, so entries of a longer earlier history cannot remain behind the new
  // count.
  DeleteFileW(path.c_str());
  for (size_t i = 0; i < versions.size(); ++i) {
    WritePrivateProfileStringW(L"version", (L"version" + std::to_wstring(i + 1)).c_str(), versions[i].c_str(), path.c_str());
  }
  WritePrivateProfileStringW(L"version", L"count", std::to_wstring(versions.size()).c_str(), path.c_str());
}

std::vector<std::string> InstallerLines() {
  std::vector<std::string> lines;
  // The log belongs to the host folder and runs on over several installer starts, so its lines
  // cover the whole scenario and not just the last start.
  std::istringstream in(TempDir::Read(HostPath(L"installer-log.txt")));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}
