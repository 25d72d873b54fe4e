/*
 * Declares the component that stands between version controllers, held per download type, and a
 * download engine. Callers register a controller or downloader under a type name and pass file
 * lists in. Progress, success and failure come back through the IDownloadAndUpdateEvent callbacks,
 * and the class is itself a producer of IVersionCenterEvent. The controller map and the engine
 * pointer are the state these calls share, with a flag that tells whether setup has succeeded.
 */
#pragma once
#include <windows.h>

#include <map>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IDownloadEngine.h"
#include "vorel/IVersionCenter.h"

namespace Vorel {

class CVersionCenter
    : public IEventProducerImpl<IVersionCenterEvent, TComponentImpl<IVersionCenter, CVersionCenter, 280, 1, 0>>,
      public IEventImpl<IDownloadAndUpdateEvent, 1>,
      public FileManipulate<CVersionCenter>,
      public StringManipulate<CVersionCenter>,
      public TLogHelp<CVersionCenter, 280> {
 public:
  CVersionCenter();
  ~CVersionCenter() override;

  i32 SetEngineParam(const EngineParam* params) override;
  i32 SetVersionControler(const wchar_t* downloadType, IVersionControler* controller) override;
  void RemoveVersionControler(const wchar_t* downloadType) override;
  i32 EnableVersionCheck(const wchar_t* downloadType, i32 enabled) override;
  i32 CheckAndCreateResourceForDownload(const VersionFileList* list, u32 p1, u32 p2) override;
  void SetPriority(i32 taskId, i32 priority) override;
  void RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) override;
  void UnregisterDownloader(const wchar_t* downloadType) override;
  void SetDefaultProxy(const ProxyInfo* proxy) override;
  void SetTotalBandWidth(u32 total) override;
  i32 Stop(i32 taskId) override;
  void SetUpdateValue(const wchar_t* name, u32 value) override;
  void RemoveUpdateValue(const wchar_t* name) override;
  i32 IsFileVersionCurrent(const wchar_t* downloadType, const wchar_t* fileName) override;
  i32 ResumeCachedUpdates() override;
  void SetRetryParam(u32 periodSeconds, u32 maxTimes) override;
  void ComponentFinalize() override;

  void OnDownloadSuccess(i32 taskId, const DownloadFileList* files) override;
  void OnDownloadError(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnUpdateSuccess(const DownloadFileList* files) override;
  void OnUpdateFail(u32 errorCode, const DownloadFileList* files) override;

 private:
  struct TypeEntry {
    // An entry created by default has checking on and no controller, so a type can be present in
    // the map before a controller is set for it.
    u32 enabled = 1;
    IVersionControler* controller = nullptr;  // not owned
  };

  bool Initialize();
  // Setup runs at most once successfully: a nonzero flag skips Initialize, while a zero flag makes
  // each further call try it again.
  bool EnsureInitialized() { return initialised_ || Initialize(); }
  // found FALSE only when checking is off for the type; controller null then.
  bool FindVersionControler(const wchar_t* downloadType, IVersionControler** controller);
  void CheckVersionControlerState(const wchar_t* downloadType);
  void BuildDownloadList(const VersionFileList* list, DownloadFileList* downloadList);
  void UpdateLocalFiles(const DownloadFileList* downloadList);

  // Keyed by the download type in plain wstring order, which tells upper from lower case: "Game"
  // and "game" are two keys unless the text is folded before the lookup.
  std::map<std::wstring, TypeEntry> controllers_;
  IVersionControler* own_ = nullptr;
  IDownloadEngine* engine_ = nullptr;
  i32 initialised_ = 0;
};

}  // namespace Vorel
