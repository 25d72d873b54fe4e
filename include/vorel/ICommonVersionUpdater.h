#pragma once
#include "vorel/ClientUpdateRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/IVersionServer.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 {
  kCommonVersionUpdaterId = 1014,
  kVersionUpdaterErrNoServer = 0x2C00016B,  // the version-server library or its server is missing
  kVersionUpdaterErrBadAnswer = 0x2C0001C4, // a server's branches were refused (OnVersionUpdateFail)
  kVersionUpdaterErrNoLiveUpdate = 0x2C00016B,  // tasks to run, and no live update was made to run them
};

struct PackageCheckReport;

// Events of the client update to the host. Fired on the thread that owns the updater, or on the
// thread the version-server library calls back on.
struct IVersionUpdaterEvent : IEvent {
  virtual void OnVersionUpdateSuccess(stBranchesBaseInfo* branches) = 0;                            // 1
  virtual void OnVersionUpdateFail(stBranchesBaseInfo* branches, u32 code, const wchar_t* text) = 0;  // 2
  virtual void OnVersionUpdateReserved() = 0;                                                       // 3: never fired
  virtual void OnVersionUpdateTasksStarted() = 0;                                                   // 4
  virtual void OnVersionUpdateProgress(stFreshUIData* data) = 0;                                    // 5
  virtual void OnVersionServerConnected() = 0;                                                      // 6
  virtual void OnVersionServerConnectEnd() = 0;                                                     // 7
  virtual void OnPackageInfoFileReady(const wchar_t* text) = 0;                                     // 8
  virtual void OnVersionUpdateDownloadFinished() = 0;                                               // 9
  virtual void OnBeforeUpdateRequest(i32* pbContinue) = 0;                                          // 10
  virtual void OnVersionServerError(i32* pb, u32 code) = 0;                                         // 11
  virtual void OnSelfUpdateRequired() = 0;                                                          // 12
  virtual void OnClientServerText(const wchar_t* text) = 0;                                         // 13
  virtual void OnClientServerValue(u32 value) = 0;                                                  // 14
  virtual void OnSafeServerText(const wchar_t* text) = 0;                                           // 15
  virtual void OnSafeServerValue(u32 value) = 0;                                                    // 16
  virtual void OnVersionUpdateAskUser(u32 appId, i32* pbChoice) = 0;                                // 17
  virtual void OnVersionUpdateFileName(const wchar_t* text) = 0;                                    // 18
  virtual void OnLiveUpdateStarting() = 0;                                                          // 19
  virtual void OnVersionUpdateSizeNotice(u32 first, u32 second, u32 third) = 0;                     // 20
};

// The entry of the client update (component 1014): asks the version servers what to install,
// writes the background packages' info file and runs the live update. One UpdateClient per
// instance. After CallServer3 come the framework's ComponentFinalize (22) and registry-path (23)
// slots, the framework's destructor slots, then the class's own StartLiveUpdate, which no host
// calls.
struct ICommonVersionUpdater : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = kCommonVersionUpdaterId };
  virtual i32 UpdateClient(u32 uin, u32 worldId, u32 appIdMin, u32 appIdMax, u32 secondMin, u32 secondMax,
                           VERSIONSERVERERRORINFO* error) = 0;                 // 8
  virtual void SetProxy(ProxyInfo* proxy) = 0;                                 // 9
  virtual i32 SetExtraData(const u8* block16) = 0;                             // 10
  virtual i32 StartUpdateClient() = 0;                                         // 11
  virtual void GetPackagesVersionText(wchar_t* out, i32 length) = 0;           // 12: length in bytes
  virtual i32 FinishLiveUpdate() = 0;                                          // 13
  virtual i32 CallServer1(u32 a, u32 b) = 0;                                   // 14
  virtual i32 CallServer2(u32 a) = 0;                                          // 15
  virtual i32 CallServer4(u32 a) = 0;                                          // 16
  virtual i32 IsZRDownload(i32* out) = 0;                                      // 17
  virtual i32 GetCurrentFileName(wchar_t* out, i32 length) = 0;                // 18
  virtual void BuildPackageUrl(PackageCheckReport* report) = 0;                // 19
  virtual void* GetStrategyData() = 0;                                         // 20
  virtual i32 CallServer3() = 0;                                               // 21
};

}  // namespace Vorel
