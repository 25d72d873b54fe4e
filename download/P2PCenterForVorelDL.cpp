/*
 * Runs downloads on an engine obtained from a manager component and reports their events through
 * the center's window. CreateP2PModule fetches the engine and its library, InitP2PModule registers
 * this object as callback, and StartTask turns a request into a UTF-8 URL and path for
 * CreateAndStart. The engine's callbacks turn each reportable event into a posted message, and
 * progress blocks come back through OnProgressMessage. The speed limit fields are shared between
 * the caller's side and the engine's switch callback. On release the callback is removed before
 * the manager ends the engine, and the cached pointers are cleared.
 */
#include "download/P2PCenterForVorelDL.h"

#include <string.h>

#include <vector>


namespace Vorel {
namespace {

// The text in UTF-8 with its terminating zero in a zeroed buffer of capacity bytes; false when
// it does not fit whole (a cut path would make the engine write somewhere else).
bool ToUtf8(const wchar_t* text, std::vector<char>* out, size_t capacity) {
  // The -1 length makes need include the terminating zero, so 260 bytes hold at most 259 bytes of
  // text. A path of 100 characters that take three bytes each needs 301 and is refused, although
  // it has far fewer than 260 characters.
  out->assign(capacity, '\0');
  int need = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (need <= 0 || static_cast<size_t>(need) > capacity) return false;
  return WideCharToMultiByte(CP_UTF8, 0, text, -1, out->data(), need, nullptr, nullptr) == need;
}

}  // namespace

const wchar_t CP2PCenterForVorelDL::kClassName[] = L"CP2PCenterForVorelDL";

CP2PCenterForVorelDL::CP2PCenterForVorelDL() {
  LogInfo(L"[Download][CP2PCenterForVorelDL::CreateP2PWindow]%s", windowCreated() ? L"Success" : L"Failed");
  // The result is not needed here: a failed attempt leaves manager_ null, and later callers of
  // HaveManager try again.
  HaveManager();
}

CP2PCenterForVorelDL::~CP2PCenterForVorelDL() {
  LogInfo(L"[Download][CP2PCenterForVorelDL::~CP2PCenterForVorelDL], this = 0x%p", this);
}

bool CP2PCenterForVorelDL::HaveManager() {
  if (manager_ == nullptr) {
    TVorelPtr<IVorelDLManager, 1> manager(nullptr, IVorelDLManager::DefaultComponentID);
    manager_ = manager.Detach();  // a singleton of the library: kept, never released here
  }
  return manager_ != nullptr;
}

// ---- IP2PCenter ----

i32 CP2PCenterForVorelDL::StopTask(i32 taskId) {
  Guard guard(this);
  // StartTask never hands out task id 0, so 0 cannot name a task here.
  if (taskId == 0 || engine_ == nullptr || !HasTask(taskId)) return 0;
  // A successful stop is followed by the delete, and the answer is 1 only when both succeed; after
  // a failed stop the task stays in the engine.
  if (engine_->StopTask(taskId) == 0) return 0;
  return engine_->DeleteTask(taskId) != 0 ? 1 : 0;
}

i32 CP2PCenterForVorelDL::DeleteTask(i32 taskId) {
  Guard guard(this);
  if (taskId == 0 || engine_ == nullptr || !HasTask(taskId)) return 0;
  return engine_->DeleteTask(taskId);
}

i32 CP2PCenterForVorelDL::ApplySpeedLimit(i32 taskId, u32 kbps) {
  Guard guard(this);
  // The limit goes to the engine as a whole, hence the 0 in place of the task id; taskId only
  // decides whether the call is made. The value is not kept in limitKbps_.
  if (taskId != 0 && engine_ != nullptr && limitEnabled_) engine_->SetSpeedLimit(0, kbps);
  return 0;
}

i32 CP2PCenterForVorelDL::SetTaskSpeedLimit(i32, u32) {
  Guard guard(this);
  return 0;
}

i32 CP2PCenterForVorelDL::SetSpeedLimit(u32 downloadKbps, u32, i32 defer) {
  Guard guard(this);
  if (engine_ == nullptr) return 1;
  // While limiting is disabled the new value is dropped and the engine is not told. A value of 0
  // with limiting enabled changes nothing.
  if (!limitEnabled_) {
    limitApplied_ = 0;
  } else if (downloadKbps > 0) {
    if (defer == 0) {
      engine_->SetSpeedLimit(0, downloadKbps);
      limitApplied_ = 1;
    } else {
      // A deferred limit is only stored; OnSwitchToZRDownload hands it to the engine later, and
      // CreateAndStart skips it because limitApplied_ is 0.
      limitApplied_ = 0;
    }
    limitKbps_ = downloadKbps;
    defer_ = defer;
  }
  return 1;
}

i32 CP2PCenterForVorelDL::SetTaskOption(i32, u32) {
  Guard guard(this);
  return 0;
}

// This engine takes no proxy: the record is only kept.
i32 CP2PCenterForVorelDL::SetProxy(ProxyInfo* proxy) {
  if (proxy == nullptr) return 0;
  // 1 means that the record equals the kept one byte for byte. A newly stored record answers 0,
  // just as null and an empty address do, so 0 does not tell whether it was kept.
  if (memcmp(proxy, &proxy_, sizeof proxy_) == 0) return 1;
  if (proxy->ProxyIP[0] == L'\0') return 0;
  proxy_ = *proxy;
  return 0;
}

// Only the flag changes here; the engine learns of it through later calls such as SetSpeedLimit or
// InitP2PModule.
void CP2PCenterForVorelDL::EnableSpeedLimit(i32 enable) { limitEnabled_ = enable; }

void CP2PCenterForVorelDL::IsZRDownload(i32* out) {
  // Turns 1 once OnSwitchToZRDownload has run; no method of this class sets notZR_ back.
  if (out != nullptr) *out = notZR_ == 0 ? 1 : 0;
}

i32 CP2PCenterForVorelDL::LoadP2PModule() {
  // An engine that is already loaded answers 0 here, whereas CreateP2PModule answers 1 for it.
  if (library_ != nullptr || engine_ != nullptr) return 0;
  if (!HaveManager()) return 0;
  library_ = manager_->GetModule();
  engine_ = manager_->GetDownloader();
  return 1;
}

// The manager ends the engine (its own SetDownloadMode, Uninit, and Exit and unload under the
// crash guard): it alone knows whether it still has one, so that the engine is shut down and
// unloaded once and its old pointers are never handed out again.
i32 CP2PCenterForVorelDL::ReleaseP2PModule() {
  i32 result = 0;
  if (engine_ != nullptr && library_ != nullptr && HaveManager()) {
    // The callback goes first, while the engine pointer is still valid; after ReleaseVorelDL it
    // must not be used.
    engine_->SetCallback(nullptr);
    manager_->ReleaseVorelDL();
    // Lets InitP2PModule register the callback and set the mode again on the next engine.
    initialised_ = 0;
    result = 1;
  }
  engine_ = nullptr;
  library_ = nullptr;
  LogInfo(L"[Download][CP2PCenterForVorelDL::ReleaseP2PModule] %s", result ? L"Success" : L"Failed");
  return result;
}

void CP2PCenterForVorelDL::SetClientType(i32 type) {
  LogInfo(L"[Download][CP2PCenterForVorelDL::SetClientType]type = %d", type);
  // A type outside 1 to 3 is ignored and the former one stays.
  if (type >= 1 && type <= 3) clientType_ = type;
}

// ---- engine hooks ----

i32 CP2PCenterForVorelDL::CreateP2PModule() {
  if (engine_ != nullptr || library_ != nullptr) return 1;
  if (HaveManager()) {
    engine_ = manager_->GetDownloader();
    library_ = manager_->GetModule();
    if (engine_ != nullptr && library_ != nullptr) return 1;
  }
  // Half a result is dropped: the test at the top takes either pointer as a loaded module, so one
  // left over would make the next call report success.
  engine_ = nullptr;
  library_ = nullptr;
  LogError(L"[Download][CP2PCenterForVorelDL::CreateP2PModule]  CVorelDLManager CreateVorelDL Failed! ");
  return 0;
}

i32 CP2PCenterForVorelDL::InitP2PModule() {
  // A repeated call does no work and logs 0 but still returns 1. With an engine and no library,
  // initialised_ stays 0 and the next call does the setup again.
  bool work = initialised_ == 0 && engine_ != nullptr;
  if (work) {
    initialised_ = library_ != nullptr ? 1 : 0;
    engine_->SetCallback(this);
    engine_->SetDownloadMode(limitEnabled_ ? kDownloadModeLimited : kDownloadModeFree);
  }
  LogInfo(L"[Download][CP2PCenterForVorelDL::InitP2PModule]Result(%d)", work ? 1 : 0);
  return initialised_;
}

i32 CP2PCenterForVorelDL::StartTask(const P2PDownloadRequest& request, const wchar_t* savePath) {
  if (engine_ == nullptr || request.Url[0] == L'\0' || savePath[0] == L'\0') return kP2PNoTask;
  std::wstring decorated;
  // With a non-empty URL this fails only when md5_ is null and the URL needs an id; "version.list"
  // URLs pass without the component.
  if (!DecorateWithKeyId(request.Url, md5_, &decorated)) {
    LogError(L"[Download][CP2PCenterForVorelDL::Start]no MD5 component for the keyid of %s", request.Url);
    return kP2PNoTask;
  }
  LogInfo(L"[Download][CP2PCenterForVorelDL::Start]Formated URL: %s", decorated.c_str());
  std::vector<char> url, path;
  if (!ToUtf8(decorated.c_str(), &url, kUtf8UrlBytes) || !ToUtf8(savePath, &path, kUtf8PathBytes)) {
    LogError(L"[Download][CP2PCenterForVorelDL::Start]URL or save path too long in UTF-8: %s", savePath);
    return kP2PNoTask;
  }
  // 0 is a complete file to the callers: the engine's next task carries the download.
  i32 id = CreateAndStart(url.data(), path.data());
  // CreateAndStart has already deleted the task numbered 0, so this second try leaves no
  // duplicate; a second 0 counts as a failure.
  if (id == 0) id = CreateAndStart(url.data(), path.data());
  if (id == 0) id = kP2PNoTask;
  LogInfo(L"[Download][CP2PCenterForVorelDL::Start]Result(%d)", id != kP2PNoTask ? 1 : 0);
  if (id != kP2PNoTask) {
    LogInfo(L"[Download][CP2PCenterForVorelDL::Start]P2PTaskID【%d】success start, URL = %s", id, request.Url);
  }
  return id;
}

i32 CP2PCenterForVorelDL::CreateAndStart(const char* url, const char* path) {
  i32 id = engine_->CreateTask(url, path);
  if (id == kP2PNoTask) return kP2PNoTask;
  if (id == 0) {
    engine_->DeleteTask(0);  // never started
    return 0;
  }
  // Set before StartTask so that the task begins under the limit. A deferred limit has
  // limitApplied_ at 0 and is left for the switch callback.
  if (limitEnabled_ && limitApplied_ && limitKbps_ != 0) engine_->SetSpeedLimit(0, limitKbps_);
  if (engine_->StartTask(id) != 0) return id;
  // A task that never runs would keep its batch waiting.
  engine_->DeleteTask(id);
  return kP2PNoTask;
}

i32 CP2PCenterForVorelDL::EngineStopTask(i32 taskId) {
  stopSucceeded_ = engine_->StopTask(taskId) != 0;
  return stopSucceeded_ ? 1 : 0;
}

i32 CP2PCenterForVorelDL::EngineDeleteTask(i32 taskId) {
  // Each successful EngineStopTask permits one delete, since the flag is used up here; without it
  // the call returns 0 and the engine is not asked.
  if (!stopSucceeded_) return 0;
  stopSucceeded_ = false;
  return engine_->DeleteTask(taskId);
}

bool CP2PCenterForVorelDL::IsOwnMessage(UINT message) {
  // Two ranges, 0x333B to 0x333E and 0x334E to 0x3350: the values between them, such as 0x3340,
  // belong to the COM center's range and are refused.
  return (message >= kP2PMsgGetFileSize && message <= kP2PMsgProgress) ||
         (message >= kP2PMsgVerify && message <= kP2PMsgUpdating);
}

void CP2PCenterForVorelDL::OnProgressMessage(UINT message, i32 taskId, P2PTaskRecord* record, const void* block) {
  const VorelDownloadProgressInfo* info = static_cast<const VorelDownloadProgressInfo*>(block);
  u32 downloaded = info != nullptr ? info->downloadedBytes : 0;
  // KB/s become bytes per second: 3 gives 3072.
  u32 speed = info != nullptr ? info->speedKBps * 1024 : 0;
  // 50 of 200 bytes give 25. The product is formed in double, so it cannot overflow 32 bits, and a
  // file size of 0 gives 0 instead of a division by zero.
  i32 percent = info != nullptr && info->fileSize != 0
                    ? static_cast<i32>(static_cast<double>(downloaded) * 1.0 / info->fileSize * 100)
                    : 0;
  LogInfo(L"[Download][CP2PCenterForVorelDL::OnMessage]Taskid [%d] download progress changed [ %d ]", taskId, percent);
  // The size test looks at the count stored by the previous message, not at the new one. FileSize
  // is compared as unsigned, so a size above 2 GB kept in the signed field still compares by its
  // real value.
  if (percent < 0 || percent > 100 || static_cast<u32>(record->FileSize) < record->DownloadedSize) return;
  record->DownloadedSize = downloaded;
  FireProgress(message, taskId, record->FileSize, record->DownloadedSize, speed, 0);
}

// Ends the engine's work before the window goes: no engine thread posts or calls back after it.
void CP2PCenterForVorelDL::ReleaseEngine() {
  if (engine_ != nullptr) engine_->SetCallback(nullptr);
}

void CP2PCenterForVorelDL::AfterCleanup() {
  // The release is requested even when this object holds no engine pointer; the manager knows
  // whether an engine is left.
  if (HaveManager()) manager_->ReleaseVorelDL();
  library_ = nullptr;
  engine_ = nullptr;
}

// ---- the engine's threads ----

void CP2PCenterForVorelDL::OnDownloadTaskProgress(i32 taskId, i32 state, const VorelDownloadProgressInfo* info) {
  switch (state) {
    case 2:
      LogInfo(L"[Download][CP2PCenterForVorelDL::OnDownloadTaskProgress]TaskID [ %d ] Start", taskId);
      break;
    case 3:
    case 7:
      if (info == nullptr) break;
      LogInfo(state == 3 ? L"[Download][CP2PCenterForVorelDL::OnDownloadTaskProgress]Downloading TaskID [ %d ], "
                           L"DownloadSize = %dB, FileSize = %dB, Speed = %dKB/s"
                         : L"[Download][CP2PCenterForVorelDL::OnDownloadTaskProgress]Fixing TaskID [ %d ], "
                           L"DownloadSize = %dB, FileSize = %dB, Speed = %dKB/s",
              taskId, info->downloadedBytes, info->fileSize, info->speedKBps);
      // The handler runs after this callback has returned, so it gets a copy of the record rather
      // than the engine's pointer.
      window().PostBlock(state == 3 ? kP2PMsgProgress : kP2PMsgFixing, taskId, info, sizeof *info);
      break;
    case 4:
      LogInfo(L"[Download][CP2PCenterForVorelDL::OnDownloadTaskProgress]TaskID [ %d ] Download Success", taskId);
      window().Post(kP2PMsgSuccess, taskId, 0);
      break;
    // Only logged: the error number arrives through OnDownloadTaskFail, which posts the message.
    case 5:
      LogInfo(L"[Download][CP2PCenterForVorelDL::OnDownloadTaskProgress]TaskID [ %d ] Failed", taskId);
      break;
    case 101:
      if (info == nullptr) break;
      LogInfo(L"[Download][CP2PCenterForVorelDL::OnDownloadTaskProgress]TaskID [ %d ], FileSize = %dB", taskId,
              info->fileSize);
      window().Post(kP2PMsgGetFileSize, taskId, static_cast<LPARAM>(info->fileSize));
      break;
    default:
      break;
  }
}

void CP2PCenterForVorelDL::OnDownloadTaskFail(i32 taskId, i32 error) {
  LogError(L"CP2PCenter::OnDownloadTaskFail, TaskID [ %d ], ErrorCode = %d!", taskId, error);
  // Mapped here, before posting, so the remembered code follows the order in which the engine
  // reports its errors.
  window().Post(kP2PMsgError, taskId, static_cast<LPARAM>(errors_.Map(error)));
}

void CP2PCenterForVorelDL::OnSwitchToZRDownload(i32) {
  LogInfo(L"[Download][CP2PCenterForVorelDL::OnSwitchToZRDownload] SwitchToVAVodadado");
  // Read once into a local so that the test and the call use the same pointer.
  IVorelDownloader* engine = engine_;
  // defer_ starts at 1, so a switch before any SetSpeedLimit passes the initial limit of 0.
  if ((defer_ || limitApplied_) && engine != nullptr) engine->SetSpeedLimit(0, limitKbps_);
  notZR_ = 0;
}

VOREL_REGISTER_COMPONENT(CP2PCenterForVorelDL);

}  // namespace Vorel
