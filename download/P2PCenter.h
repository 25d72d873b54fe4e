#pragma once
#include <windows.h>

#include <string>

#include "download/P2PCenterBase.h"
#include "vorel/P2PComEngine.h"

namespace Vorel {

// The default peer-to-peer center (component 945) over the COM download engine of
// "Vorel\VorelDL\vavodadado.dll", loaded without registration through CComUtil. The engine
// knows a task by its URL in the ANSI code page; the table keeps its numeric ids. OnNotify runs
// on the engine's threads and only logs, allocates and posts.
class CP2PCenter : public TP2PCenterBase<CP2PCenter, 945>, public DlCallBack {
 public:
  static const wchar_t kClassName[];
  static const wchar_t kEngineLibrary[];
  enum : u32 { kProgressBlockBytes = 60, kFlaggedBandWidth = 0x300000, kParamsBytes = 52, kProxyTypeMax = 3 };

  CP2PCenter();
  ~CP2PCenter() override;

  i32 Download(P2PDownloadRequest* request) override;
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

  i32 __stdcall OnNotify(i32 event, i32 taskId, intptr_t param) override;

 protected:
  bool IsEngineLoaded() override { return engine_ != nullptr; }
  i32 CreateP2PModule() override;
  i32 InitP2PModule() override;
  bool DeletesSaveFileFirst() override { return true; }
  i32 StartTask(const P2PDownloadRequest& request, const wchar_t* savePath) override;
  i32 EngineStopTask(i32 taskId) override;
  i32 EngineDeleteTask(i32 taskId) override;
  bool IsOwnMessage(UINT message) override;
  void OnProgressMessage(UINT message, i32 taskId, P2PTaskRecord* record, const void* block) override;
  void ReleaseEngine() override;

 private:
  // The table's URL of a task in ANSI; false when the task is unknown or there is no engine.
  bool TaskUrl(i32 taskId, std::string* url) const;
  i32 CreateTask(const P2PDownloadRequest& request, const std::string& url, const std::string& path);
  i32 SetProxyImpl();
  void Uninit();

  IP2PComEngine* engine_ = nullptr;
  HMODULE library_ = nullptr;
  const P2PDownloadRequest* request_ = nullptr;  // the request of the running Download
};

// The text in the ANSI code page; false when a character has no exact form there (a best-fit
// lookalike could turn into '\' or '/').
bool ToAnsiExact(const wchar_t* text, std::string* out);

}  // namespace Vorel
