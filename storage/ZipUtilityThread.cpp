#include "storage/ZipUtilityThread.h"

#include <wchar.h>

#include "storage/ZipReader.h"

namespace Vorel {

namespace {
// How long release waits before it asks a running unpacking to stop.
const DWORD kStopGraceMs = 100;
}  // namespace

CZipUtilityThread::~CZipUtilityThread() { WaitForWorker(0); }

bool CZipUtilityThread::HaveInner() { return inner_ != nullptr || this->CreateComponent(&inner_); }

i32 CZipUtilityThread::UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) {
  if (zipPath == nullptr || folder == nullptr || !HaveInner()) return 0;
  if (worker_ != nullptr) {
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
  }
  if (wcslen(zipPath) >= kPathChars || wcslen(folder) >= kPathChars) return 0;
  wcscpy(zipPath_, zipPath);
  wcscpy(folder_, folder);
  flatten_ = flatten;
  stop_ = 0;
  worker_ = CreateThread(nullptr, 0, &Worker, this, 0, nullptr);
  return worker_ != nullptr ? 1 : 0;
}

DWORD WINAPI CZipUtilityThread::Worker(void* arg) {
  CZipUtilityThread* self = static_cast<CZipUtilityThread*>(arg);
  ZipStopScope scope(&self->stop_);
  i32 result = self->inner_->UnzipFile(self->zipPath_, self->folder_, self->flatten_);
  if (!self->stop_) PostMessageW(self->MessageWindow(), kThreadDoneMessage, static_cast<WPARAM>(result), 4);
  return 1;
}

i32 CZipUtilityThread::GetItemCount(const wchar_t* zipPath) {
  if (zipPath == nullptr || !HaveInner()) return 0;
  return inner_->GetItemCount(zipPath);
}

i32 CZipUtilityThread::GetItemName(const wchar_t* zipPath, i32 index, wchar_t* buffer, u32 capacity, i32 flatten) {
  if (zipPath == nullptr || buffer == nullptr || !HaveInner()) return 0;
  return inner_->GetItemName(zipPath, index, buffer, capacity, flatten);
}

LRESULT CZipUtilityThread::OnThreadMessage(WPARAM wParam, LPARAM lParam) {
  if (lParam == 0 || IsFinalized()) return 1;
  // A sink may release this component inside the event; the guard keeps it until Fire is done.
  VOREL_CALL_GUARD();
  if (wParam)
    Fire(&IZipUtilityThreadEvent::OnDecompressSuccess, static_cast<const wchar_t*>(zipPath_));
  else
    Fire(&IZipUtilityThreadEvent::OnDecompressFail, static_cast<const wchar_t*>(zipPath_));
  return 1;
}

// A worker still running after the grace time is asked to stop between two pieces and waited
// for: killing it could leave the heap locked.
void CZipUtilityThread::WaitForWorker(DWORD graceMs) {
  if (worker_ == nullptr) return;
  if (WaitForSingleObject(worker_, graceMs) != WAIT_OBJECT_0) {
    InterlockedExchange(&stop_, 1);
    WaitForSingleObject(worker_, INFINITE);
  }
  CloseHandle(worker_);
  worker_ = nullptr;
}

void CZipUtilityThread::ComponentFinalize() {
  WaitForWorker(kStopGraceMs);
  if (inner_ != nullptr) this->ReleaseComponent(&inner_);
  inner_ = nullptr;
}

VOREL_REGISTER_COMPONENT(CZipUtilityThread);

}  // namespace Vorel
