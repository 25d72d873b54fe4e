#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "install/RestorePreDownLoadPackage.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IDownloadEngine.h"
#include "vorel/IDownloadStep.h"
#include "vorel/ISecurityVerifier.h"

namespace Vorel {

class CDownloadStep;
typedef IEventProducerImpl<IDownloadStepEvent, TComponentImpl<IDownloadStep, CDownloadStep, kDownloadStepId, 1, 0>>
    DownloadStepBase;

// Brings the packages of one update task onto the disk one after another through the download
// engine and proves each by its MD5 on a worker, whose verdict comes back through "MD5Window".
// Spread over DownloadStep.cpp (the download flow), DownloadStepProgress.cpp and
// DownloadStepCheck.cpp (the package check).
class CDownloadStep : public DownloadStepBase,
                      public IEventImpl<IDownloadAndUpdateEvent, 1>,
                      public IEventImpl<ISecurityVerifierEvent, 1>,
                      public FileOperator<CDownloadStep>,
                      public TLogHelp<CDownloadStep, kDownloadStepId> {
 public:
  enum : u32 {
    kNoTask = 0xFFFFFFFF,
    kDownloadTimeoutTryCount = 3,   // DOWNLOAD_TIMEOUT_TRYCOUNT
    kMd5RetryCount = 1,             // one plain-HTTP download after a mismatch
    kHashMessage = 1581,            // from the MD5 worker
    kHashMessageSister = 1582,
    kDownloadPriority = 4,
    kDeleteAttempts = 5,
    kDeletePauseMs = 100,
    kWorkerStopWaitMs = 1000,
    kSpeedGuessBelowKB = 101,       // a speed guess until this much has arrived
    kPerMille = 1000,
    kP2PCenterSwitch = 3,           // TerminateP2PEngineProcess: replace the center
    kP2PCenterSettle = 1,           // ... after the next matching check
  };
  enum : i32 { kPathChars = 260, kHashedPathChars = 520, kHashChars = 260, kEdgeBytes = 126 };

  CDownloadStep();

  // IDownloadStep
  void StartDownload(const VECPACKAGESINFO* packages) override;
  i32 SetP2PSpeedLimit(u32 a, u32 b, u32 c) override;
  void SetProxy(const ProxyInfo* proxy) override;
  void Uninit() override;
  i32 EnableP2PSpeedLimit(i32 enable) override;
  i32 IsZRDownload(i32* out) override;
  i32 GetCurrentFileName(wchar_t* buffer, i32 length) override;
  void BuildPackageUrl(PackageCheckReport* report) override;
  void ComponentFinalize() override;

  // IDownloadAndUpdateEvent
  void OnDownloadSuccess(i32 taskId, const DownloadFileList* files) override;
  void OnDownloadError(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnUpdateSuccess(const DownloadFileList*) override {}
  void OnUpdateFail(u32, const DownloadFileList*) override {}

  // ISecurityVerifierEvent
  void OnUpdateVerifyInfo(u32 code) override;
  void OnVeriyFile(const SecurityVerifyFileList* files) override;

 private:
  typedef TVorelPtr<IDownloadEngine, 1> EnginePtr;
  typedef TVorelPtr<IDownloadConfig, 1> ConfigPtr;

  // A terminal engine event that arrived while Download was still running: acted on once the
  // call has told which task it belongs to.
  struct EarlyEvent {
    bool seen = false;
    bool success = false;
    i32 taskId = 0;
    u32 code = 0;
  };

  // What the worker reads; written before it starts, not touched while it runs.
  struct HashJob {
    wchar_t path[kHashedPathChars] = {};
    bool restore = false;
    u32 directoryOffset = 0;
  };

  IDownloadEngine* Engine() const { return m_pDownloadEngine ? m_pDownloadEngine->Get() : nullptr; }
  bool HasCurrentPackage() const { return m_itPackagesInfo != m_vecPackagesInfo.end(); }
  bool IsCurrentTask(i32 taskId) const { return static_cast<u32>(taskId) == currentTaskId_; }
  void PatchPath(const std::wstring& name, wchar_t* out, i32 outLen);
  void DownloadStepInitUI();
  void DownloadPackages();
  bool CheckIsDownloadFileExist();
  bool CreateAndInitDownloadConfig();
  bool InitDownloadConfig(DownloadParamBlock* block, stPackageInfo* package);
  void FillPeerEndpoints(P2PParam* p2p, stPackageInfo* package);
  bool SplitDownloadUrlString(const wchar_t* url, std::wstring* host, std::wstring* serverPath, u16* port);
  void DownloadOnePackage();
  void HandleDownloadSuccess(u32 taskId);
  void HandleDownloadError(u32 taskId, u32 code);
  bool ReplaceEngine();
  void ReleaseEngine();
  void ReleaseConfig();
  void Fail(u32 code, const wchar_t* text);

  void HandleProgress(const wchar_t* name, u32 step, bool keepHighest, i32 taskId, u32 fileSize, u32 downloaded);
  void FireFreshUI();

  void CreateCheckCrcWindow();
  static LRESULT CALLBACK HashWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static DWORD WINAPI HashCheckThreadProc(void* step);
  bool CheckHashCode(const wchar_t* path);
  void OnHashThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void AfterCheckHashCode(bool match, const wchar_t* path);
  void ReadEdgeBytes(const wchar_t* path);
  bool DeleteMismatchingFile(const wchar_t* path);
  void StopWorker();

  std::unique_ptr<EnginePtr> m_pDownloadEngine;
  std::unique_ptr<ConfigPtr> config_;
  TVorelPtr<ISecurityVerifier, 1> verifier_;
  VECPACKAGESINFO m_vecPackagesInfo;
  VECPACKAGESINFO::iterator m_itPackagesInfo = m_vecPackagesInfo.end();
  u32 currentTaskId_ = 0;
  u32 m_dwTotalSize = 0;
  i32 m_nDownloadTimeoutTryCount = 0;
  i32 md5RetryCount_ = 0;
  bool engineSwitched_ = false;
  bool alreadyPresent_ = false;
  bool inDownloadCall_ = false;
  EarlyEvent early_;
  ULONGLONG startTick_ = 0;  // monotonic: the speed estimate survives midnight and clock changes
  u32 highestSingle_ = 0;
  u32 highestTotal_ = 0;
  stFreshUIData progress_ = {};
  wchar_t localPackagePath_[kPathChars] = {};

  HashJob job_;
  wchar_t computedHash_[kHashChars] = {};
  bool restoreMatched_ = false;  // the worker's verdict on a pre-downloaded package's restore
  std::wstring restoreHash_;     // the server's MD5 of the restored file
  bool checkPending_ = false;
  HWND hashWindow_ = nullptr;
  WNDPROC hashWindowPrevious_ = nullptr;
  HANDLE worker_ = nullptr;
  volatile u8 stopWorker_ = 0;
  u32 failureCode_ = 0;
  u32 accessError_ = 0;
  u8 head_[kEdgeBytes] = {};
  u8 tail_[kEdgeBytes] = {};
  CRestorePreDownLoadPackage restorer_;
  ProxyInfo proxy_ = {};
};

}  // namespace Vorel
