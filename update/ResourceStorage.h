/*
 * Declares a component that is an event source for its clients and an event sink of the version
 * center at once. Requests and settings go down through center_, and the center's events come back
 * through the On methods to the clients' sinks.
 */
#pragma once
#include <windows.h>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IResourceStorage.h"

namespace Vorel {

class CResourceStorage
    : public IEventProducerImpl<IResourceStorageEvent, TComponentImpl<IResourceStorage, CResourceStorage, 276, 1, 0>>,
      public IEventImpl<IVersionCenterEvent, 1>,
      public FileManipulate<CResourceStorage>,
      public StringManipulate<CResourceStorage>,
      public TLogHelp<CResourceStorage, 276> {
 public:
  CResourceStorage();
  ~CResourceStorage() override;

  // The task number returned is the one that Stop, SetPriority and the later events use.
  i32 GetResource(const VersionFileList* list, u32 p1, u32 p2) override;
  i32 GetResource(const wchar_t* downloadType, const wchar_t* fileName, u32 p1, u32 priority, u32 p2) override;
  i32 Stop(i32 taskId) override;
  i32 SetVersionControler(const wchar_t* downloadType, IVersionControler* controller) override;
  void RemoveVersionControler(const wchar_t* downloadType) override;
  i32 EnableVersionCheck(const wchar_t* downloadType, i32 enabled) override;
  void RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) override;
  void UnregisterDownloader(const wchar_t* downloadType) override;
  void SetUpdateValue(const wchar_t* name, u32 value) override;
  void RemoveUpdateValue(const wchar_t* name) override;
  void SetDefaultProxy(const ProxyInfo* proxy) override;
  void SetTotalBandWidth(u32 total) override;
  i32 ResumeCachedUpdates() override;
  void SetPriority(i32 taskId, i32 priority) override;
  i32 SetEngineParam(const EngineParam* params) override;
  void SetRetryParam(u32 periodSeconds, u32 maxTimes) override;
  // Must run before destruction: the destructor only logs, and the sink is taken off the center
  // here.
  void ComponentFinalize() override;

  void OnGetResourceSuccess(i32 taskId) override;
  void OnDownloadFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;
  void OnUpdateSuccess() override;
  void OnUpdateFail(u32 errorCode) override;

 private:
  bool Initialize();

  // Made in the constructor and null if that failed, so it is tested before use.
  IVersionCenter* center_ = nullptr;
  // Set by Initialize at the first request that needs it, not by the constructor; 1 means that
  // center_ was there.
  i32 initialised_ = 0;
};

// Host input: a count outside 0 to 20, or a name without its end within 260 characters.
bool IsVersionFileListValid(const VersionFileList* list);

}  // namespace Vorel
