#pragma once
#include <windows.h>

#include <memory>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "storage/LiveUpdateConfig.h"
#include "vorel/ICommonVersionUpdater.h"
#include "vorel/ILiveUpdate.h"
#include "vorel/IVersionServer.h"

namespace Vorel {

class CCommonVersionUpdater;
typedef IEventProducerImpl<IVersionUpdaterEvent,
                           TComponentImpl<ICommonVersionUpdater, CCommonVersionUpdater, kCommonVersionUpdaterId, 1, 0>>
    CommonVersionUpdaterBase;

// Asks the version servers (the client's, and a second one for a second range of application
// ids) what to update, turns their branches into package sets, writes the background set's info
// file and runs the install set through the live update, whose events it passes on to the host.
// Keeps the client's version history.
//
// The version-server library calls back on the thread of its choice; nothing here takes a lock,
// so a host expects those calls on the thread that called UpdateClient.
class CCommonVersionUpdater : public CommonVersionUpdaterBase,
                              public IEventImpl<ILiveUpdateEvent, 1>,
                              public IVersionServerEvent,
                              public TLogHelp<CCommonVersionUpdater, kCommonVersionUpdaterId> {
 public:
  enum : i32 { kTextChars = 260, kExtraDataBytes = 16, kPromptChars = 520 };
  enum : u32 {
    kStatusOk = 0,
    kStrategyTwo = 2,
  };

  CCommonVersionUpdater();

  // ICommonVersionUpdater
  i32 UpdateClient(u32 uin, u32 worldId, u32 appIdMin, u32 appIdMax, u32 secondMin, u32 secondMax,
                   VERSIONSERVERERRORINFO* error) override;
  void SetProxy(ProxyInfo* proxy) override;
  i32 SetExtraData(const u8* block16) override;
  i32 StartUpdateClient() override;
  void GetPackagesVersionText(wchar_t* out, i32 length) override;
  i32 FinishLiveUpdate() override;
  i32 CallServer1(u32 a, u32 b) override;
  i32 CallServer2(u32 a) override;
  i32 CallServer4(u32 a) override;
  i32 IsZRDownload(i32* out) override;
  i32 GetCurrentFileName(wchar_t* out, i32 length) override;
  void BuildPackageUrl(PackageCheckReport* report) override;
  void* GetStrategyData() override;
  i32 CallServer3() override;
  void ComponentFinalize() override;
  // The class's own slot, after the framework's: initialise the live update with the set, tell
  // the host, run it.
  virtual i32 StartLiveUpdate(const stBranchesTasksInfo* set);

  // IVersionServerEvent
  void OnConneted(IVersionServer* server) override;
  void OnGetPreDlPackage(IVersionServer* server, const wchar_t* text) override;
  void OnUpdateRequest(IVersionServer* server) override;
  void OnRollBack(IVersionServer* server, u32 low, u32 high, const wchar_t* version, u32 a, u32 b) override;
  void OnNoChange(IVersionServer* server) override;
  void OnError(IVersionServer* server, u32 code, const wchar_t* text) override;

  // ILiveUpdateEvent
  void OnLiveUpdateSuccess() override;
  void OnLiveUpdateFail(u32 code, const wchar_t* text) override;
  void OnLiveUpdateInfo(stFreshUIData* data) override;
  void OnLiveUpdateFileName(const wchar_t* text) override;
  void OnLiveUpdateDownloadFinished() override;
  void OnLiveUpdateStarted() override;
  void OnLiveUpdateAskUser(u32 appId, i32* choice) override;
  void OnLiveUpdateSizeNotice(u32 first, u32 second, u32 third) override;

  // Helpers with no state of the updater, open to tests.
  // The host's error code for the first non-zero branch status.
  static u32 StatusToCode(u32 status);
  // "mmog_data.xml" in the host folder: VersionUpdateData\ClientConf\VersionData\Version; empty
  // on any failure.
  static void ReadClientVersion(wchar_t* out, i32 length);
  // "config\prompt.ini" [code] text=, or "Qelt错误：<code>"; one process-wide buffer.
  static const wchar_t* PromptText(u32 code);

 private:
  typedef TVorelPtr<ILiveUpdate, 1> LivePtr;

  ILiveUpdate* Live() const { return m_pLiveUpdate ? m_pLiveUpdate->Get() : nullptr; }
  IEvent* LiveSink() { return static_cast<IEventImpl<ILiveUpdateEvent, 1>*>(this); }
  bool IsFirst(IVersionServer* server) const { return server != nullptr && server == m_pFirstServer; }
  bool IsSecond(IVersionServer* server) const {
    return server != nullptr && m_bSecondInUse && server == m_pSecondServer;
  }
  // Gone: released by the host (a callback of the library can still come in).
  bool Gone() const { return IsFinalized(); }
  void DropServer(IVersionServer** server);
  void DropServers();
  void HandleUpdateRequest(IVersionServer* server);
  // False when the server's answer was refused.
  bool WalkServer(IVersionServer* server, bool first);
  void RefuseRequest();
  void CompleteRequest();
  void SortSets();
  void WriteBackgroundSet();
  void RecordTargetVersion();
  void ClearVersions();
  void LogRecord(const stFreshUIData* data);

  std::unique_ptr<LivePtr> m_pLiveUpdate;
  CLiveUpdateConfig m_config;
  IVersionServer* m_pFirstServer = nullptr;
  IVersionServer* m_pSecondServer = nullptr;
  i32 m_bFirstDone = 0;
  i32 m_bSecondDone = 0;
  i32 m_bFirstConnected = 0;
  i32 m_bSecondConnected = 0;
  i32 m_bSecondInUse = 0;
  // Set when the request reached its end (the live update started, or success or failure was
  // told): a server's repeated or late report starts nothing a second time.
  i32 m_bRequestEnded = 0;
  stBranchesBaseInfo m_stStatus = {};
  std::unique_ptr<stBranchesTasksInfo> m_pInstallSet;
  std::unique_ptr<stBranchesTasksInfo> m_pBackgroundSet;
  wchar_t m_szStrategy2Version[kTextChars] = {};
  wchar_t m_szLastVersion[kTextChars] = {};
  wchar_t m_szVersionHistoryPath[kTextChars] = {};
  u8 m_abExtraData[kExtraDataBytes] = {};
};

}  // namespace Vorel
