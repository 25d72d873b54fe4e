#pragma once
#include <windows.h>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IResourceChecker.h"

namespace Vorel {

class CResourceChecker
    : public IEventProducerImpl<IResourceCheckerEvent, TComponentImpl<IResourceChecker, CResourceChecker, 1040, 1, 0>>,
      public IEventImpl<IResourceStorageEvent, 1>,
      public FileManipulate<CResourceChecker>,
      public StringManipulate<CResourceChecker>,
      public TLogHelp<CResourceChecker, 1040> {
 public:
  CResourceChecker();
  ~CResourceChecker() override;

  i32 Check(IResourceStorage* storage) override;
  void Cancel() override;
  void ComponentFinalize() override;

  void OnGetResourceSuccess(i32 taskId) override;
  void OnGetResourceFail(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done) override;
  void OnUpdateSuccess() override;
  void OnUpdateFail(u32 errorCode) override;

 private:
  enum : i32 { kBatchEntries = 2, kBatchPriority = 4, kNoTask = -1 };

  bool Initialize();
  i32 StartCheck();
  // Reads batches until one starts a download: 1 started, 0 nothing left, -1 the file could
  // not be read, -2 a batch could not start. A batch found current (task 0) goes on at once.
  i32 StartNextBatch(bool first);
  void Detach();
  void EndCheck(u32 code);

  wchar_t path_[MAX_PATH] = {};
  IVersionReader* reader_ = nullptr;
  IResourceStorage* storage_ = nullptr;  // not owned
  i32 initialised_ = 0;
  i32 running_ = 0;
  i32 currentTask_ = kNoTask;
};

}  // namespace Vorel
