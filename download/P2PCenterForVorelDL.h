#pragma once
#include <windows.h>

#include "download/P2PCenterBase.h"
#include "framework/VorelPtr.h"
#include "vorel/IMD5Hash.h"
#include "vorel/IVorelDLManager.h"

namespace Vorel {

// The peer-to-peer center over the engine library "VorelDL.dll" (component 1434): the engine
// comes from the engine manager (1435), URLs get their "keyid", one speed limit holds for the
// whole engine and may wait for the engine's switch to ZR download. The engine's callbacks run
// on its threads and only post, except the remembered error code and the ZR switch (single
// 32-bit fields, each written on one side only).
class CP2PCenterForVorelDL : public TP2PCenterBase<CP2PCenterForVorelDL, 1434>, public IDownloadCallBack {
 public:
  static const wchar_t kClassName[];
  enum : u32 { kUtf8UrlBytes = 4096, kUtf8PathBytes = 260, kDownloadModeLimited = 1, kDownloadModeFree = 2 };

  CP2PCenterForVorelDL();
  ~CP2PCenterForVorelDL() override;

  i32 StopTask(i32 taskId) override;
  i32 DeleteTask(i32 taskId) override;
  i32 ApplySpeedLimit(i32 taskId, u32 kbps) override;
  i32 SetTaskSpeedLimit(i32 taskId, u32 kbps) override;
  i32 SetSpeedLimit(u32 downloadKbps, u32 uploadKbps, i32 defer) override;
  i32 SetTaskOption(i32 taskId, u32 value) override;
  i32 SetProxy(ProxyInfo* proxy) override;
  void EnableSpeedLimit(i32 enable) override;
  void IsZRDownload(i32* out) override;
  i32 LoadP2PModule() override;
  i32 ReleaseP2PModule() override;
  void SetClientType(i32 type) override;

  void OnDownloadTaskProgress(i32 taskId, i32 state, const VorelDownloadProgressInfo* info) override;
  void OnDownloadTaskFail(i32 taskId, i32 error) override;
  void OnSwitchToZRDownload(i32 unused) override;

 protected:
  bool IsEngineLoaded() override { return engine_ != nullptr; }
  i32 CreateP2PModule() override;
  i32 InitP2PModule() override;
  i32 StartTask(const P2PDownloadRequest& request, const wchar_t* savePath) override;
  i32 EngineStopTask(i32 taskId) override;
  i32 EngineDeleteTask(i32 taskId) override;
  bool IsOwnMessage(UINT message) override;
  void OnProgressMessage(UINT message, i32 taskId, P2PTaskRecord* record, const void* block) override;
  void ReleaseEngine() override;
  void AfterCleanup() override;
  const wchar_t* StopAllTaskLine() override { return L"[Download][%s::StopAllTask]( %d )"; }

 private:
  bool HaveManager();
  // CreateTask and StartTask once; -1 with nothing left in the engine when either fails.
  i32 CreateAndStart(const char* url, const char* path);

  HMODULE library_ = nullptr;
  IVorelDownloader* engine_ = nullptr;
  IVorelDLManager* manager_ = nullptr;
  TVorelPtr<IMD5Hash, 1> md5_;
  i32 clientType_ = 1;
  i32 limitEnabled_ = 0;
  volatile u32 limitKbps_ = 0;
  volatile i32 limitApplied_ = 0;
  volatile i32 defer_ = 1;
  volatile i32 notZR_ = 1;
  // Whether the engine's stop of the task DoDownloadOver or StopAllTask just asked succeeded.
  bool stopSucceeded_ = false;
  P2PEngineErrorMap errors_;
};

}  // namespace Vorel
