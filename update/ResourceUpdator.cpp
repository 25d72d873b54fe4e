/*
 * Runs a parsed command list in one of three passes: forward to execute it, or backward over the
 * submitted commands to undo or commit them. BeginPass reads the list anew and fills order_,
 * RunCommands works along it, and SubmitCommand hands one command to its interpreter. When an
 * interpreter returns kExecuteStarted the loop ends and pending_ is set; OnTaskSuccess or
 * OnTaskFail then picks the pass up. results_ and copyPairs_ are filled by the execute pass and
 * read by the later ones, so an undo or commit needs an execute pass of the same list before it.
 */
#include "update/ResourceUpdator.h"

#include <wchar.h>

#include <algorithm>

namespace Vorel {

VOREL_REGISTER_COMPONENT(CResourceUpdator);

namespace {
const wchar_t kUnzip[] = L"UNZIP";
}  // namespace

CResourceUpdator::CResourceUpdator() {
  this->CreateComponent(&commandInterpreter_);
  this->CreateComponent(&unzipInterpreter_);
}

CResourceUpdator::~CResourceUpdator() = default;

i32 CResourceUpdator::GetTaskID() { return taskId_; }

void CResourceUpdator::SetTaskID(i32 id) { taskId_ = id; }

i32 CResourceUpdator::Execute() {
  VOREL_CALL_GUARD();
  i32 r = kExecuteFailed;
  // The bits are tested in this order: execute wins over undo, undo over commit, and with none set
  // the task is reported as failed.
  if (mode_ & kUpdateModeExecute) {
    BeginPass(kExecutePass);
    // This pass starts from failed and the other two from done: an empty list fails to execute,
    // but an undo or commit with nothing to do succeeds.
    r = RunCommands(kExecuteFailed);
    pending_ = r == kExecuteStarted;
  } else if (mode_ & kUpdateModeUndo) {
    r = Cancel();
  } else if (mode_ & kUpdateModeCommit) {
    TakeBackPending();
    BeginPass(kCommitPass);
    r = RunCommands(kExecuteDone);
    pending_ = r == kExecuteStarted;
  }
  Report(r, kUpdateListFailed);
  return r;
}

i32 CResourceUpdator::Cancel() {
  VOREL_CALL_GUARD();
  // A repeated cancel starts no second undo pass; it only tells whether the first one still waits
  // for a command.
  if (pass_ == kUndoPass) return pending_ ? kExecuteStarted : kExecuteDone;
  // The running command is taken back before the pass is built. Its result stays kExecuteStarted,
  // which makes BeginPass leave it out.
  TakeBackPending();
  BeginPass(kUndoPass);
  i32 r = RunCommands(kExecuteDone);
  pending_ = r == kExecuteStarted;
  return r;
}

// Commands run inside Execute, so a stop is seen before the next one: at once between commands
// of one call, or when a command that reports later has reported. What ran stays for the undo.
i32 CResourceUpdator::Stop() {
  InterlockedExchange(&stopRequested_, 1);
  LogInfo(L"[Download][CResourceUpdator::Stop]Task %d stops before its next command", static_cast<int>(taskId_));
  return 1;
}

i32 CResourceUpdator::Suspend() { return 0; }

i32 CResourceUpdator::Resume() { return Execute(); }

i32 CResourceUpdator::IsFinished() {
  for (i32 r : results_) {
    if (r == kExecuteStarted) return 0;
  }
  return 1;
}

float CResourceUpdator::GetProgressRate() { return 1.0f; }

i32 CResourceUpdator::Finalize() { return 1; }

i32 CResourceUpdator::SetCommandList(const wchar_t* list, u32 priority) {
  VOREL_CALL_GUARD();
  if (list == nullptr) return 0;
  // Only the pointer is kept and BeginPass parses it again for each pass, so the text must stay
  // valid until the last undo or commit has begun.
  list_ = list;
  priority_ = priority;
  commandIndex_ = 0;
  asyncErrorCode_ = 0;
  results_.clear();
  copyPairs_.clear();
  return 1;
}

void CResourceUpdator::RegisterInterpreter(const wchar_t* type, ICommandInterpreter* interpreter) {
  VOREL_CALL_GUARD();
  // The pointer is borrowed: ComponentFinalize drops it without a release. A second registration
  // of a type replaces the first.
  if (type != nullptr && interpreter != nullptr) registered_[type] = interpreter;
}

void CResourceUpdator::SetMode(u32 flags) { mode_ = flags; }

void CResourceUpdator::SetJournal(IUpdateJournal* journal, i32 list) {
  journal_ = journal;
  journalList_ = list;
}

void CResourceUpdator::ComponentFinalize() {
  LogInfo(L"[Download][CResourceUpdator::ComponentFinalize]");
  if (pending_ && current_ != nullptr) {
    // The sink goes before the stop, so a report made while stopping cannot reach this object as
    // it shuts down.
    current_->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
    current_->Stop();
  }
  EndPending();
  registered_.clear();
  copyPairs_.clear();
  current_ = nullptr;
  if (commandInterpreter_ != nullptr) this->ReleaseComponent(&commandInterpreter_);
  if (unzipInterpreter_ != nullptr) this->ReleaseComponent(&unzipInterpreter_);
}

// ---- passes ----

void CResourceUpdator::BeginPass(Pass pass) {
  // A stop request lasts for one pass: without this reset the undo that follows a stop would stop
  // too.
  InterlockedExchange(&stopRequested_, 0);
  pass_ = pass;
  commands_ = ParseCommandList(list_);
  order_.clear();
  next_ = 0;
  commandIndex_ = 0;
  i32 submitted = static_cast<i32>(results_.size());
  if (pass == kExecutePass) {
    results_.clear();
    copyPairs_.clear();
    for (i32 i = 0; i < static_cast<i32>(commands_.size()); ++i) order_.push_back(i);
  } else if (pass == kCommitPass) {
    for (i32 i = std::min<i32>(submitted, static_cast<i32>(commands_.size())); i-- > 0;) order_.push_back(i);
  } else {
    // The command that failed put back what it had done itself, and one still running was taken
    // back by its interpreter: neither is undone here. The rest go last first.
    i32 undo = submitted > 0 && results_.back() == kExecuteDone ? submitted : submitted - 1;
    // Results done, done, failed give undo = 2 and the order 1, 0; three done results give 2, 1,
    // 0. No results give -1 and an empty order.
    if (undo > static_cast<i32>(commands_.size())) undo = static_cast<i32>(commands_.size());
    for (i32 i = undo - 1; i >= 0; --i) order_.push_back(i);
  }
}

// last is the outcome so far: a pass that takes no command ends with it.
i32 CResourceUpdator::RunCommands(i32 last) {
  while (next_ < order_.size()) {
    if (stopRequested_) {
      LogInfo(L"[Download][CResourceUpdator::RunCommands]Task %d stopped, %d of %d commands submitted",
              static_cast<int>(taskId_), static_cast<int>(commandIndex_), static_cast<int>(order_.size()));
      return kExecuteFailed;
    }
    last = SubmitCommand(order_[next_]);
    // next_ stays on a command that has not finished, so that OnTaskSuccess can step over it.
    if (last != kExecuteDone) break;
    ++next_;
  }
  return last > 0 ? kExecuteStarted : last == kExecuteFailed ? kExecuteFailed : kExecuteDone;
}

i32 CResourceUpdator::SubmitCommand(i32 position) {
  const ListedCommand& command = commands_[position];
  ICommandInterpreter* interpreter = FindInterpreter(command.type);
  if (interpreter == nullptr) return kExecuteFailed;
  // Only registered interpreters enter the gate; the two this object created skip it. Each later
  // return leaves the gate, except when the command has started and holds it until EndPending.
  if (IsRegistered(interpreter) && !gate_.Enter(interpreter)) {
    LogInfo(L"[Download][CResourceUpdator::SubmitCommand]Error : the interpreter of %s stayed busy",
            command.type.c_str());
    return kExecuteFailed;
  }
  i32 ok = interpreter->SetCommand(command.type.c_str(), command.parameter.c_str());
  CopyPairList pairs;
  i32 gotPairs = 0;
  u32 mode = kCommandModeExecute;
  if (pass_ == kExecutePass) {
    gotPairs = interpreter->GetCopyPairs(&pairs);
  } else {
    auto kept = copyPairs_.find(position);
    if (kept != copyPairs_.end()) interpreter->SetCopyPairs(&kept->second);
    mode = pass_ == kUndoPass ? kCommandModeUndo : kCommandModeCommit;
  }
  interpreter->SetMode(mode);
  if (!ok) {
    gate_.Leave();
    return kExecuteFailed;
  }
  // What a later update center must take back has to be on disk before it happens.
  if (journal_ != nullptr && !journal_->CommandStarting(journalList_, position) && pass_ == kExecutePass) {
    // Only the execute pass stops here: undo and commit tell the journal too, but go on when it
    // refuses.
    LogInfo(L"[Download][CResourceUpdator::SubmitCommand]Error : the journal did not take command %d of task %d",
            static_cast<int>(position), static_cast<int>(taskId_));
    gate_.Leave();
    return kExecuteFailed;
  }
  current_ = interpreter;
  ++commandIndex_;
  // Commands refused above leave no result: with 0 and 1 done and 2 refused, results_ has two
  // entries and the undo starts at 1.
  i32 r = interpreter->Execute();
  if (r == kExecuteStarted) {
    // The sink is added after the call, so events fired inside Execute do not arrive here; the
    // return value stands for them.
    interpreter->AddEventSink(static_cast<ITaskExecutorEvent*>(this), 0);
  } else {
    gate_.Leave();
  }
  if (pass_ == kExecutePass) {
    results_.push_back(r);
    if (gotPairs) copyPairs_[position] = pairs;
    LogInfo(L"[Download][CResourceUpdator::SubmitCommand]Thread ID【 0x%x 】, Command 【 CommandType : %s Param: %s  】",
            static_cast<u32>(GetCurrentThreadId()), command.type.c_str(), command.parameter.c_str());
  }
  return r;
}

ICommandInterpreter* CResourceUpdator::FindInterpreter(const std::wstring& type) {
  if (type == kUnzip) return unzipInterpreter_;
  auto found = registered_.find(type);
  if (found != registered_.end()) return found->second;
  return commandInterpreter_;
}

bool CResourceUpdator::IsRegistered(const ICommandInterpreter* interpreter) const {
  return interpreter != commandInterpreter_ && interpreter != unzipInterpreter_;
}

void CResourceUpdator::TakeBackPending() {
  if (!pending_ || current_ == nullptr) return;
  // Its report of the cancel, if any, is not a result of this pass.
  current_->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
  current_->Cancel();
  EndPending();
}

void CResourceUpdator::EndPending() {
  if (pending_ && current_ != nullptr) current_->RemoveEventSink(static_cast<ITaskExecutorEvent*>(this));
  gate_.Leave();
  pending_ = false;
}

void CResourceUpdator::Report(i32 r, u32 failCode) {
  if (r == kExecuteDone) {
    Fire(&ITaskExecutorEvent::OnTaskSuccess, taskId_);
  } else if (r == kExecuteFailed) {
    Fire(&ITaskExecutorEvent::OnTaskFail, taskId_, failCode);
    SetLastError(failCode);
  }
}

// ---- results of an interpreter that returned 1 ----

void CResourceUpdator::OnTaskSuccess(i32) {
  VOREL_CALL_GUARD();
  if (!pending_) return;
  // The gate has to be left before RunCommands, since the next command may need to enter it.
  EndPending();
  if (pass_ == kExecutePass && !results_.empty()) results_.back() = kExecuteDone;
  // With order_ 0, 1, 2 and command 0 reporting, next_ goes from 0 to 1 and the pass continues
  // there. After the last command RunCommands returns done at once.
  ++next_;
  i32 r = RunCommands(kExecuteDone);
  pending_ = r == kExecuteStarted;
  Report(r, asyncErrorCode_ != 0 ? asyncErrorCode_ : static_cast<u32>(kUpdateListFailed));
}

void CResourceUpdator::OnTaskFail(i32, u32 errorCode) {
  VOREL_CALL_GUARD();
  if (!pending_) return;
  EndPending();
  if (asyncErrorCode_ == 0) asyncErrorCode_ = errorCode;
  if (pass_ == kExecutePass && !results_.empty()) results_.back() = kExecuteFailed;
  Report(kExecuteFailed, asyncErrorCode_ != 0 ? asyncErrorCode_ : static_cast<u32>(kUpdateListFailed));
}

void CResourceUpdator::OnProgressChanged(i32, u32, u32) {}

}  // namespace Vorel
