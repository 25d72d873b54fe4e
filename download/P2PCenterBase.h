/*
 * Runs the engine-neutral side of a peer-to-peer center. Download validates the request, brings
 * the engine up when needed, prepares the save folder and enters the started task in a table keyed
 * by the engine's id. Engine reports return as window messages to OnCenterMessage, which updates
 * that table and fires the owner's events. ComponentFinalize ends it all through Cleanup.
 */
#pragma once
#include <io.h>
#include <wchar.h>

#include <map>

#include "download/P2PCenterCommon.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/IFileOperator.h"
#include "vorel/IP2PCenter.h"

namespace Vorel {

// What both peer-to-peer centers do alike: the hidden window and its relay, the task table, the
// save-folder check, Download's order of steps, the common message handling and the teardown.
// CXxx supplies its engine through the hooks below and kClassName, the class name of its log
// texts; the remaining IP2PCenter operations are its own.
template <class CXxx, u32 id>
class TP2PCenterBase : public IEventProducerImpl<IP2PCenterEvent, TComponentImpl<IP2PCenter, CXxx, id, 1, 0>>,
                       public FileManipulate<CXxx>,
                       public StringManipulate<CXxx>,
                       public TLogHelp<CXxx, id>,
                       public P2PMessageTarget {
  typedef TComponentImpl<IP2PCenter, CXxx, id, 1, 0> Component;

 public:
  i32 Download(P2PDownloadRequest* request) override {
    if (request == nullptr) return kP2PNoTask;
    i32 result = kP2PNoTask;
    wchar_t save[kP2PPathChars] = {};
    // The fields are fixed arrays, so a terminator inside each must be proven before any string
    // function reads them. The log line at the end depends on the same check.
    bool terminated = wmemchr(request->Url, L'\0', kP2PUrlChars) != nullptr &&
                      wmemchr(request->SavePath, L'\0', kP2PSavePathChars) != nullptr;
    bool usable = terminated && request->Url[0] != L'\0' && request->SavePath[0] != L'\0';
    // The order of the conditions is the order of the steps: engine, initialisation, folder. An
    // engine left loaded by an earlier failed initialisation goes straight to InitP2PModule again.
    if (usable && (IsEngineLoaded() || CreateP2PModule()) && (initialised_ || (initialised_ = InitP2PModule()) != 0) &&
        EnsureSaveFolder(request->SavePath, save)) {
      // Done after the other checks, so a request refused earlier leaves an existing file alone.
      if (DeletesSaveFileFirst()) this->ForceDeleteFile(save);
      result = StartTask(*request, save);
      // Neither -1 nor 0 names a running task, so they get no entry. An id the engine uses again
      // overwrites its old entry, with the sizes back at 0.
      if (result != kP2PNoTask && result != 0) {
        P2PTaskRecord& record = tasks_[result];
        record.Url = request->Url;
        record.FileSize = 0;
        record.DownloadedSize = 0;
      }
    }
    if (terminated) {
      this->LogInfo(L"[Download][%s::Download]Url = %s, Save Path : %s, bandwith : %d", CXxx::kClassName,
                    request->Url, request->SavePath, static_cast<i32>(request->BandWidth));
    }
    return result;
  }

  void ComponentFinalize() override {
    this->LogInfo(L"[Download][%s::ComponentFinalize], this = 0x%p", CXxx::kClassName, this);
    Cleanup();
    // Null unless a missing folder once had to be created.
    if (fileOperator_ != nullptr) this->ReleaseComponent(&fileOperator_);
    AfterCleanup();
    this->LogInfo(L"[Download][%s::ComponentFinalize]Result(%d)", CXxx::kClassName, 0);
  }

  bool IsCenterMessage(UINT message) override { return IsOwnMessage(message); }

  void OnCenterMessage(UINT message, WPARAM wParam, LPARAM lParam) override {
    Guard guard(this);
    i32 taskId = static_cast<i32>(wParam);
    // Messages are posted, so the task may have left the table before its message arrives; the
    // branches below check for that.
    auto it = tasks_.find(taskId);
    switch (message) {
      case kP2PMsgGetFileSize:
        this->LogInfo(L"[Download][%s::OnMessage]Taskid [ %d ], FileSize(%d)", CXxx::kClassName, taskId,
                      static_cast<i32>(lParam));
        // Zero and negative sizes are ignored and the former value stays.
        if (static_cast<i32>(lParam) > 0 && it != tasks_.end()) it->second.FileSize = static_cast<i32>(lParam);
        break;
      case kP2PMsgSuccess:
        this->LogInfo(L"[Download][%s::OnMessage]Taskid [ %d ] success", CXxx::kClassName, taskId);
        if (it != tasks_.end()) {
          // Reports full progress before the success event, because the engine's last progress
          // report may have stopped short of the end.
          it->second.DownloadedSize = static_cast<u32>(it->second.FileSize);
          i32 size = it->second.FileSize;
          this->Fire(&IP2PCenterEvent::OnProgressChanged, taskId, size, static_cast<u32>(size), 0u, 0u);
        }
        // The task leaves the engine and the table before the event fires, so a handler that
        // starts another download does not meet the finished one. The iterator is invalid from
        // here on.
        DoDownloadOver(taskId);
        this->Fire(&IP2PCenterEvent::OnTaskSuccess, taskId);
        break;
      case kP2PMsgError:
        this->LogError(L"[Download][%s::OnMessage]Taskid [ %d ] fail, ErrorCode(0x%x)", CXxx::kClassName, taskId,
                       static_cast<u32>(lParam));
        DoDownloadOver(taskId);
        this->Fire(&IP2PCenterEvent::OnTaskFail, taskId, static_cast<u32>(lParam));
        break;
      default:
        if (IsP2PProgressMessage(message)) {
          if (it != tasks_.end()) OnProgressMessage(message, taskId, &it->second, reinterpret_cast<const void*>(lParam));
          // Also freed when the task is no longer in the table; the block would leak otherwise.
          P2PCenterWindow::FreeBlock(lParam);
        }
        break;
    }
  }

 protected:
  typedef typename Component::_CallStackCounter Guard;

  // Runs before the derived constructor, which can read the outcome through windowCreated().
  TP2PCenterBase() { windowCreated_ = window_.Create(this); }

  // Engine hooks.
  virtual bool IsEngineLoaded() = 0;
  // Download calls this only while IsEngineLoaded is false, and InitP2PModule only while
  // initialised_ is 0. Both return nonzero for success.
  virtual i32 CreateP2PModule() = 0;
  virtual i32 InitP2PModule() = 0;
  virtual bool DeletesSaveFileFirst() { return false; }
  // The engine's task id, 0 for a complete file, -1 when no task could be made.
  virtual i32 StartTask(const P2PDownloadRequest& request, const wchar_t* savePath) = 0;
  // StopAllTask calls this and EngineDeleteTask while iterating over tasks_, so an implementation
  // must not erase entries.
  virtual i32 EngineStopTask(i32 taskId) = 0;
  virtual i32 EngineDeleteTask(i32 taskId) = 0;
  virtual bool IsOwnMessage(UINT message) = 0;
  // A progress message of a task in the table; the block is freed after the call.
  virtual void OnProgressMessage(UINT message, i32 taskId, P2PTaskRecord* record, const void* block) = 0;
  // Cleanup's last step and the step after the file operator is released.
  virtual void ReleaseEngine() {}
  virtual void AfterCleanup() {}
  // An override must keep one %s followed by one %d, because StopAllTask passes the class name and
  // a number.
  virtual const wchar_t* StopAllTaskLine() { return L"[Download][%s::StopAllTask](%d )"; }

  // Chooses the event by message kind; a kind not listed is reported as plain download progress.
  void FireProgress(UINT message, i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) {
    switch (message) {
      case kP2PMsgVerify: this->Fire(&IP2PCenterEvent::OnProgressVerify, taskId, fileSize, done, rate1, rate2); break;
      case kP2PMsgFixing: this->Fire(&IP2PCenterEvent::OnProgressFixing, taskId, fileSize, done, rate1, rate2); break;
      case kP2PMsgUpdating: this->Fire(&IP2PCenterEvent::OnProgressUpdating, taskId, fileSize, done, rate1, rate2); break;
      default: this->Fire(&IP2PCenterEvent::OnProgressChanged, taskId, fileSize, done, rate1, rate2); break;
    }
  }

  bool EnsureSaveFolder(const wchar_t* savePath, wchar_t* resolved) {
    wchar_t folder[kP2PPathChars] = {};
    if (!ResolveP2PSavePath(savePath, resolved, kP2PPathChars) || !P2PSaveFolderOf(resolved, folder, kP2PPathChars)) {
      this->LogError(L"[Download][%s::Download]Error : save path %s has no usable folder", CXxx::kClassName, savePath);
      return false;
    }
    // Mode 0 tests only that the folder exists, not that it can be written to.
    if (_waccess(folder, 0) == 0) return true;
    // Fetched on the first missing folder and kept until ComponentFinalize.
    if (fileOperator_ == nullptr && !this->GetSharedComponent(&fileOperator_)) return false;
    return fileOperator_->CreateDirectory(folder) != 0;
  }

  // An unknown id does nothing, so a repeated end message is harmless here. The engine calls
  // precede the erase because the hooks may look the task up in the table.
  void DoDownloadOver(i32 taskId) {
    auto it = tasks_.find(taskId);
    if (it == tasks_.end()) return;
    if (IsEngineLoaded()) {
      EngineStopTask(taskId);
      EngineDeleteTask(taskId);
    }
    tasks_.erase(it);
  }

  void Cleanup() {
    this->LogInfo(L"[Download][%s::Cleanup]", CXxx::kClassName);
    // The window goes first so that no message reaches the table during teardown. The tasks follow
    // while there is still an engine to stop them.
    window_.Destroy();
    StopAllTask();
    ReleaseEngine();
  }

  void StopAllTask() {
    this->LogInfo(StopAllTaskLine(), CXxx::kClassName, tasks_.empty() ? 0 : 1);
    i32 result = 1;
    if (IsEngineLoaded()) {
      for (auto& task : tasks_) {
        EngineStopTask(task.first);
        result = EngineDeleteTask(task.first);
      }
    }
    // Cleared after the loop, since the hooks still need the entries inside it, and also when no
    // engine is loaded.
    tasks_.clear();
    this->LogInfo(L"[Download][%s::StopAllTask]Result(%d)", CXxx::kClassName, result);
  }

  bool HasTask(i32 taskId) const { return tasks_.count(taskId) != 0; }
  const P2PCenterWindow& window() const { return window_; }
  bool windowCreated() const { return windowCreated_; }

  // Entries are made in Download and removed in DoDownloadOver or StopAllTask.
  std::map<i32, P2PTaskRecord> tasks_;
  // Has to return to 0 when the engine is torn down, or the next Download would skip
  // InitP2PModule.
  i32 initialised_ = 0;
  ProxyInfo proxy_ = {};

 private:
  P2PCenterWindow window_;
  bool windowCreated_ = false;
  IFileOperator* fileOperator_ = nullptr;
};

}  // namespace Vorel
