/*
 * Runs a task in two halves: StartTaskStrategy downloads the packages, and a later
 * StartUpdateClient installs the same list. The class listens to both steps and translates their
 * events into ITaskStrategyEvent calls for the host. Since a host may finalise the strategy inside
 * an event, code that goes on to further work after firing tests IsFinalized first. A derived
 * class supplies a TaskStrategyTraits record and may override ShowUI and SettleShowUI.
 */
#pragma once
#include <stdint.h>

#include <memory>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IDownloadStep.h"
#include "vorel/ITaskStrategy.h"
#include "vorel/IUpdateClientStep.h"

namespace Vorel {

// What sets one strategy of the download-then-install-on-request kind apart from another.
struct TaskStrategyTraits {
  const wchar_t* className;
  bool asksUser;                // OnTaskAskUser before anything starts
  bool passDownloadFailText;    // OnTaskFail after a download failure carries the step's text
  bool relayInstallFileName;    // the update client step's file names become OnTaskFileName
};

// The flow that the advise and the forced silent strategies share: the task's packages are
// downloaded by the download step (released once they are all there) and installed by the update
// client step when the manager asks. Every step event holds the call guard, since the receiver
// of OnTaskSuccess may release the strategy inside it.
template <class CXxx, u32 kId>
class TTaskStrategy : public IEventProducerImpl<ITaskStrategyEvent, TComponentImpl<ITaskStrategy, CXxx, kId, 1, 0>>,
                      public IEventImpl<IDownloadStepEvent, 1>,
                      public IEventImpl<IUpdateClientStepEvent, 1>,
                      public TLogHelp<CXxx, kId> {
  typedef TComponentImpl<ITaskStrategy, CXxx, kId, 1, 0> ComponentBase;
  typedef typename ComponentBase::_CallStackCounter Guard;
  typedef TVorelPtr<IDownloadStep, 1> DownloadPtr;
  typedef TVorelPtr<IUpdateClientStep, 1> ClientPtr;
  typedef TLogHelp<CXxx, kId> Log;

 public:
  // A holder whose step could not be created is emptied again, so the rest of the class tests one
  // pointer instead of two. The failure is not reported here but by StartTaskStrategy, when a host
  // is listening.
  explicit TTaskStrategy(const TaskStrategyTraits& traits) : traits_(traits) {
    download_.reset(new (std::nothrow) DownloadPtr());
    if (download_ && !*download_) download_.reset();
    client_.reset(new (std::nothrow) ClientPtr());
    if (client_ && !*client_) client_.reset();
  }

  // Returns 0 only when nothing was started: the strategy is finalised or the list is null or
  // empty. Later outcomes return 1, even a declined task or a missing step, because those are
  // reported through OnTaskFail.
  i32 StartTaskStrategy(const VECPACKAGESINFO* packages) override {
    if (this->IsFinalized()) return 0;
    Guard guard(this);
    Log::LogInfo(L"[Update][%s::StartTaskStrategy]", traits_.className);
    if (packages == nullptr || packages->empty()) {
      Log::LogError(L"[Update][%s::StartTaskStrategy]vecPackagesInfo.empty() = TRUE", traits_.className);
      return 0;
    }
    Log::LogInfo(L"[Update][%s::StartTaskStrategy]vecPackagesInfo.empty() = FALSE", traits_.className);
    // The caller's list may change inside the events fired below.
    VECPACKAGESINFO copy(*packages);
    if (traits_.asksUser) {
      // Starts as yes, so a host that leaves the value alone lets the update go ahead; only an
      // explicit 0 declines.
      i32 choice = 1;
      this->Fire(&ITaskStrategyEvent::OnTaskAskUser, copy.front().dwAppID, &choice);
      if (this->IsFinalized()) return 1;
      if (choice == 0) {
        Log::LogInfo(L"[Update][%s::StartTaskStrategy]vecPackagesInfo.empty() = FALSE, user choose no", traits_.className);
        this->Fire(&ITaskStrategyEvent::OnTaskFail, static_cast<u32>(kTaskErrDeclined), 0u, InstallProcess(), L"");
        return 1;
      }
      Log::LogInfo(L"[Update][%s::StartTaskStrategy]vecPackagesInfo.empty() = FALSE, user choose yes", traits_.className);
    }
    this->Fire(&ITaskStrategyEvent::OnTaskStarted);
    if (this->IsFinalized()) return 1;
    Log::LogInfo(L"[Update][%s::StartTaskStrategy]OnTaskStarted", traits_.className);
    // The list moves into the member before the download starts, because StartUpdateClient needs
    // it long after this call has returned.
    packages_.swap(copy);
    if (!download_ || !client_) {
      wchar_t text[64];
      // Names the step that is missing. If the download step exists, the client step must be the
      // absent one; if both are absent, the download step is named.
      StringOps::SafeFormat(text, 64, 1, L"ID:%u", download_ ? static_cast<u32>(kUpdateClientStepId) : static_cast<u32>(kDownloadStepId));
      Log::LogError(L"[Update][%s::StartTaskStrategy]step not created, %s", traits_.className, text);
      this->Fire(&ITaskStrategyEvent::OnTaskFail, static_cast<u32>(kTaskErrNoStep), 0u, InstallProcess(), text);
      return 1;
    }
    Init();
    // Init fires an event, and a host that finalises the strategy there has also released
    // download_.
    if (this->IsFinalized() || !download_) return 1;
    (*download_)->StartDownload(&packages_);
    return 1;
  }

  i32 StartUpdateClient() override {
    // Installs the list StartTaskStrategy stored. It does not check that the download has
    // finished; the host asks after OnTaskDownloadFinished.
    if (this->IsFinalized() || !client_) return 0;
    Guard guard(this);
    return (*client_)->StartUpdateClient(&packages_);
  }
  i32 IsZRDownload(i32* out) override { return download_ ? (*download_)->IsZRDownload(out) : 0; }
  i32 GetCurrentFileName(wchar_t* buffer, i32 length) override {
    return download_ ? (*download_)->GetCurrentFileName(buffer, length) : 0;
  }
  void BuildPackageUrl(PackageCheckReport* report) override {
    if (download_) (*download_)->BuildPackageUrl(report);
  }
  void* GetStrategyData() override { return nullptr; }

  // Sinks are removed before the steps are shut down and released, so the download step's Uninit
  // cannot report back into an object that is going away. Afterwards the null pointers make the
  // forwarding methods answer 0 or do nothing.
  void ComponentFinalize() override {
    if (download_) {
      (*download_)->RemoveEventSink(DownloadSink());
      (*download_)->Uninit();
    }
    if (client_) (*client_)->RemoveEventSink(ClientSink());
    download_.reset();
    client_.reset();
  }

  // IDownloadStepEvent
  void OnDownloadAllSuccess() override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    Log::LogInfo(L"[Update][%s::OnDownloadAllSuccess]start  UpdatClientStep", traits_.className);
    if (download_) {
      // Released inside its own event: its call guard keeps it until it returns.
      (*download_)->RemoveEventSink(DownloadSink());
      download_.reset();
    }
    // Tells the host that it can now call StartUpdateClient; installation does not start by
    // itself. From here on IsZRDownload and GetCurrentFileName answer 0, since the download step
    // is gone.
    this->Fire(&ITaskStrategyEvent::OnTaskDownloadFinished);
  }
  void OnDownloadFail(u32 code, const wchar_t* text) override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    Log::LogError(L"[Update][%s::OnDownloadFail]OnTaskFail, dwErrorCode = %d", traits_.className, static_cast<i32>(code));
    // Without passDownloadFailText the host gets the code with an empty text. A null text becomes
    // empty as well, so the host never receives a null pointer from here.
    const wchar_t* passed = traits_.passDownloadFailText && text != nullptr ? text : L"";
    FireFail(L"OnDownloadFail", code, passed);
  }
  void OnDownloadFreshUI(stFreshUIData* data) override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    Log::LogInfo(L"[Update][%s::OnDownloadFreshUI]stFreshUIData.bShowUI = TRUE, OnTaskFreshUI", traits_.className);
    if (data == nullptr) {
      this->Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, data);
      return;
    }
    // Per mille from the download step, percent upwards.
    stFreshUIData copy = *data;
    copy.bShowUI = ShowUI();
    copy.TotalProcess /= 10;
    copy.SingleProcess /= 10;
    stFreshUIData* relayed = &copy;
    this->Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, relayed);
  }
  void OnDownloadFileName(const wchar_t* text) override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    this->Fire(&ITaskStrategyEvent::OnTaskFileName, text);
  }

  // IUpdateClientStepEvent
  void OnUpdateClientAllSuccess() override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    Log::LogInfo(L"[Update][%s::OnUpdateClientAllSuccess]OnTaskSuccess", traits_.className);
    this->Fire(&ITaskStrategyEvent::OnTaskSuccess);
  }
  void OnUpdateClientFail(i32 code, const wchar_t* text) override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    Log::LogError(L"[Update][%s::OnUpdateClientFail]OnTaskFail, dwErrorCode = %d", traits_.className, code);
    FireFail(L"OnUpdateClientFail", static_cast<u32>(code), text != nullptr ? text : L"");
  }
  void OnUpdateClientFreshUI(stFreshUIData* data) override {
    if (this->IsFinalized()) return;
    Guard guard(this);
    Log::LogInfo(L"[Update][%s::OnUpdateClientFreshUI]stFreshUIData.bShowUI = TRUE, OnTaskFreshUI", traits_.className);
    // Unlike the download record, this one is changed in place and its progress is passed on
    // unscaled.
    if (data != nullptr) data->bShowUI = ShowUI();
    this->Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, data);
  }
  void OnUpdateClientFileName(const wchar_t* name) override {
    if (this->IsFinalized() || !traits_.relayInstallFileName) return;
    Guard guard(this);
    this->Fire(&ITaskStrategyEvent::OnTaskFileName, name);
  }

 protected:
  // The show-UI value of the records this strategy fires.
  virtual i32 ShowUI() { return 1; }
  // Called by Init before the first record: the strategy settles what ShowUI answers.
  virtual void SettleShowUI() {}

 private:
  IEvent* DownloadSink() { return static_cast<IEventImpl<IDownloadStepEvent, 1>*>(this); }
  IEvent* ClientSink() { return static_cast<IEventImpl<IUpdateClientStepEvent, 1>*>(this); }
  // The handle travels as a 32-bit number in the events. Windows handles have only 32 significant
  // bits, so the narrowing loses nothing. Without a client step the value is 0.
  u32 InstallProcess() {
    return client_ ? static_cast<u32>(reinterpret_cast<uintptr_t>((*client_)->GetInstallProcessHandle())) : 0;
  }

  // Both sinks are attached before anything starts, so no step event is missed. SettleShowUI has
  // to run before the first ShowUI call, since its result goes into the log and into the empty
  // first record. Both steps must exist; StartTaskStrategy has checked that.
  void Init() {
    Log::LogInfo(L"[Update][%s::Init]", traits_.className);
    (*download_)->AddEventSink(DownloadSink(), 0);
    (*client_)->AddEventSink(ClientSink(), 0);
    SettleShowUI();
    Log::LogInfo(L"[Update][%s::Init]stFreshUIData.bShowUI = %d, FreshUI", traits_.className, ShowUI());
    stFreshUIData fresh = {};
    fresh.bShowUI = ShowUI();
    stFreshUIData* relayed = &fresh;
    this->Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, relayed);
  }

  void FireFail(const wchar_t* where, u32 code, const wchar_t* text) {
    this->Fire(&ITaskStrategyEvent::OnTaskFail, code, 0u, InstallProcess(), text);
    // The host may have finalised the strategy inside OnTaskFail, and then the second log line is
    // skipped.
    if (this->IsFinalized()) return;
    Log::LogError(L"[Update][%s::%s]OnTaskFail, dwErrorCode = %d, UIHandle = %u, InstallProcessHandle = %u",
                  traits_.className, where, static_cast<i32>(code), 0u, InstallProcess());
  }

  // Held by reference, so the traits object must outlive the strategy; a constant at namespace
  // scope does.
  const TaskStrategyTraits& traits_;
  std::unique_ptr<DownloadPtr> download_;  // released once every package is downloaded
  std::unique_ptr<ClientPtr> client_;
  // Passed by address to both steps, first for the download and later for the installation.
  VECPACKAGESINFO packages_;
};

}  // namespace Vorel
