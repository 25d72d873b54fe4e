/*
 * Works out which requested files are out of date, passes those to the download engine and relays
 * the engine's events to its own listeners. A table maps a download type to a version controller
 * and a switch for checking; types without a controller of their own share own_. Initialize
 * creates own_ and the engine and hooks this object up as the engine's event sink, and most calls
 * that need the engine go through it first. Requests flow from CheckAndCreateResourceForDownload
 * through BuildDownloadList to the engine. Results return through the On... methods, where a
 * success also syncs the local versions that later requests are compared with.
 */
#include "update/VersionCenter.h"

#include <string.h>
#include <wchar.h>

#include <memory>

namespace Vorel {

VOREL_REGISTER_COMPONENT(CVersionCenter);

namespace {
// The entries a list's count covers, within the record.
i32 UsedEntries(i32 count) { return count < 0 ? 0 : (count > kMaxDownloadFiles ? kMaxDownloadFiles : count); }
}  // namespace

CVersionCenter::CVersionCenter() {
  // A failure here is only logged, because Initialize tries again while own_ is null.
  if (!this->CreateComponent(&own_)) LogInfo(L"[Download][CVersionCenter::CVersionCenter]创建VersionControler失败");
}

CVersionCenter::~CVersionCenter() = default;

void CVersionCenter::ComponentFinalize() {
  // The table is emptied without releasing its controllers; only own_ and engine_, which this
  // object created, are released here.
  controllers_.clear();
  if (own_ != nullptr) this->ReleaseComponent(&own_);
  if (engine_ != nullptr) {
    // The sink has to be withdrawn before the release, while engine_ can still be called.
    engine_->RemoveEventSink(static_cast<IDownloadAndUpdateEvent*>(this));
    this->ReleaseComponent(&engine_);
  }
  // With both pointers gone the flag must fall too, since CheckAndCreateResourceForDownload uses
  // engine_ on the strength of it alone.
  initialised_ = 0;
}

bool CVersionCenter::Initialize() {
  LogInfo(L"[Download][CVersionCenter::Initializ]Enter");
  // Can be called repeatedly: only what is still missing gets created. If own_ was made but the
  // engine failed, the flag stays 0 and the next call tries just the engine, so the sink is not
  // added here a second time.
  if (!initialised_) {
    if (own_ == nullptr && !this->CreateComponent(&own_))
      LogError(L"[Update][CVersionCenter::Initialize]Create VersionControler Fail!");
    if (engine_ == nullptr) {
      if (this->CreateComponent(&engine_)) {
        engine_->AddEventSink(static_cast<IDownloadAndUpdateEvent*>(this), 0);
      } else {
        LogError(L"[Update][CVersionCenter::Initialize]Create DownloadEngine Fail!");
      }
    }
    // Set only when both parts exist, so a nonzero flag tells other methods that engine_ can be
    // used without a null test.
    initialised_ = own_ != nullptr && engine_ != nullptr ? 1 : 0;
  }
  if (own_ == nullptr) {
    initialised_ = 0;
    LogError(L"[Update][CVersionCenter::Initialize]VersionControler not set!");
  }
  if (initialised_) {
    LogInfo(L"[Download][CVersionCenter::Initialize]Initialize Successful !");
  } else {
    LogError(L"[Update]CVersionCenter::Initialize[]Initialize Fail !");
  }
  return initialised_ != 0;
}

// Has three outcomes: true with a controller to ask, true with null when checking is switched off
// for the type, and false when there is no controller at all. Callers must therefore test the
// pointer even after true. A null type is not looked up and falls to own_.
bool CVersionCenter::FindVersionControler(const wchar_t* downloadType, IVersionControler** controller) {
  *controller = nullptr;
  auto it = downloadType != nullptr ? controllers_.find(downloadType) : controllers_.end();
  if (it != controllers_.end()) {
    // Switched off beats a registered controller: the caller gets null and true, and
    // BuildDownloadList then lists the file without comparing versions.
    if (it->second.enabled == 0) return true;
    *controller = it->second.controller != nullptr ? it->second.controller : own_;
  } else {
    *controller = own_;
  }
  return *controller != nullptr;
}

// Only writes to the log and changes no state here. Having no controller counts as ready, as there
// is no version file to wait for.
void CVersionCenter::CheckVersionControlerState(const wchar_t* downloadType) {
  IVersionControler* controller = nullptr;
  FindVersionControler(downloadType, &controller);
  bool ready = controller == nullptr || controller->IsUpdateVersionFileExist();
  if (ready) {
    LogInfo(L"[Download][CVersionCenter::CheckVersionControlerState]VersionControler is Ready!");
  } else {
    LogInfo(L"[Download][CVersionCenter::CheckVersionControlerState]VersionControler is not Ready!");
  }
}

i32 CVersionCenter::SetEngineParam(const EngineParam* params) {
  VOREL_CALL_GUARD();
  if (params == nullptr || !EnsureInitialized()) return 0;
  i32 result = 0;
  // The result is 1 only if the engine accepts both limits. When it refuses the download limit,
  // the update limit is not passed on.
  if (engine_ != nullptr && engine_->SetMaxDownloadTasks(static_cast<i32>(params->MaxDownloadTasks)))
    result = engine_->SetMaxUpdateTasks(static_cast<i32>(params->MaxUpdateTasks)) ? 1 : 0;
  // Reloading does not depend on whether the limits were accepted, and the result does not report
  // it.
  if (params->ReloadVersionFiles) {
    for (auto& entry : controllers_) {
      // An entry made by EnableVersionCheck alone has no controller; its type uses own_, which is
      // reloaded once after the loop.
      if (entry.second.controller != nullptr) entry.second.controller->LoadUpdateVersionFile();
    }
    if (own_ != nullptr) own_->LoadUpdateVersionFile();
  }
  return result;
}

i32 CVersionCenter::SetVersionControler(const wchar_t* downloadType, IVersionControler* controller) {
  if (downloadType == nullptr || controller == nullptr) return 0;
  // Replaces the whole entry, switch included. After EnableVersionCheck(type, 0), a call here
  // turns checking on again, so a type that should stay off must be switched off afterwards.
  controllers_[downloadType] = TypeEntry{1, controller};
  return 1;
}

void CVersionCenter::RemoveVersionControler(const wchar_t* downloadType) {
  // The switch goes with the entry, so a type that was switched off is checked again, now through
  // own_.
  if (downloadType != nullptr) controllers_.erase(downloadType);
}

i32 CVersionCenter::EnableVersionCheck(const wchar_t* downloadType, i32 enabled) {
  if (downloadType == nullptr) return 0;
  // Creates the entry if the type is new. It then has no controller, and FindVersionControler
  // gives own_ for it as long as the switch is not 0.
  controllers_[downloadType].enabled = static_cast<u32>(enabled);
  return 1;
}

// Fills downloadList with the entries that need fetching, closed up without gaps. If the middle
// one of three is current, entries 0 and 2 land in places 0 and 1 and Count is 2. Since n never
// passes i, the clamp on count also keeps the writes within the arrays.
void CVersionCenter::BuildDownloadList(const VersionFileList* list, DownloadFileList* downloadList) {
  memset(downloadList, 0, sizeof(*downloadList));
  i32 n = 0;
  i32 count = UsedEntries(list->Count);
  for (i32 i = 0; i < count; ++i) {
    const wchar_t* type = list->DownloadType[i];
    const wchar_t* file = list->FileName[i];
    // A name without its end or an empty one would download something else than was asked.
    if (!IsShorterThan(type, kDownloadNameChars) || !IsShorterThan(file, kDownloadNameChars) || type[0] == L'\0' ||
        file[0] == L'\0') {
      LogError(L"[Update][CVersionCenter::BuildDownloadList]Entry %d has no valid name and is left out", static_cast<int>(i));
      continue;
    }
    IVersionControler* controller = nullptr;
    // False means no controller could be found, and the entry is left out. Switched-off checking
    // returns true and goes on with a null controller.
    if (!FindVersionControler(type, &controller)) continue;
    // An entry is skipped only when a version file exists and calls it current. Without that file
    // nothing can be compared, so the entry is listed.
    if (controller != nullptr && controller->IsUpdateVersionFileExist() && controller->IsFileVersionCurrent(type, file))
      continue;
    // The version comes from the controller; a type with checking switched off has none to ask and
    // carries the fixed value instead.
    downloadList->Version[n] = controller != nullptr ? static_cast<u32>(controller->GetUpdateFileVersion(type, file)) : 0xFFFFFFFFu;
    downloadList->Priority[n] = list->Priority[i];
    // Both names were found shorter than kDownloadNameChars above, so these copies do not cut
    // them.
    SafeStrCopy(downloadList->DownloadType[n], kDownloadNameChars, type);
    SafeStrCopy(downloadList->FileName[n], kDownloadNameChars, file);
    ++n;
  }
  downloadList->Count = n;
}

// Returns -1 for a null list or failed initialisation, 0 when nothing needs fetching, and
// otherwise what the engine's Download returns.
i32 CVersionCenter::CheckAndCreateResourceForDownload(const VersionFileList* list, u32 p1, u32 p2) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::GetResource]enter");
  i32 result = -1;
  if (list == nullptr) return result;
  // The state of the controllers is logged only by the call that performs the initialisation;
  // later calls go straight to building the list.
  if (!initialised_ && Initialize()) {
    i32 count = UsedEntries(list->Count);
    for (i32 i = 0; i < count; ++i) CheckVersionControlerState(list->DownloadType[i]);
  }
  if (initialised_) {
    LogInfo(L"[Download][CVersionCenter::CheckAndCreateResourceForDownload]\t\t\t\tenter time 【 %d 】",
            static_cast<int>(GetTickCount()));
    std::unique_ptr<DownloadFileList> downloadList(new DownloadFileList);
    BuildDownloadList(list, downloadList.get());
    LogInfo(L"[Download][CVersionCenter::CheckAndCreateResourceForDownload()]\t\t\t\t\texit time 【 %d 】",
            static_cast<int>(GetTickCount()));
    // The engine is not asked to start a task for an empty list.
    result = downloadList->Count > 0 ? engine_->Download(downloadList.get(), p1, p2) : 0;
  }
  LogInfo(L"[Download][CResourceStorage::GetResource]exit, 获得下载任务号 : 【 %d 】", static_cast<int>(result));
  return result;
}

void CVersionCenter::SetPriority(i32 taskId, i32 priority) {
  LogInfo(L"[Download][CVersionCenter::SetPriority]( %d , %d)", static_cast<int>(taskId), static_cast<int>(priority));
  // Does not initialise: without an engine the priority is dropped, not kept for later.
  // UnregisterDownloader, RemoveUpdateValue and SetRetryParam behave the same way.
  if (engine_ != nullptr) engine_->SetTaskPriority(taskId, priority);
}

void CVersionCenter::RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) {
  VOREL_CALL_GUARD();
  if (downloadType == nullptr || config == nullptr || !EnsureInitialized()) return;
  engine_->RegisterDownloader(downloadType, config);
}

void CVersionCenter::UnregisterDownloader(const wchar_t* downloadType) {
  if (downloadType != nullptr && engine_ != nullptr) engine_->UnregisterDownloader(downloadType);
}

void CVersionCenter::SetDefaultProxy(const ProxyInfo* proxy) {
  VOREL_CALL_GUARD();
  if (proxy != nullptr && EnsureInitialized()) engine_->SetDefaultProxy(proxy);
}

void CVersionCenter::SetTotalBandWidth(u32 total) {
  VOREL_CALL_GUARD();
  if (EnsureInitialized()) engine_->SetTotalBandWidth(total);
}

i32 CVersionCenter::Stop(i32 taskId) {
  VOREL_CALL_GUARD();
  if (!EnsureInitialized() || engine_ == nullptr) return 0;
  return engine_->Stop(taskId);
}

void CVersionCenter::SetUpdateValue(const wchar_t* name, u32 value) {
  VOREL_CALL_GUARD();
  // A value of 0 is ignored and does not clear an earlier one; RemoveUpdateValue is the call for
  // that.
  if (name != nullptr && value != 0 && EnsureInitialized()) engine_->SetUpdateValue(name, value);
}

void CVersionCenter::RemoveUpdateValue(const wchar_t* name) {
  if (name != nullptr && engine_ != nullptr) engine_->RemoveUpdateValue(name);
}

// A 0 can mean an outdated file, but also that checking is off for the type or no controller
// exists. Unlike BuildDownloadList, it does not first ask whether the version file is there.
i32 CVersionCenter::IsFileVersionCurrent(const wchar_t* downloadType, const wchar_t* fileName) {
  VOREL_CALL_GUARD();
  IVersionControler* controller = nullptr;
  FindVersionControler(downloadType, &controller);
  return controller != nullptr ? controller->IsFileVersionCurrent(downloadType, fileName) : 0;
}

i32 CVersionCenter::ResumeCachedUpdates() {
  VOREL_CALL_GUARD();
  // Failed initialisation gives -1; otherwise the caller gets the engine's own result.
  if (!EnsureInitialized()) return -1;
  i32 r = engine_->ResumeCachedUpdates();
  if (r == 1) engine_->AddEventSink(static_cast<IDownloadAndUpdateEvent*>(this), 0);
  return r;
}

void CVersionCenter::SetRetryParam(u32 periodSeconds, u32 maxTimes) {
  if (engine_ != nullptr) engine_->SetRetryParam(periodSeconds, maxTimes);
}

// Runs after a successful download and after a successful update, but not after a failure. Types
// with checking switched off are passed over, because FindVersionControler gives null for them.
void CVersionCenter::UpdateLocalFiles(const DownloadFileList* downloadList) {
  LogInfo(L"[Download][CVersionCenter::UpdateLocalFiles]");
  if (downloadList == nullptr) return;
  i32 count = UsedEntries(downloadList->Count);
  for (i32 i = 0; i < count; ++i) {
    IVersionControler* controller = nullptr;
    if (FindVersionControler(downloadList->DownloadType[i], &controller) && controller != nullptr)
      controller->SyncLocalFileVersion(downloadList->DownloadType[i], downloadList->FileName[i]);
  }
}

void CVersionCenter::OnDownloadSuccess(i32 taskId, const DownloadFileList* files) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CVersionCenter::OnDownloadSuccess]nTaskID = [%d]", static_cast<int>(taskId));
  // The versions are synced before the event is fired, so a listener that asks about a file from
  // its handler does so after the sync.
  UpdateLocalFiles(files);
  Fire(&IVersionCenterEvent::OnGetResourceSuccess, taskId);
}

void CVersionCenter::OnDownloadError(i32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CVersionCenter::OnDownloadError]nTaskID = [%d]", static_cast<int>(taskId));
  Fire(&IVersionCenterEvent::OnDownloadFail, taskId, errorCode);
}

void CVersionCenter::OnProgressChanged(i32 taskId, u32 total, u32 done, u32, u32) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CVersionCenter::OnProgressChanged]nTaskID = [%d]", static_cast<int>(taskId));
  // Only the first two figures are passed on; the engine's last two have no place in the
  // listener's event.
  Fire(&IVersionCenterEvent::OnProgressChanged, taskId, total, done);
}

// The verify, fixing and updating stages end here: listeners get no event for them.
void CVersionCenter::OnProgressVerify(i32, u32, u32, u32, u32) {}
void CVersionCenter::OnProgressFixing(i32, u32, u32, u32, u32) {}
void CVersionCenter::OnProgressUpdating(i32, u32, u32, u32, u32) {}

void CVersionCenter::OnUpdateSuccess(const DownloadFileList* files) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CVersionCenter::OnUpdateSuccess]");
  UpdateLocalFiles(files);
  // This event carries neither a task id nor the file list, so a listener cannot tell from it
  // which files were updated.
  Fire(&IVersionCenterEvent::OnUpdateSuccess);
}

// A batch that failed is not in place: recording it would keep it from being fetched again.
void CVersionCenter::OnUpdateFail(u32 errorCode, const DownloadFileList*) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CVersionCenter::OnUpdateFail]");
  Fire(&IVersionCenterEvent::OnUpdateFail, errorCode);
}

}  // namespace Vorel
