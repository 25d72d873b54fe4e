/*
 * Runs a batch of downloads that succeeds or fails as a whole. AddDownloadItem queues items,
 * Execute starts one slot per item through StartItem, and events from the task manager or the
 * center come back through the two sinks, which look their slot up by id and source. Item i, slot
 * i and downloader i belong together, and scans over slots stop at started_. Once all started
 * slots are finished, the temporary files are moved over the local files, on this thread or a pool
 * thread, and one end event is fired. A timer restarts failed files and picks up moves whose
 * window message was lost.
 */
#include "engine/BatchDownloadExecutor.h"

#include <wchar.h>
#include <windows.h>

#include <new>

#include "framework/HiddenWindowPool.h"
#include "framework/ProcessHelp.h"
#include "vorel/IStrategyManager.h"

namespace Vorel {
namespace {

const wchar_t kMovesWindowTitle[] = L"BatchDownloadExecutorWindows";

// Indexed by the kProgress values 0 to 3 and used for the log only; the order must follow that
// enum.
const wchar_t* const kProgressNames[] = {L"OnProgressChanged", L"OnProgressVerify", L"OnProgressFixing",
                                         L"OnProgressUpdating"};

// The size comes from the array type, so a plain pointer as destination does not compile.
template <size_t N>
bool CopyWhole(wchar_t (&out)[N], const wchar_t* text) {
  return StringOps::SafeStrCopy(out, static_cast<i32>(N), text) != 0;
}

}  // namespace

void BatchTaskEventSink::OnTaskSuccess(i32 taskId) { owner_->OnFileSuccess(taskId, false); }
void BatchTaskEventSink::OnTaskFail(i32 taskId, u32 errorCode) { owner_->OnFileFail(taskId, errorCode, false); }
// This event carries no rates, so both are passed on as 0.
void BatchTaskEventSink::OnProgressChanged(i32 taskId, u32 total, u32 done) {
  owner_->OnFileProgress(CBatchDownloadExecutor::kProgressChanged, taskId, total, done, 0, 0, false);
}

void BatchP2PEventSink::OnTaskSuccess(i32 taskId) { owner_->OnFileSuccess(taskId, true); }
void BatchP2PEventSink::OnTaskFail(i32 taskId, u32 errorCode) { owner_->OnFileFail(taskId, errorCode, true); }
// The center reports the size as signed; it is converted here because the slots sum unsigned
// values.
void BatchP2PEventSink::OnProgressChanged(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) {
  owner_->OnFileProgress(CBatchDownloadExecutor::kProgressChanged, taskId, static_cast<u32>(fileSize), done, rate1,
                         rate2, true);
}
void BatchP2PEventSink::OnProgressVerify(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) {
  owner_->OnFileProgress(CBatchDownloadExecutor::kProgressVerify, taskId, static_cast<u32>(fileSize), done, rate1,
                         rate2, true);
}
void BatchP2PEventSink::OnProgressFixing(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) {
  owner_->OnFileProgress(CBatchDownloadExecutor::kProgressFixing, taskId, static_cast<u32>(fileSize), done, rate1,
                         rate2, true);
}
void BatchP2PEventSink::OnProgressUpdating(i32 taskId, i32 fileSize, u32 done, u32 rate1, u32 rate2) {
  owner_->OnFileProgress(CBatchDownloadExecutor::kProgressUpdating, taskId, static_cast<u32>(fileSize), done, rate1,
                         rate2, true);
}

CBatchDownloadExecutor::CBatchDownloadExecutor() {
  LogInfo(L"[Download][CBatchDownloadExecutor::CBatchDownloadExecutor]this = 0x%x", this);
  // The executor works without a cache manager: MoveFiles tests the pointer before using it.
  if (!CreateComponent(&cache_)) cache_ = nullptr;
}

CBatchDownloadExecutor::~CBatchDownloadExecutor() {
  LogInfo(L"[Download][CBatchDownloadExecutor::~CBatchDownloadExecutor]this = 0x%x", this);
}

i32 CBatchDownloadExecutor::GetTaskID() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::GetTaskID]");
  return taskId_;
}

void CBatchDownloadExecutor::SetTaskID(i32 id) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::SetTaskID]");
  taskId_ = id;
}

// A relative path lies in the host executable's folder; one that would not fit is refused.
bool CBatchDownloadExecutor::MakeAbsolute(const wchar_t* path, wchar_t* out, i32 capacity) {
  // An absolute path is copied unchanged; only a relative one gets the folder and a backslash put
  // in front.
  if (!IsRelativePath(path)) return SafeStrCopy(out, capacity, path) != 0;
  return SafeFormat(out, capacity, 0, L"%s\\%s", GetHostExeDirectory(), path) != 0;
}

// Returns 1 when the item was queued. A null config, a full batch or any failing getter gives 0,
// and the half-filled item is dropped with its unique_ptr, so items_ holds complete items only.
i32 CBatchDownloadExecutor::AddDownloadItem(IDownloadConfig* config, u32 downloaderId, u32 priority, u32 version,
                                            u32 timeOut, u32 progressFlag) {
  VOREL_CALL_GUARD();
  if (config == nullptr || items_.size() >= kBatchMaxItems) return 0;
  std::unique_ptr<BatchDownloadItem> item(new BatchDownloadItem());
  DownloaderParam& p = item->Param;
  item->DownloaderId = downloaderId;
  item->Priority = priority;
  p.version = version;
  p.timeOut = timeOut;
  p.notifyProgress = progressFlag;
  // Copied now, so SetProxy has to be called before the items it should apply to are added.
  p.proxy = proxy_;
  wchar_t path[kPathChars] = {};
  u16 detectPort = 0;
  UploadBandWidth upload = {};
  // The chain stops at the first failure, and its order matters: path is used twice, so the save
  // name must be made absolute before the temporary name overwrites it. The address list is
  // written straight into the parameters from addressCount on, which relies on both having the
  // same layout. The config's time-out is asked for only when the caller passed 0.
  bool ok = config->GetServerPath(p.serverPath, kServerPathChars) &&
            config->GetSaveFileName(path, kPathChars) && MakeAbsolute(path, p.saveFileName, kPathChars) &&
            config->GetTempFilePath(path, kPathChars) && MakeAbsolute(path, item->TempFilePath, kPathChars) &&
            config->GetIPPortPackets(reinterpret_cast<IPPortPacketList*>(&p.addressCount)) &&
            config->GetDetectPort(&detectPort) && config->GetBandWidth(&p.bandWidth) && config->GetBandWidth(&upload) &&
            (timeOut != 0 || config->GetTimeOut(&p.timeOut)) && config->GetNoDataArriveTimeOut(&p.noDataArriveTimeOut) &&
            config->GetP2PParam(&p.p2pParam);
  if (!ok) return 0;
  p.detectPort = detectPort;
  p.uploadBandWidth = upload.KBps;
  items_.push_back(std::move(item));
  return 1;
}

bool CBatchDownloadExecutor::BuildP2PRequest(const BatchDownloadItem& item, P2PDownloadRequest* request) {
  memset(request, 0, sizeof *request);
  const DownloaderParam& p = item.Param;
  // An item lacking server path, save name or address leaves the request zeroed and still returns
  // true; false is kept for a URL that does not fit.
  if (p.serverPath[0] == L'\0' || p.saveFileName[0] == L'\0' || p.addressCount == 0) return true;
  const IPPortPacket& server = p.addresses[0];
  wchar_t port[16] = L"";
  // Port 0 leaves the text empty, so the URL carries no port; 8080 gives ":8080" after the host.
  if (server.port != 0) SafeFormat(port, 16, 0, L":%u", server.port);
  // A URL cut to the field would fetch another file.
  if (!SafeFormat(request->Url, kP2PUrlChars, 0, L"http://%s%s/%s", server.host, port, p.serverPath)) return false;
  // The center writes the temporary file, which is moved into place like the others: a failed
  // download then leaves the installed file alone.
  CopyWhole(request->SavePath, item.TempFilePath);
  request->BandWidth = p.bandWidth;
  request->UploadBandWidth = p.uploadBandWidth;
  // An item without a time-out gets 100000 here; a value of its own goes through unchanged.
  request->TimeOut = p.timeOut != 0 ? p.timeOut : static_cast<u32>(kP2PDefaultTimeOut);
  request->P2PParam = p.p2pParam;
  return true;
}

// Returns 1 when the file is running, 0 when it is already complete or there is no task manager,
// and -1 when it could not be started. Called for each item by Execute and again for a single one
// by the retry timer.
i32 CBatchDownloadExecutor::StartItem(size_t index) {
  // A copy, because the save name and bandwidth are overwritten below; the queued item must keep
  // its own values for a later restart.
  BatchDownloadItem item = *items_[index];
  DownloaderParam& p = item.Param;
  LogInfo(L"[Download][CBatchDownloadExecutor::Download]( %s ): enter", p.serverPath);
  // Starting from -1 makes a missing center, a refused URL and a downloader that cannot be created
  // all end as a failed start.
  i32 r = -1, result = 0;
  if (manager_ == nullptr) {
    LogInfo(L"[Download][CBatchDownloadExecutor::Download]Result(%d) : Download(%s) : exit", result, p.serverPath);
    return result;
  }
  DownloadSlot& slot = slots_[index];
  // The count has to outlive the clearing of the slot, or each restart would begin at 0 and the
  // retry limit would never be reached. The clearing also sets State to kSlotStarted, which is 0.
  u32 retries = slot.RetryCount;
  memset(&slot, 0, sizeof slot);
  slot.RetryCount = retries;
  CopyWhole(slot.LocalPath, p.saveFileName);
  CopyWhole(slot.TempPath, item.TempFilePath);
  IDownloader* downloader = nullptr;
  if (item.DownloaderId == kDownloaderIdP2P) {
    std::unique_ptr<P2PDownloadRequest> request(new P2PDownloadRequest());
    if (center_ != nullptr && BuildP2PRequest(item, request.get())) {
      if (p.proxy.ProxyIP[0] != L'\0') center_->SetProxy(&p.proxy);
      r = center_->Download(request.get());
    } else if (center_ != nullptr) {
      LogError(L"[Download][CBatchDownloadExecutor::Download]Error : url of %s does not fit, refused", p.serverPath);
    }
  } else {
    // The downloader is to write the temporary file. The final name was saved in slot.LocalPath
    // above, so this line must stay below that copy.
    CopyWhole(p.saveFileName, item.TempFilePath);
    // A limit set for the batch replaces the item's own, but only on this path; a peer-to-peer
    // request keeps the item's value.
    if (bandWidth_ > 0) p.bandWidth = bandWidth_;
    TVorelPtr<IDownloader, 1> created(nullptr, item.DownloaderId);
    // Takes the reference out of the smart pointer, which would otherwise release the downloader
    // at the end of this block. From here downloaders_ holds it until ReleaseDownloader.
    downloader = created.Detach();
    if (downloader != nullptr) {
      downloader->Init(&p);
      r = manager_->AddTask(downloader, kAddTaskStart, item.Priority, &taskSink_);
    } else {
      LogInfo(L"[Download][CBatchDownloadExecutor::Download]Download Create Fail ! component id = 【 %d 】",
              item.DownloaderId);
    }
  }
  slot.TaskId = r;
  slot.DownloaderId = item.DownloaderId;
  downloaders_[index] = downloader;
  // 0 means there is nothing left to fetch: the slot counts as finished at once and no success
  // event is needed. Any value other than 0 and -1 is the id under which events will find this
  // slot.
  if (r == 0) {
    ReleaseDownloader(index);
    slot.Done = slot.Total;
    slot.State = kSlotFinished;
  } else if (r == -1) {
    ReleaseDownloader(index);
    slot.State = kSlotFailed;
    result = -1;
  } else {
    result = 1;
  }
  if (result == 1) OutputExecutorTrace();
  LogInfo(L"[Download][CBatchDownloadExecutor::Download]Result(%d) : Download(%s) : exit", result, p.serverPath);
  return result;
}

// May be called repeatedly for one index, since the pointer is cleared after the release; Stop
// relies on this when it goes over the whole array.
void CBatchDownloadExecutor::ReleaseDownloader(size_t index) {
  if (downloaders_[index] != nullptr) ReleaseComponent(&downloaders_[index]);
  downloaders_[index] = nullptr;
}

void CBatchDownloadExecutor::OutputExecutorTrace() {
  LogInfo(L"[Download][CBatchDownloadExecutor::OutputExecutorTrace]TASKID 【 %d 】", taskId_);
  for (i32 i = 0; i < started_; ++i) {
    LogInfo(L"[Download][CBatchDownloadExecutor::OutputExecutorTrace]GLOBAL TASKID 【 %d 】, File : %s", slots_[i].TaskId,
            slots_[i].LocalPath);
  }
}

// Returns 1 when at least one file is under way, so the end comes as an event; 0 when nothing had
// to be fetched and the moves worked; -1 when a start or a move failed. Start results 0, 1, 0 give
// 1, while 0, 1, -1 give -1 with started_ at 2. For 0 and -1 the return value is the only report.
i32 CBatchDownloadExecutor::Execute() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::Execute]enter");
  i32 result = 0;
  // Moves of an earlier end still running are waited for; their end is no longer reported.
  if (moves_ != nullptr) EndMoves();
  // Cleared before any file starts, because the event handlers ignore successes and failures while
  // it is set.
  ended_ = false;
  if (manager_ != nullptr) {
    // Run again (Resume): files still running are ended first, or two downloaders would write
    // one temporary file.
    for (i32 i = 0; i < started_; ++i) {
      if (slots_[i].State == kSlotStarted) EndStartedTask(static_cast<size_t>(i));
    }
    size_t i = 0;
    for (; i < items_.size(); ++i) {
      // Only the slots before this one are counted during the start, so the trace written by
      // StartItem does not list the slot being filled. After a failed start the count stays there,
      // leaving the failed slot out of later scans.
      started_ = static_cast<i32>(i);
      i32 r = StartItem(i);
      if (r != 0) result = 1;
      if (r == -1) {
        result = -1;
        break;
      }
    }
    started_ = static_cast<i32>(i);
  }
  if (result == 1) OutputExecutorTrace();
  // With nothing running no event will follow, so the files are moved here, before returning.
  if (result == 0 && !UpdateLocalFiles()) result = -1;
  // A batch that could not start whole never reports, nor moves the files that did arrive.
  if (result == -1) ended_ = true;
  if (result == 1) SetInterval(kRetryTickMs, 0, &CBatchDownloadExecutor::OnRetryTimer);
  LogInfo(L"[Download][CBatchDownloadExecutor::Execute]Result(%d) : exit", result);
  return result;
}

i32 CBatchDownloadExecutor::Cancel() {
  VOREL_CALL_GUARD();
  Stop();
  return 1;
}

// Ends everything without firing an event. Running moves are waited for first; tasks are ended
// while slots_ and started_ still describe them, and only then are these cleared. The items go too
// and the sink leaves the center, so another run needs both the items and the center to be set
// again.
i32 CBatchDownloadExecutor::Stop() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::Stop]");
  if (moves_ != nullptr) EndMoves();
  if (manager_ != nullptr) {
    for (i32 i = 0; i < started_; ++i) EndStartedTask(static_cast<size_t>(i));
  }
  for (size_t i = 0; i < kBatchMaxItems; ++i) ReleaseDownloader(i);
  if (center_ != nullptr) center_->RemoveEventSink(&p2pSink_);
  ClearInterval();
  started_ = 0;
  memset(slots_, 0, sizeof slots_);
  items_.clear();
  return 1;
}

// Callers make sure manager_ is set. Ids of 0 or -1 belong to files that were complete at once or
// are not running, so there is nothing to end for them.
void CBatchDownloadExecutor::EndStartedTask(size_t index) {
  DownloadSlot& slot = slots_[index];
  if (slot.DownloaderId == kDownloaderIdP2P) {
    if (center_ != nullptr && slot.TaskId > 0) {
      center_->StopTask(slot.TaskId);
      center_->DeleteTask(slot.TaskId);
    }
  } else if (slot.TaskId > 0) {
    // The manager only refers to the downloader, so the task must be removed before the reference
    // is released.
    manager_->RemoveTask(slot.TaskId);
    ReleaseDownloader(index);
  }
}

i32 CBatchDownloadExecutor::Suspend() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::Suspend]");
  return 1;
}

i32 CBatchDownloadExecutor::Resume() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::Resume]");
  // Starts all items again from the first, not just the unfinished ones; Execute ends those still
  // running beforehand.
  return Execute();
}

// Waiting and failed slots count as unfinished. With no slot started the answer is 1.
i32 CBatchDownloadExecutor::IsFinished() {
  VOREL_CALL_GUARD();
  i32 result = 1;
  for (i32 i = 0; i < started_; ++i) {
    if (slots_[i].State != kSlotFinished) result = 0;
  }
  LogInfo(L"[Download][CBatchDownloadExecutor::IsFinished]Result(%d) :  exit", result);
  return result;
}

// Above 4 GiB the sums stay at the top rather than wrapping back to a small number.
void CBatchDownloadExecutor::Sums(u32* total, u32* done) const {
  // Summed in 64 bits, since a few 32-bit sizes can exceed 32 bits: two files of 3 GiB make
  // 6442450944, which is reported as 4294967295.
  uint64_t t = 0, d = 0;
  for (i32 i = 0; i < started_; ++i) {
    t += slots_[i].Total;
    d += slots_[i].Done;
  }
  *total = t > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(t);
  *done = d > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(d);
}

float CBatchDownloadExecutor::GetProgressRate() {
  VOREL_CALL_GUARD();
  u32 total = 0, done = 0;
  Sums(&total, &done);
  // 100 of 400 bytes gives 0.25. While no total is known the division is skipped and the rate is
  // 1.
  float result = static_cast<float>(total) > 1e-8f ? static_cast<float>(done) / static_cast<float>(total) : 1.0f;
  LogInfo(L"[Download][CBatchDownloadExecutor::GetProgressRate]Result(%f) : exit", static_cast<double>(result));
  return result;
}

i32 CBatchDownloadExecutor::Finalize() { return 1; }

// Changes started files only. The queued item keeps its Priority, so a file restarted by the timer
// is added with that one again.
void CBatchDownloadExecutor::SetPriority(i32 priority) {
  VOREL_CALL_GUARD();
  // Values outside 2 to 8 are ignored rather than clamped: 9 changes nothing.
  if (manager_ == nullptr || priority < kMinPriority || priority > kMaxPriority) return;
  // Peer-to-peer ids are the center's, another number space than the manager's.
  for (i32 i = 0; i < started_; ++i) {
    if (slots_[i].DownloaderId != kDownloaderIdP2P) manager_->SetPriority(slots_[i].TaskId, static_cast<u32>(priority));
  }
}

void CBatchDownloadExecutor::AdvanceTask(i32 places) {
  VOREL_CALL_GUARD();
  // Accepts -3 to 3; a larger step is dropped, not shortened.
  if (manager_ == nullptr || places < -kMaxAdvance || places > kMaxAdvance) return;
  for (i32 i = 0; i < started_; ++i) {
    if (slots_[i].DownloaderId != kDownloaderIdP2P) manager_->AdvanceTask(slots_[i].TaskId, places);
  }
}

// Must be called before Execute, which starts no file without a manager. Null is refused and the
// earlier manager stays.
i32 CBatchDownloadExecutor::SetMultiThreadTaskManager(ITaskManager* manager) {
  VOREL_CALL_GUARD();
  if (manager == nullptr) return 0;
  manager_ = manager;
  return 1;
}

void CBatchDownloadExecutor::SetP2PCenter(IP2PCenter* center) {
  VOREL_CALL_GUARD();
  // Removing the sink first also covers setting the same center twice, which would otherwise
  // register it twice. Null just detaches.
  if (center_ != nullptr) center_->RemoveEventSink(&p2pSink_);
  center_ = center;
  if (center_ != nullptr) center_->AddEventSink(&p2pSink_, 0);
}

i32 CBatchDownloadExecutor::SetBandWidth(i32 kbps) {
  VOREL_CALL_GUARD();
  // Read when a file starts, so files already running keep their limit. Zero or less leaves the
  // earlier value in place.
  if (kbps > 0) bandWidth_ = static_cast<u32>(kbps);
  return 0;
}

void CBatchDownloadExecutor::SetProxy(const ProxyInfo* proxy) {
  VOREL_CALL_GUARD();
  if (proxy != nullptr) proxy_ = *proxy;
}

// The limit counts restarts per file, not per batch. With a limit of 0 the first failure of any
// file ends the batch.
void CBatchDownloadExecutor::SetRetryParam(u32 dwPeriodInSecond, u32 dwMaxTimes) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::SetRetryParam], \t\t\t\tdwPeriodInSecond = %d, dwMaxTimes = %d",
          dwPeriodInSecond, dwMaxTimes);
  retryPeriod_ = dwPeriodInSecond;
  retryLimit_ = dwMaxTimes;
}

void CBatchDownloadExecutor::ComponentFinalize() {
  LogInfo(L"[Download][CBatchDownloadExecutor::ComponentFinalize]");
  // Has to come before cache_ is released: a pool thread may still be using it in MoveFiles, and
  // Stop waits for that thread.
  Stop();
  LogInfo(L"[Download][CBatchDownloadExecutor::ReleaseObjectHelper]");
  if (cache_ != nullptr) ReleaseComponent(&cache_);
  if (center_ != nullptr) center_->RemoveEventSink(&p2pSink_);
}

// The id alone is not enough: 7 from the manager and 7 from the center are different files. Null
// means the event belongs to no started slot.
CBatchDownloadExecutor::DownloadSlot* CBatchDownloadExecutor::FindSlot(i32 taskId, bool p2p) {
  for (i32 i = 0; i < started_; ++i) {
    DownloadSlot& slot = slots_[i];
    if ((slot.DownloaderId == kDownloaderIdP2P) == p2p && slot.TaskId == taskId) return &slot;
  }
  return nullptr;
}

// The task manager's workers wait on this thread for their next file: a batch that ends through
// them moves its files on a pool thread, and the host's thread hands out files meanwhile.
void CBatchDownloadExecutor::FinishIfDone(bool offThread) {
  if (ended_ || !IsFinished()) return;
  // Set before the moves and the event, so that whatever arrives meanwhile cannot end the batch a
  // second time.
  ended_ = true;
  // Three files or more go to the pool. If that cannot be set up, the moves are simply made here.
  if (offThread && started_ > kInlineMoves && StartMoves()) return;
  ReportEnd(UpdateLocalFiles());
}

// All downloads have arrived by now, so a failure reported here means a file could not be put in
// place.
void CBatchDownloadExecutor::ReportEnd(bool moved) {
  if (moved) {
    Fire(&IBatchDownloadExecutorEvent::OnBatchSuccess, taskId_);
  } else {
    Fire(&IBatchDownloadExecutorEvent::OnBatchFail, taskId_, static_cast<u32>(kBatchErrMoveFailed));
  }
}

// Shared between the host's thread and one pool thread. StartMoves owns it until the callback is
// submitted, then moves_ does, and EndMoves deletes it after waiting for done. The pool writes
// moved before done is set, so it may be read only after that wait.
struct CBatchDownloadExecutor::MoveJob {
  CBatchDownloadExecutor* owner;
  DownloadSlot slots[kBatchMaxItems];  // a copy: Stop clears the executor's own meanwhile
  i32 count;
  IFileOperator* files;
  HWND window;
  HANDLE done;  // set by the pool once the thread is through with the job
  bool moved;
};

bool CBatchDownloadExecutor::StartMoves() {
  std::unique_ptr<MoveJob> job(new (std::nothrow) MoveJob());
  if (job == nullptr) return false;
  job->owner = this;
  memcpy(job->slots, slots_, sizeof(DownloadSlot) * static_cast<size_t>(started_));
  job->count = started_;
  // Taken here: the collaborator cache is this thread's.
  GetSharedComponent(&job->files);
  // Manual reset, because it is waited for twice: the retry tick tests it and EndMoves then waits
  // again. With automatic reset the test would use up the signal and the second wait would never
  // return.
  job->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Only for the end of the moves: a pop-up, the cheapest kind to make.
  if (job->done != nullptr) {
    job->window = HiddenWindowPool::Take(kMovesWindowTitle, &MoveWindowProc, this, &movesProc_, WS_POPUP);
  }
  // The job starts zeroed, so a failed event leaves the window null as well and this one test
  // covers all three failures.
  if (job->window == nullptr || !TrySubmitThreadpoolCallback(&MoveOnPool, job.get(), nullptr)) {
    HiddenWindowPool::GiveBack(&job->window, movesProc_);
    if (job->done != nullptr) CloseHandle(job->done);
    return false;
  }
  // The pool thread may be through already, but its message is only dispatched once this thread
  // gets back to its message loop, when moves_ is set.
  moves_ = job.release();
  return true;
}

void CALLBACK CBatchDownloadExecutor::MoveOnPool(PTP_CALLBACK_INSTANCE instance, void* context) {
  MoveJob* job = static_cast<MoveJob*>(context);
  // Set once the callback has returned: whoever waits for it may then unload the library.
  SetEventWhenCallbackReturns(instance, job->done);
  job->moved = job->owner->MoveFiles(job->slots, job->count, job->files);
  // A post that is lost is made up for by the retry tick, which finds the job done.
  PostMessageW(job->window, kMovesDoneMessage, 0, 0);
}

// Waits for the moves and gives their window back (a result still on its way is dropped with it);
// whether every file is in place.
bool CBatchDownloadExecutor::EndMoves() {
  // Callers test moves_ for null first. It is cleared at once, so that the same job cannot be
  // ended twice.
  MoveJob* job = moves_;
  moves_ = nullptr;
  // Needed even after the window message, which is posted before the callback returns and thus
  // before done is set. When the process is ending, the pool thread may be gone already and the
  // wait could last forever.
  if (!ProcessOps::ProcessEnding()) WaitForSingleObject(job->done, INFINITE);
  bool moved = job->moved;
  HiddenWindowPool::GiveBack(&job->window, movesProc_);
  CloseHandle(job->done);
  delete job;
  return moved;
}

void CBatchDownloadExecutor::OnMovesDone() {
  VOREL_CALL_GUARD();
  // Both the window message and the retry tick lead here; the first one ends the job, and the
  // other finds moves_ null.
  if (moves_ != nullptr) ReportEnd(EndMoves());
}

LRESULT CALLBACK CBatchDownloadExecutor::MoveWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message != kMovesDoneMessage) return DefWindowProcW(window, message, wParam, lParam);
  // The window is gone once the end is reported, and so may be the executor.
  auto* self = static_cast<CBatchDownloadExecutor*>(HiddenWindowPool::Owner(window));
  if (self != nullptr) self->OnMovesDone();
  return 0;
}

void CBatchDownloadExecutor::OnFileSuccess(i32 taskId, bool p2p) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::OnTaskSuccess], GLOAL TASKID = 【 %x 】", taskId);
  DownloadSlot* slot = FindSlot(taskId, p2p);
  // Only a running slot counts, so a repeated success, or one after the batch's end, changes
  // nothing.
  if (slot != nullptr && slot->State == kSlotStarted && !ended_) {
    slot->State = kSlotFinished;
    if (!p2p && manager_ != nullptr) EndStartedTask(static_cast<size_t>(slot - slots_));
    // Only the manager's events ask for the pool; a batch completed by the center moves its files
    // right here.
    FinishIfDone(!p2p);
  }
  LogInfo(L"[Download][CBatchDownloadExecutor::OnDownloadSuccess](%x), out", taskId);
}

void CBatchDownloadExecutor::OnFileFail(i32 taskId, u32 errorCode, bool p2p) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::OnTaskFail], GLOAL TASKID = 【 %x 】, ErrorCode = 【 %d 】", taskId_,
          errorCode);
  DownloadSlot* slot = FindSlot(taskId, p2p);
  if (slot == nullptr || slot->State != kSlotStarted || ended_) return;
  if (!p2p && manager_ != nullptr) EndStartedTask(static_cast<size_t>(slot - slots_));
  // Only after EndStartedTask, which needs the id. From now on late events for the old id find no
  // slot.
  slot->TaskId = -1;
  // With a limit of 2 the first failure raises the count to 1 and the second to 2; the third ends
  // the batch. Total and Done go back to 0 so that the lost part leaves the batch's progress.
  if (slot->RetryCount < retryLimit_) {
    slot->Total = 0;
    slot->Done = 0;
    slot->State = kSlotWaiting;
    slot->SecondsWaited = 0;
    ++slot->RetryCount;
    return;
  }
  slot->State = kSlotFailed;
  // Clears the slots, so slot must not be read after this; the event uses only errorCode and
  // taskId_.
  Stop();
  if (ended_) return;
  ended_ = true;
  Fire(&IBatchDownloadExecutorEvent::OnBatchFail, taskId_, errorCode);
}

void CBatchDownloadExecutor::OnFileProgress(u32 kind, i32 taskId, u32 total, u32 done, u32 downloadRate,
                                            u32 uploadRate, bool p2p) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CBatchDownloadExecutor::%s]GLOAL TASKID = 【 %x 】,已下载:[%u/%u]", kProgressNames[kind], taskId,
          total, done);
  DownloadSlot* slot = FindSlot(taskId, p2p);
  if (slot == nullptr) return;  // another executor's file
  // The first total other than 0 stays until the slot is restarted, while Done follows each
  // report.
  if (slot->Total == 0) slot->Total = total;
  slot->Done = done;
  // The host sees the batch, not the file: 50 of 100 and 90 of 300 are reported as 140 of 400. The
  // rates passed along are those of the reporting file alone.
  u32 sumTotal = 0, sumDone = 0;
  Sums(&sumTotal, &sumDone);
  switch (kind) {
    case kProgressVerify:
      Fire(&IBatchDownloadExecutorEvent::OnProgressVerify, taskId_, sumTotal, sumDone, downloadRate, uploadRate);
      break;
    case kProgressFixing:
      Fire(&IBatchDownloadExecutorEvent::OnProgressFixing, taskId_, sumTotal, sumDone, downloadRate, uploadRate);
      break;
    case kProgressUpdating:
      Fire(&IBatchDownloadExecutorEvent::OnProgressUpdating, taskId_, sumTotal, sumDone, downloadRate, uploadRate);
      break;
    default:
      Fire(&IBatchDownloadExecutorEvent::OnProgressChanged, taskId_, sumTotal, sumDone, downloadRate, uploadRate);
      break;
  }
}

// Slot i restarts item i: a save path may be shared by two items.
void CBatchDownloadExecutor::OnRetryTimer(u32) {
  VOREL_CALL_GUARD();
  // While moves run all files have been downloaded, so no slot can be waiting for a restart. The
  // wait of 0 only looks and does not hold up this thread.
  if (moves_ != nullptr) {
    if (WaitForSingleObject(moves_->done, 0) == WAIT_OBJECT_0) OnMovesDone();
    return;
  }
  for (i32 i = 0; i < started_; ++i) {
    DownloadSlot& slot = slots_[i];
    if (slot.State != kSlotWaiting) continue;
    // Counts in steps of 2 seconds, in line with the 2000 ms timer. With a period of 5, the counts
    // 2 and 4 are passed over and the file restarts at 6.
    slot.SecondsWaited += kRetryTickSeconds;
    if (retryPeriod_ == 0 || slot.SecondsWaited < retryPeriod_) continue;
    // A restart that fails outright ends the whole batch, whatever retries the file has left.
    if (static_cast<size_t>(i) >= items_.size() || StartItem(static_cast<size_t>(i)) == -1) {
      Stop();
      if (!ended_) {
        ended_ = true;
        Fire(&IBatchDownloadExecutorEvent::OnBatchFail, taskId_, static_cast<u32>(kBatchErrRestartFailed));
      }
      return;
    }
    // A restart that finds the file complete may be the batch's last file.
    FinishIfDone(false);
    // The end event may have led the host to stop or reuse the executor, so the scan does not go
    // on.
    if (ended_) return;
  }
}

// Moves on the calling thread, straight from the live slots; the pool thread works on a copy
// instead.
bool CBatchDownloadExecutor::UpdateLocalFiles() {
  IFileOperator* files = nullptr;
  GetSharedComponent(&files);
  return MoveFiles(slots_, started_, files);
}

bool CBatchDownloadExecutor::MoveOne(const DownloadSlot& slot) {
  LogInfo(L"[Download][CBatchDownloadExecutor::UpdateLocalFiles]MoveFile : %s -> %s", slot.TempPath, slot.LocalPath);
  // Without MOVEFILE_COPY_ALLOWED a target on another volume makes the call fail instead of being
  // copied piece by piece.
  if (MoveFileExW(slot.TempPath, slot.LocalPath, MOVEFILE_REPLACE_EXISTING)) return true;
  LogInfo(L"[Download][CBatchDownloadExecutor::UpdateLocalFiles]Error : Move File : %s -> %s, Fail, ErrorID = 【%d】",
          slot.TempPath, slot.LocalPath, static_cast<i32>(GetLastError()));
  return false;
}

// Any thread: touches nothing of the executor but the cache manager, which the host's thread
// does not use meanwhile.
bool CBatchDownloadExecutor::MoveFiles(const DownloadSlot* slots, i32 count, IFileOperator* files) {
  LogInfo(L"[Download][CBatchDownloadExecutor::UpdateLocalFiles]");
  bool ok = true;
  // Stops at the first file that fails. Files moved before it stay in place; nothing is rolled
  // back.
  for (i32 i = 0; i < count && ok; ++i) {
    const DownloadSlot& slot = slots[i];
    DWORD tempAttributes = slot.TempPath[0] != L'\0' ? GetFileAttributesW(slot.TempPath) : INVALID_FILE_ATTRIBUTES;
    // No temporary file means nothing to move, which is not an error: the file may have been
    // complete from the start or moved by an earlier run.
    if (tempAttributes == INVALID_FILE_ATTRIBUTES) continue;
    bool readOnly = (tempAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    // The attributes are taken off for the move only. The full original set is put back on the
    // local file after a success and on the temporary file after a failure.
    if (readOnly && !SetFileAttributesW(slot.TempPath, FILE_ATTRIBUTE_NORMAL)) {
      LogInfo(L"[Download][CBatchDownloadExecutor::UpdateLocalFiles]Error : File【%s】Can Not Adjust READONLY Attribute, "
              L"ErrorID = 【%d】",
              slot.TempPath, static_cast<i32>(GetLastError()));
      ok = false;
      break;
    }
    // Replaced in one step: a failed move leaves the old local file as it was. The local file is
    // looked at only once a move has failed: most are new, and under Wine each look for a name
    // that is not there reads the whole folder.
    bool moved = MoveOne(slot);
    DWORD localAttributes = INVALID_FILE_ATTRIBUTES;
    bool localExists = false;
    if (!moved) {
      Sleep(kMoveRetryMs);
      localAttributes = GetFileAttributesW(slot.LocalPath);
      localExists = slot.LocalPath[0] != L'\0' && localAttributes != INVALID_FILE_ATTRIBUTES;
      // Counts the try already made: with two attempts allowed, one more follows. If the local
      // file was read-only, counting restarts at 0 and two more follow.
      u32 attempt = 1;
      if (localExists && (localAttributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(slot.LocalPath, localAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        attempt = 0;  // that try could not have worked
      }
      for (; attempt < kMoveAttempts && !moved; ++attempt) {
        moved = MoveOne(slot);
        if (!moved) Sleep(kMoveRetryMs);
      }
    }
    ok = moved;
    if (moved) {
      if (readOnly) SetFileAttributesW(slot.LocalPath, tempAttributes);
    } else if (localExists) {
      LogError(L"[Download][CBatchDownloadExecutor::UpdateLocalFiles]Error, Delete Local file %s fail!", slot.LocalPath);
      // The old file stays in use, so it gets back the read-only attribute removed for the
      // retries.
      if (localAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(slot.LocalPath, localAttributes);
      // A local file that cannot be replaced but already holds these bytes is as good as moved.
      if (files != nullptr && files->CompareFileHashes(slot.TempPath, slot.LocalPath)) {
        // A move would have taken the temporary file away, so it is deleted here to leave the same
        // result.
        ForceDeleteFile(slot.TempPath);
        ok = true;
      }
    }
    if (!ok && readOnly) SetFileAttributesW(slot.TempPath, tempAttributes);
    // A file that failed keeps its cache entry, as its temporary file is still there.
    if (ok && cache_ != nullptr) cache_->DeleteCache(slot.TempPath);
  }
  LogInfo(L"[Download][CBatchDownloadExecutor::UpdateLocalFiles]result【%d】", ok ? 1 : 0);
  return ok;
}

VOREL_REGISTER_COMPONENT(CBatchDownloadExecutor);

}  // namespace Vorel
