/*
 * Stands between callers that want files and the version center that does the work. Requests are
 * checked here for null pointers, counts and unterminated names, then handed to center_; its
 * events are logged and fired on to this component's own sinks. The constructor makes the center
 * and ComponentFinalize releases it; while center_ is null, requests give a failure value or do
 * nothing.
 */
#include "update/ResourceStorage.h"

#include <string.h>
#include <wchar.h>

#include <memory>

namespace Vorel {

VOREL_REGISTER_COMPONENT(CResourceStorage);

bool IsVersionFileListValid(const VersionFileList* list) {
  if (list == nullptr || list->Count < 0 || list->Count > kMaxDownloadFiles) return false;
  // Only the first Count rows are looked at, so a count of 0 passes. The search stops at the
  // array's bound, where a plain length call could run on: an end at index 259 passes, 260
  // characters without one do not.
  for (i32 i = 0; i < list->Count; ++i) {
    if (wmemchr(list->DownloadType[i], L'\0', kDownloadNameChars) == nullptr ||
        wmemchr(list->FileName[i], L'\0', kDownloadNameChars) == nullptr)
      return false;
  }
  return true;
}

CResourceStorage::CResourceStorage() {
  LogInfo(L"[Download][CResourceStorage::CResourceStorage]");
  if (this->CreateComponent(&center_)) center_->AddEventSink(static_cast<IVersionCenterEvent*>(this), 0);
}

CResourceStorage::~CResourceStorage() { LogInfo(L"[Download][CResourceStorage::~CResourceStorage]"); }

void CResourceStorage::ComponentFinalize() {
  if (center_ != nullptr) {
    // The sink goes first, while the center can still be called; otherwise the center could keep a
    // pointer to this object.
    center_->RemoveEventSink(static_cast<IVersionCenterEvent*>(this));
    this->ReleaseComponent(&center_);
  }
  initialised_ = 0;
}

// Creates nothing, but records whether the constructor got a center. A failure is not remembered,
// so each later request tests and logs it again.
bool CResourceStorage::Initialize() {
  LogInfo(L"[Download][CResourceStorage::Initialize]Enter");
  initialised_ = center_ != nullptr ? 1 : 0;
  if (initialised_) {
    LogInfo(L"[Download][CResourceStorage::Initialize]Initialize Successful !");
  } else {
    LogError(L"[Update][CResourceStorage::Initialize]Initialize Fail !");
  }
  return initialised_ != 0;
}

// Gives the center's task number, or -1 for a null or refused list or a missing center.
// CResourceChecker takes 1 or more as a started download and 0 as a batch that needs none.
i32 CResourceStorage::GetResource(const VersionFileList* list, u32 p1, u32 p2) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::GetResource]enter time 【 %d 】", static_cast<int>(GetTickCount()));
  i32 result = -1;
  if (list != nullptr && !IsVersionFileListValid(list)) {
    LogError(L"[Update][CResourceStorage::GetResource]List refused: count %d or an unterminated name",
             static_cast<int>(list->Count));
  } else if (list != nullptr && (initialised_ || Initialize())) {
    result = center_->CheckAndCreateResourceForDownload(list, p1, p2);
  }
  LogInfo(L"[Download][CResourceStorage::GetResource]exit time 【 %d 】,\t\t\t获得下载任务号 : 【 %d 】",
          static_cast<int>(GetTickCount()), static_cast<int>(result));
  return result;
}

// Packs one file into a list and goes through the list form, so both share its checks. A priority
// of 4 gives Count 1 and Priority[0] 4. Names of 260 characters or more give -1.
i32 CResourceStorage::GetResource(const wchar_t* downloadType, const wchar_t* fileName, u32 p1, u32 priority, u32 p2) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::GetResource]enter");
  // A name cut or left empty would fetch another file.
  if (downloadType == nullptr || fileName == nullptr || !IsShorterThan(downloadType, kDownloadNameChars) ||
      !IsShorterThan(fileName, kDownloadNameChars))
    return -1;
  std::unique_ptr<VersionFileList> list(new VersionFileList);
  // Clears what the new memory held, so the rows and fields not set below are zero.
  memset(list.get(), 0, sizeof(VersionFileList));
  list->Count = 1;
  list->Priority[0] = priority;
  SafeStrCopy(list->DownloadType[0], kDownloadNameChars, downloadType);
  SafeStrCopy(list->FileName[0], kDownloadNameChars, fileName);
  return GetResource(list.get(), p1, p2);
}

i32 CResourceStorage::Stop(i32 taskId) { return center_ != nullptr ? center_->Stop(taskId) : 0; }

// 0 also stands for a request that never reached the center; otherwise the center's own result is
// passed on.
i32 CResourceStorage::SetVersionControler(const wchar_t* downloadType, IVersionControler* controller) {
  if (center_ == nullptr || downloadType == nullptr || controller == nullptr) return 0;
  return center_->SetVersionControler(downloadType, controller);
}

void CResourceStorage::RemoveVersionControler(const wchar_t* downloadType) {
  if (center_ != nullptr && downloadType != nullptr) center_->RemoveVersionControler(downloadType);
}

i32 CResourceStorage::EnableVersionCheck(const wchar_t* downloadType, i32 enabled) {
  if (center_ == nullptr || downloadType == nullptr) return 0;
  return center_->EnableVersionCheck(downloadType, enabled);
}

// The caller is not told when a null name or config makes this do nothing.
void CResourceStorage::RegisterDownloader(const wchar_t* downloadType, IDownloadConfig* config) {
  if (center_ != nullptr && downloadType != nullptr && config != nullptr) center_->RegisterDownloader(downloadType, config);
}

void CResourceStorage::UnregisterDownloader(const wchar_t* downloadType) {
  if (center_ != nullptr && downloadType != nullptr) center_->UnregisterDownloader(downloadType);
}

void CResourceStorage::SetUpdateValue(const wchar_t* name, u32 value) {
  // A value of 0 is ignored and does not clear an earlier one; RemoveUpdateValue is the call for
  // that.
  if (center_ != nullptr && name != nullptr && value != 0) center_->SetUpdateValue(name, value);
}

void CResourceStorage::RemoveUpdateValue(const wchar_t* name) {
  if (center_ != nullptr && name != nullptr) center_->RemoveUpdateValue(name);
}

void CResourceStorage::SetDefaultProxy(const ProxyInfo* proxy) {
  // A null proxy leaves the center's present setting as it is.
  if (center_ != nullptr && proxy != nullptr) center_->SetDefaultProxy(proxy);
}

void CResourceStorage::SetTotalBandWidth(u32 total) {
  if (center_ != nullptr) center_->SetTotalBandWidth(total);
}

// -1 is given here when there is no center; otherwise the result is the center's. This can be the
// first call on the object, hence the Initialize.
i32 CResourceStorage::ResumeCachedUpdates() {
  VOREL_CALL_GUARD();
  if (!initialised_ && !Initialize()) return -1;
  i32 r = center_->ResumeCachedUpdates();
  if (r == 1) center_->AddEventSink(static_cast<IVersionCenterEvent*>(this), 0);
  return r;
}

void CResourceStorage::SetPriority(i32 taskId, i32 priority) {
  // Logged before the test, so the request shows in the log even when there is no center to take
  // it.
  LogInfo(L"[Download][CResourceStorage::SetPriority]( %d, %d)", static_cast<int>(taskId), static_cast<int>(priority));
  if (center_ != nullptr) center_->SetPriority(taskId, priority);
}

i32 CResourceStorage::SetEngineParam(const EngineParam* params) {
  if (center_ == nullptr || params == nullptr) return 0;
  return center_->SetEngineParam(params);
}

void CResourceStorage::SetRetryParam(u32 periodSeconds, u32 maxTimes) {
  if (center_ != nullptr) center_->SetRetryParam(periodSeconds, maxTimes);
}

void CResourceStorage::OnGetResourceSuccess(i32 taskId) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::OnGetResourceSuccess](%d), enter", static_cast<int>(taskId));
  if (taskId == 1)
    LogInfo(L"[Download][CResourceStorage::OnGetResourceSuccess], Event Num 【 %d 】", static_cast<int>(EventSinks().size()));
  // Goes to the sinks whatever the task, so a sink must compare the number with its own, as
  // CResourceChecker does.
  Fire(&IResourceStorageEvent::OnGetResourceSuccess, taskId);
  LogInfo(L"[Download][CResourceStorage::OnGetResourceSuccess](%d), exit", static_cast<int>(taskId));
}

void CResourceStorage::OnDownloadFail(i32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::OnDownloadFail](%d)", static_cast<int>(taskId));
  // The center's download failure reaches the sinks under another name, OnGetResourceFail, with
  // task number and error code unchanged.
  Fire(&IResourceStorageEvent::OnGetResourceFail, taskId, errorCode);
}

void CResourceStorage::OnProgressChanged(i32 taskId, u32 total, u32 done) {
  VOREL_CALL_GUARD();
  // There is no thinning out: each progress event of the center makes one log line and one event
  // to the sinks.
  LogInfo(L"[Download][CResourceStorage::OnProgressChanged](%d, %d, %d)", static_cast<int>(taskId),
          static_cast<int>(total), static_cast<int>(done));
  Fire(&IResourceStorageEvent::OnProgressChanged, taskId, total, done);
}

void CResourceStorage::OnUpdateSuccess() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::OnUpdateSuccess]");
  // Update events carry no task number, so a sink cannot tie them to a request of its own.
  Fire(&IResourceStorageEvent::OnUpdateSuccess);
}

void CResourceStorage::OnUpdateFail(u32 errorCode) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CResourceStorage::OnUpdateFail]nErrorCode = [%d]", static_cast<int>(errorCode));
  Fire(&IResourceStorageEvent::OnUpdateFail, errorCode);
}

}  // namespace Vorel
