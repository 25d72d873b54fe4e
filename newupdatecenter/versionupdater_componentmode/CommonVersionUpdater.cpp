/*
 * Connects a host with the version servers and the live update. The constructor creates the live
 * update and the first server and subscribes to both; UpdateClient then asks the first server and,
 * if that was accepted and a second range was given, a second one. Their answers come back through
 * the event methods, which may hand an install set to StartLiveUpdate. Most other calls are passed
 * on to the live update or the first server and do nothing when that object is absent. A callback
 * may finalize the updater in the middle of a call, so Gone() is tested again before members are
 * used.
 */
#include "newupdatecenter/versionupdater_componentmode/CommonVersionUpdater.h"

#include <string.h>
#include <wchar.h>

#include <mutex>

#include "framework/PathUtil.h"
#include "framework/StringManipulate.h"
#include "install/VersionServerLibrary.h"
#include "storage/CommonConfig.h"
#include "vorel/ITinyXMLParser.h"
#include "vorel/IVorelDLManager.h"

namespace Vorel {

namespace {

const wchar_t kHistoryFile[] = L"config\\version.cfg";
const wchar_t kClientDataFile[] = L"mmog_data.xml";
const wchar_t kPromptFile[] = L"config\\prompt.ini";
const wchar_t kFirstName[] = L"qeltversionupdate";
const wchar_t kSecondName[] = L"safeversionupdate";
enum : i32 { kPathBuffer = 520, kSectionChars = 32 };

// The peer-to-peer engine manager lives as long as the process once an updater asked for it.
void HoldDownloadManager() {
  static std::once_flag once;
  // call_once makes the request happen a single time, even when several updaters are constructed
  // at once.
  std::call_once(once, [] { TVorelPtr<IVorelDLManager, 0> manager(nullptr, IVorelDLManager::DefaultComponentID); });
}

// The error record is optional for callers, so null is accepted and nothing is written.
void FillNoServer(VERSIONSERVERERRORINFO* error, const wchar_t* name) {
  if (error == nullptr) return;
  error->dwAppID = 0;
  error->dwErrorCode = kVersionUpdaterErrNoServer;
  StringOps::SafeFormat(error->szErrorText, VERSIONSERVERERRORINFO::kTextChars, 1, L"%sID:%d", name,
                        static_cast<i32>(kCommonVersionUpdaterId));
}

}  // namespace

CCommonVersionUpdater::CCommonVersionUpdater()
    : m_pInstallSet(new stBranchesTasksInfo()), m_pBackgroundSet(new stBranchesTasksInfo()) {
  HoldDownloadManager();
  m_pLiveUpdate.reset(new (std::nothrow) LivePtr(nullptr, kLiveUpdateId));
  // A wrapper that holds no component is dropped as well, so Live() returns null for every kind of
  // failure and callers need one test.
  if (m_pLiveUpdate && !*m_pLiveUpdate) m_pLiveUpdate.reset();
  // ComponentFinalize removes this sink again; the two must stay paired.
  if (ILiveUpdate* live = Live()) live->AddEventSink(LiveSink(), 0);

  wchar_t configured[kPathBuffer] = L"";
  CLiveUpdateConfig::GetTaskInfo(L"VersionFileInfo", L"verprotocal", configured, kPathBuffer);
  wchar_t library[kPathBuffer] = L"";
  // The library has to be loaded before a server is requested from it. If no server results,
  // construction still completes and UpdateClient reports the lack through its error record.
  if (VersionServerLibrary::ResolvePath(configured, library, kPathBuffer)) VersionServerLibrary::Load(library);
  m_pFirstServer = VersionServerLibrary::CreateVersionServer();
  if (m_pFirstServer != nullptr) m_pFirstServer->Subscribe(this);

  JoinHostPath(kHistoryFile, m_szVersionHistoryPath, kTextChars);
}

void CCommonVersionUpdater::DropServer(IVersionServer** server) {
  // The member is cleared before the server is called, so a callback made from inside Subscribe or
  // Release no longer matches IsFirst or IsSecond. Unsubscribing comes before the release so that
  // the server is not left with a pointer to this object.
  IVersionServer* s = *server;
  if (s == nullptr) return;
  *server = nullptr;
  s->Subscribe(nullptr);
  s->Release();
}

void CCommonVersionUpdater::DropServers() {
  DropServer(&m_pFirstServer);
  DropServer(&m_pSecondServer);
}

i32 CCommonVersionUpdater::UpdateClient(u32 uin, u32 worldId, u32 appIdMin, u32 appIdMax, u32 secondMin,
                                        u32 secondMax, VERSIONSERVERERRORINFO* error) {
  if (Gone()) return 0;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CCommonVersionUpdater::UpdateClient]uin=%d, worldid=%d, AppIDMin = %d, AppIDMax = %d",
          static_cast<i32>(uin), static_cast<i32>(worldId), static_cast<i32>(appIdMin), static_cast<i32>(appIdMax));
  i32 result = 0;
  if (m_pFirstServer != nullptr) {
    LogInfo(L"[Update][CCommonVersionUpdater::UpdateClient]Start to Update Qelt Version");
    result = m_pFirstServer->Update(uin, worldId, appIdMin, appIdMax, error);
  } else {
    FillNoServer(error, kFirstName);
  }
  // Update can call back before it returns, and the host may have released the updater in that
  // callback.
  if (Gone()) return result;
  // The second range is asked for only after the first request was accepted. A minimum of 0, or a
  // maximum below the minimum such as 10 to 9, means there is no second range.
  if (result != 0 && secondMax >= secondMin && secondMin != 0) {
    // Set before Update runs, because IsSecond needs it to recognise callbacks made from inside
    // that call.
    m_bSecondInUse = 1;
    DropServer(&m_pSecondServer);
    m_pSecondServer = VersionServerLibrary::CreateVersionServer();
    if (m_pSecondServer != nullptr) {
      LogInfo(L"[Update][CCommonVersionUpdater::UpdateClient]Start to Update Safe");
      wchar_t config[kPathBuffer] = L"";
      CCommonConfig common;
      CCommonConfig::GetConfigInfo(L"versionserverconfig", L"safe", config, kPathBuffer, L"");
      wchar_t full[kPathBuffer] = L"";
      // Without a configured path the buffer stays empty, and SetConfig receives an empty string.
      if (config[0] != L'\0' && GetFullPath(config, full, kPathBuffer)) CLiveUpdateConfig::NormalizePath(full, kPathBuffer);
      // Subscribed before Update, so that no report made during the call is missed.
      m_pSecondServer->Subscribe(this);
      m_pSecondServer->SetConfig(full);
      result = m_pSecondServer->Update(uin, worldId, secondMin, secondMax, error);
      if (Gone()) return result;
    } else {
      FillNoServer(error, kSecondName);
    }
  }
  if (result == 0) {
    // A refusal by the second server also drops the first one, although that one had accepted.
    // Later reports from either then match no known server and are ignored.
    DropServers();
    LogError(L"[Update][CCommonVersionUpdater::UpdateClient] fail!");
    if (error != nullptr) {
      LogError(L"[Update][CCommonVersionUpdater::UpdateClient] fail, AppID = %d, ErrorCode = %d",
               static_cast<i32>(error->dwAppID), static_cast<i32>(error->dwErrorCode));
    }
  }
  return result;
}

void CCommonVersionUpdater::SetProxy(ProxyInfo* proxy) {
  if (Gone() || proxy == nullptr) return;
  VOREL_CALL_GUARD();
  if (m_pFirstServer != nullptr) {
    // The server gets its own copy, so nothing it writes there reaches the host's record or the
    // live update.
    ProxyInfo copy = *proxy;
    m_pFirstServer->SetClientInfo(&copy);
  }
  if (ILiveUpdate* live = Live()) live->SetProxy(proxy);
}

// The caller must supply at least 16 readable bytes. Null returns 0 and keeps the block stored
// before.
i32 CCommonVersionUpdater::SetExtraData(const u8* block16) {
  if (block16 == nullptr) return 0;
  memcpy(m_abExtraData, block16, kExtraDataBytes);
  return 1;
}

i32 CCommonVersionUpdater::StartUpdateClient() {
  if (Gone()) return 0;
  VOREL_CALL_GUARD();
  ILiveUpdate* live = Live();
  return live != nullptr ? live->StartUpdateClient() : 0;
}

void CCommonVersionUpdater::GetPackagesVersionText(wchar_t* out, i32 length) {
  if (Gone()) return;
  VOREL_CALL_GUARD();
  if (ILiveUpdate* live = Live()) live->GetPackageVersions(out, length);
}

// Returns 1 in every case, also when there is no live update to finish.
i32 CCommonVersionUpdater::FinishLiveUpdate() {
  if (Gone()) return 1;
  VOREL_CALL_GUARD();
  if (ILiveUpdate* live = Live()) live->FinishLiveUpdate();
  return 1;
}

// Returns 0 once the first server has been dropped, which happens as soon as its answer was
// walked.
i32 CCommonVersionUpdater::CallServer1(u32 a, u32 b) {
  return m_pFirstServer != nullptr ? m_pFirstServer->ServerCall1(a, b) : 0;
}

i32 CCommonVersionUpdater::CallServer2(u32 a) { return m_pFirstServer != nullptr ? m_pFirstServer->ServerCall2(a) : 0; }

i32 CCommonVersionUpdater::CallServer4(u32 a) { return m_pFirstServer != nullptr ? m_pFirstServer->ServerCall4(a) : 0; }

i32 CCommonVersionUpdater::CallServer3() { return m_pFirstServer != nullptr ? m_pFirstServer->ServerCall3() : 0; }

i32 CCommonVersionUpdater::IsZRDownload(i32* out) {
  ILiveUpdate* live = Live();
  return live != nullptr ? live->IsZRDownload(out) : 0;
}

i32 CCommonVersionUpdater::GetCurrentFileName(wchar_t* out, i32 length) {
  ILiveUpdate* live = Live();
  return live != nullptr ? live->GetCurrentFileName(out, length) : 0;
}

void CCommonVersionUpdater::BuildPackageUrl(PackageCheckReport* report) {
  if (ILiveUpdate* live = Live()) live->BuildPackageUrl(report);
}

void* CCommonVersionUpdater::GetStrategyData() {
  ILiveUpdate* live = Live();
  return live != nullptr ? live->GetStrategyData() : nullptr;
}

i32 CCommonVersionUpdater::StartLiveUpdate(const stBranchesTasksInfo* set) {
  ILiveUpdate* live = Live();
  if (live == nullptr) return 0;
  live->Initialize(set);
  if (Gone()) return 0;
  Fire(&IVersionUpdaterEvent::OnLiveUpdateStarting);
  // The host's handler may have finalized the updater, which frees the live update, so the local
  // pointer is used again only after this test.
  if (Gone() || Live() == nullptr) return 0;
  return live->Run();
}

void CCommonVersionUpdater::ComponentFinalize() {
  LogInfo(L"[Update][CCommonVersionUpdater::ComponentFinalize]");
  if (ILiveUpdate* live = Live()) {
    // The sink is removed before Finalize, so events raised while the live update shuts down do
    // not come back into this object.
    live->RemoveEventSink(LiveSink());
    live->Finalize();
  }
  m_pLiveUpdate.reset();
  DropServers();
  ClearVersions();
}

void CCommonVersionUpdater::ClearVersions() {
  m_szStrategy2Version[0] = L'\0';
  m_szLastVersion[0] = L'\0';
}

// Unknown statuses share the code of 102, so a new status needs its own case to be told apart.
u32 CCommonVersionUpdater::StatusToCode(u32 status) {
  switch (status) {
    case 100: return 0x2C0001C0;
    case 101: return 0x2C0001C1;
    case 102: return 0x2C0001C3;
    case 103: return 0x2C0001C8;
    case 104: return 0x2C0001C9;
    case 105: return 0x2C0001CA;
    case 106: return 0x2C0001E8;
    default: return 0x2C0001C3;
  }
}

void CCommonVersionUpdater::ReadClientVersion(wchar_t* out, i32 length) {
  if (out == nullptr || length < 1) return;
  // Emptied first, so each early return below leaves an empty string.
  out[0] = L'\0';
  wchar_t path[kPathBuffer];
  if (!JoinHostPath(kClientDataFile, path, kPathBuffer)) return;
  TVorelPtr<ITinyXMLParser, 1> document(nullptr, ITinyXMLParser::DefaultComponentID);
  if (!document || !document->LoadFile(path)) return;
  document->ResetLevel();
  // Each level is found among the children of the one entered before, so the order of the names is
  // the path through the document.
  for (const wchar_t* level : {L"VersionUpdateData", L"ClientConf", L"VersionData"}) {
    if (!document->FindElement(level) || !document->EnterElement()) return;
  }
  if (!document->FindElement(L"Version") || !document->GetText(out, length)) out[0] = L'\0';
}

// The returned text holds only until the next call, which overwrites the same buffer.
const wchar_t* CCommonVersionUpdater::PromptText(u32 code) {
  static wchar_t s_text[kPromptChars];
  wchar_t path[kPathBuffer], section[kSectionChars];
  s_text[0] = L'\0';
  // The section name is the code in decimal: 0x2C0001C0 is looked up as [738197952].
  StringOps::SafeFormat(section, kSectionChars, 1, L"%d", static_cast<i32>(code));
  if (JoinHostPath(kPromptFile, path, kPathBuffer)) {
    GetPrivateProfileStringW(section, L"text", L"", s_text, kPromptChars, path);
  }
  // Covers a missing file, section or key as well as an empty text.
  if (s_text[0] == L'\0') StringOps::SafeFormat(s_text, kPromptChars, 1, L"Qelt错误：%d", static_cast<i32>(code));
  return s_text;
}

VOREL_REGISTER_COMPONENT(CCommonVersionUpdater);

}  // namespace Vorel
