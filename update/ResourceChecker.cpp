/*
 * Works through the version file two entries at a time and has a storage fetch what is needed.
 * Check opens the reader and starts the first batch; each success event of the current task starts
 * the next one, until the list ends, a batch cannot start or a download fails, and an event then
 * reports the result. The reader stays open between batches, while running_ and currentTask_
 * decide which storage events count.
 */
#include "update/ResourceChecker.h"

#include <memory>

#include "framework/PathUtil.h"

namespace Vorel {

VOREL_REGISTER_COMPONENT(CResourceChecker);

namespace {
const wchar_t kUpdateFile[] = L"config\\UpdateVersionFile.xml";
enum : i32 { kLongPathChars = 2048, kStarted = 1, kNothingLeft = 0, kUnreadable = -1, kNotStarted = -2 };
}  // namespace

CResourceChecker::CResourceChecker() = default;
CResourceChecker::~CResourceChecker() = default;

void CResourceChecker::ComponentFinalize() {
  if (reader_ != nullptr) this->ReleaseComponent(&reader_);
  Detach();
  initialised_ = 0;
}

void CResourceChecker::Detach() {
  if (storage_ != nullptr) storage_->RemoveEventSink(static_cast<IResourceStorageEvent*>(this));
  storage_ = nullptr;
  running_ = 0;
  currentTask_ = kNoTask;
}

bool CResourceChecker::Initialize() {
  if (reader_ == nullptr) this->CreateComponent(&reader_);
  wchar_t full[kLongPathChars];
  // A cut path would name another file.
  path_[0] = L'\0';
  if (GetFullPath(kUpdateFile, full, kLongPathChars) && IsShorterThan(full, MAX_PATH)) SafeStrCopy(path_, MAX_PATH, full);
  // A failed try leaves this at 0, so the next Check tries again.
  initialised_ = reader_ != nullptr && path_[0] != L'\0' ? 1 : 0;
  return initialised_ != 0;
}

i32 CResourceChecker::Check(IResourceStorage* storage) {
  VOREL_CALL_GUARD();
  if (storage == nullptr) return -1;
  // A storage given before is let go: its sink would outlive this check.
  if (storage_ != nullptr && storage_ != storage) {
    // The stop must come before Detach, which clears both the storage and the task number.
    if (running_ && currentTask_ >= 1) storage_->Stop(currentTask_);
    Detach();
  }
  storage_ = storage;
  return StartCheck();
}

// Gives 1 when a download started, 0 when nothing needs fetching and -1 on failure. The last two
// are told by the result alone, as no check event is fired for them here.
i32 CResourceChecker::StartCheck() {
  if (!initialised_ && !Initialize()) return -1;
  if (reader_ == nullptr || storage_ == nullptr) return -1;
  running_ = 0;
  currentTask_ = kNoTask;
  if (!reader_->Open(path_)) return -1;
  i32 r = StartNextBatch(true);
  if (r == kStarted) return 1;
  if (r == kNothingLeft) {
    reader_->Close();
    return 0;
  }
  reader_->Close();
  return -1;
}

i32 CResourceChecker::StartNextBatch(bool first) {
  std::unique_ptr<VersionFileList> batch(new VersionFileList);
  for (;;) {
    i32 got = first ? reader_->Read(batch.get(), kBatchEntries) : reader_->ReadList(batch.get(), kBatchEntries);
    // No entries can mean the end of the list or a file that cannot be read; IsEnd tells them
    // apart.
    if (!got) return reader_->IsEnd() ? kNothingLeft : kUnreadable;
    for (i32 i = 0; i < batch->Count; ++i) batch->Priority[i] = kBatchPriority;
    currentTask_ = storage_->GetResource(batch.get(), 0, 0);
    if (currentTask_ >= 1) {
      storage_->AddEventSink(static_cast<IResourceStorageEvent*>(this), 0);
      running_ = 1;
      return kStarted;
    }
    // Only 0 goes round again: task numbers 0, 0 and 7 take three rounds and leave currentTask_ at
    // 7.
    if (currentTask_ < 0) return kNotStarted;
  }
}

void CResourceChecker::EndCheck(u32 code) {
  LogInfo(L"[Download][CResourceChecker::OnGetResourceSuccess]Resource Check Fail");
  // Cleared before the event goes out, so a late event of the same task is ignored.
  running_ = 0;
  Fire(&IResourceCheckerEvent::OnCheckFail, code);
}

void CResourceChecker::OnGetResourceSuccess(i32 taskId) {
  VOREL_CALL_GUARD();
  // The storage reports tasks of other callers too, and events may come after Detach; both end
  // here.
  if (!running_ || taskId != currentTask_ || reader_ == nullptr || storage_ == nullptr) return;
  i32 r = StartNextBatch(false);
  if (r == kStarted) return;
  // Every way out except a started batch closes the reader, before the sinks hear of the result.
  reader_->Close();
  if (r == kNothingLeft) {
    running_ = 0;
    LogInfo(L"[Download][CResourceChecker::OnGetResourceSuccess]Resource Check Success");
    Fire(&IResourceCheckerEvent::OnCheckSuccess);
  } else {
    EndCheck(r == kNotStarted ? kCheckNextBatchNotStarted : kCheckListUnreadable);
  }
}

void CResourceChecker::OnGetResourceFail(i32 taskId, u32 errorCode) {
  VOREL_CALL_GUARD();
  if (!running_ || taskId != currentTask_) return;
  running_ = 0;
  if (reader_ != nullptr) reader_->Close();
  LogInfo(L"[Download][CResourceChecker::OnGetResourceFail]Resource Check Fail");
  Fire(&IResourceCheckerEvent::OnCheckFail, errorCode);
}

void CResourceChecker::OnProgressChanged(i32, u32, u32) {}
void CResourceChecker::OnUpdateSuccess() {}
void CResourceChecker::OnUpdateFail(u32) {}

void CResourceChecker::Cancel() {
  VOREL_CALL_GUARD();
  if (storage_ == nullptr) return;
  if (running_ && currentTask_ >= 1) storage_->Stop(currentTask_);
  Detach();
}

}  // namespace Vorel
