// The multi-thread task manager 948 and its workers 1048 through DruBase.dll: tasks run on worker
// threads with their own loops, and results come back to the creating thread's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "TaskTestSupport.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Windows.h"
#include "vorel/IExecuteThread.h"

using namespace Vorel;
using namespace tasktest;

namespace {

// Drives the manager and its workers with scripted tasks and with sinks that record what they are
// told. A worker's results are posted to a window of the creating thread, so a sink hears nothing
// until the test pumps messages; tests that need a result to stay queued sleep and poll instead.
// One fixture owns the library, the manager and its tasks; the other drives a bare worker and puts
// its own window in the manager's place. Both end by asking whether the DLL could unload, so the
// tests must release the components they create. Many checks compare exact log text.
std::wstring Format(const wchar_t* format, u32 a, u32 b = 0) {
  wchar_t text[256];
  swprintf(text, 256, format, a, b);
  return text;
}

class MultiThreadManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    host.Control(L"reset");
    manager = host.Create<IMultiThreadTaskManager>(948);
    ASSERT_NE(nullptr, manager);
  }
  // Runs before the fixture's members are destroyed, so the manager is released while the tasks it
  // was given still exist. Tests that release the manager themselves set the pointer to null to
  // avoid a second release here.
  void TearDown() override {
    if (manager != nullptr) manager->Release(0);
    host.Control(L"reset");
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  // The fixture keeps ownership and hands out a plain pointer. That pointer stays valid while the
  // vector grows, because only the unique_ptr moves, not the task. An empty step list with
  // kExecuteStarted makes a task that reports no end by itself and so keeps its worker busy.
  TestTask* NewTask(std::vector<Step> steps = {Success()}, i32 result = kExecuteStarted) {
    tasks.emplace_back(new TestTask(result));
    tasks.back()->steps = steps;
    return tasks.back().get();
  }
  i32 Add(TestTask* task, ITaskExecutorEvent* sink, u32 priority = 4) {
    return manager->AddTask(task, kAddTaskStart, priority, sink);
  }
  // Waits without pumping, so that what the workers post stays queued.
  bool WaitForLog(const std::wstring& text, DWORD timeoutMs = 5000) {
    DWORD start = GetTickCount();
    // The unsigned tick difference below stays right even when GetTickCount wraps to zero during
    // the wait.
    while (!Contains(host.LogText(), text)) {
      if (GetTickCount() - start > timeoutMs) return false;
      Sleep(10);
    }
    return true;
  }
  // Waits without pumping until a worker's result stands in the manager's queue.
  bool WaitForQueued(UINT message, DWORD timeoutMs = 5000) {
    DWORD start = GetTickCount();
    MSG msg;
    // PM_NOREMOVE leaves the message queued, so the test can still decide what happens before it
    // is dispatched. The filter lets only this one message id match. PeekMessageW sees only the
    // calling thread's queue, so this must run on the thread that created the manager.
    while (!PeekMessageW(&msg, Window(), message, message, PM_NOREMOVE)) {
      if (GetTickCount() - start > timeoutMs) return false;
      Sleep(10);
    }
    return true;
  }
  // Counts how many workers were created, by their lines in the call log. The newline in the
  // pattern keeps a longer number that starts with 1048 from matching.
  int Workers() const { return static_cast<int>(CountOf(host.CallLog(), L"CreateComponent 1048\n")); }
  // Finds the manager's window by class name among this thread's windows. With two managers alive
  // it returns whichever is listed first, so the tests that use it keep to one manager.
  HWND Window() const {
    std::vector<HWND> windows = ThreadWindows(GetCurrentThreadId(), L"TaskManagerWindows");
    return windows.empty() ? nullptr : windows.front();
  }

  HostLibrary host;
  IMultiThreadTaskManager* manager = nullptr;
  std::vector<std::unique_ptr<TestTask>> tasks;
};

TEST_F(MultiThreadManager, TaskRunsOnAWorkerAndItsResultsReachTheSinkOnThisThread) {
  RecordingSink sink, producerSink;
  manager->AddEventSink(&producerSink, 1);  // stored, never called
  TestTask* task = NewTask({Progress(100, 50), Success()});
  i32 id = Add(task, &sink);
  // A new manager gives its first task the id 2, not 0 or 1.
  EXPECT_EQ(2, id);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1; }, 5000));
  EXPECT_EQ((std::vector<std::string>{ProgressText(id, 100, 50), SuccessText(id)}), sink.events);
  // The sink was called on one thread only, the one that created the manager, although the task
  // ran elsewhere.
  EXPECT_EQ(std::set<DWORD>{GetCurrentThreadId()}, sink.threads);
  EXPECT_TRUE(producerSink.events.empty());
  EXPECT_EQ(1, manager->RemoveEventSink(&producerSink));
  DWORD worker = task->ThreadOf("Execute");
  EXPECT_NE(GetCurrentThreadId(), worker);
  EXPECT_EQ(worker, task->ThreadOf("Finalize"));
  EXPECT_EQ(1, task->Count("Finalize"));
  // S_FALSE is the answer of CoInitialize on a thread where COM is already initialised; S_OK would
  // mean that the task was the first to do so.
  EXPECT_EQ(S_FALSE, task->comInExecute());  // the worker has COM already
  EXPECT_EQ((std::vector<i32>{id}), Enumerate(manager));  // reported ended: stopped
  // The task had reported 50 of 100, yet an ended task gives 0, not 0.5.
  EXPECT_EQ(0.0f, manager->GetTaskProgressRate(id));
  std::wstring log = host.LogText();
  EXPECT_TRUE(Contains(host.CallLog(), L"Alloc 1048 8\n"));
  EXPECT_TRUE(Contains(log, L"Result(1) : CDownloadThreadPool::CreateDownloadWindow()\n"));
  // The running count in brackets is taken before the new task counts, hence 0 for the first task.
  EXPECT_TRUE(Contains(log, L"CMultiThreadTaskManager::AddTask, 正在执行的任务 = [ 0 ]\n"));
  EXPECT_TRUE(Contains(log, L"Result(1) : CExecuteThread::CreateExecuteThreadWindow()\n"));
  EXPECT_TRUE(Contains(log, Format(L"Work Thread 【 0x%x 】Created\n", worker)));
  EXPECT_TRUE(Contains(log, Format(L"GLOBAL TaskID【 %d 】begin to run in Work Thread 【0x%x】\n", id, worker)));
  // The worker logs its line with the thread id when the task reports; the manager logs the
  // shorter one below when its window handles the posted result. Other tests tell the two stages
  // apart by this difference.
  EXPECT_TRUE(Contains(log, Format(L"GLOAL TASKID 【 %d 】 success, ThreadID 【 0x%x 】\n", id, worker)));
  EXPECT_TRUE(Contains(log, Format(L"GLOAL TASKID 【 %d 】 success\n", id)));
  EXPECT_TRUE(Contains(log, Format(L"GLOAL TASKID 【 %d 】, OnProgressChanged, 已完成:[100/50]\n", id)));
  // Printed with %d, 0xFFFFFFFF reads as -1.
  EXPECT_TRUE(Contains(log, Format(L"Result(1) : CDownloadThreadPool::DoDownloadOver(%d)\n", 0xFFFFFFFF)));
}

TEST_F(MultiThreadManager, OneWorkerTakesTheNextWaitingTaskBeforeTheSinkHears) {
  RecordingSink sink;
  TestTask* a = NewTask();
  TestTask* b = NewTask();
  TestTask* c = NewTask();
  // No messages are pumped between these calls, so a's end cannot be handled yet and b and c have
  // to wait; the Suspend counts below show that they were held back.
  i32 ia = Add(a, &sink), ib = Add(b, &sink), ic = Add(c, &sink);
  EXPECT_EQ(1, b->Count("Suspend"));
  EXPECT_EQ(1, c->Count("Suspend"));
  std::vector<i32> atFirstEnd;
  // The list is taken inside the sink's call, because the order at that moment is what is tested.
  // With b already in front, the worker got its next task before a's success was passed on.
  sink.then = [&](const std::string& e) {
    if (e == SuccessText(ia)) atFirstEnd = Enumerate(manager);
  };
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 3; }, 5000));
  EXPECT_EQ((std::vector<i32>{ib, ic, ia}), atFirstEnd);  // b running, c waiting, a stopped
  EXPECT_EQ((std::vector<std::string>{SuccessText(ia), SuccessText(ib), SuccessText(ic)}), sink.events);
  EXPECT_EQ(a->ThreadOf("Execute"), b->ThreadOf("Execute"));
  EXPECT_EQ(a->ThreadOf("Execute"), c->ThreadOf("Execute"));
  EXPECT_EQ(1, Workers());
}

TEST_F(MultiThreadManager, IdleWorkersAreUsedEvenAboveALoweredLimit) {
  RecordingSink sink;
  manager->SetMaxParallelTasks(2);
  EXPECT_EQ(2, manager->GetMaxParallelTasks());
  Add(NewTask(), &sink);
  Add(NewTask(), &sink);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 2; }, 5000));
  // Lowering the limit does not end the two workers that exist and are now idle.
  manager->SetMaxParallelTasks(1);
  // Neither task reports an end, so d can reach Execute only on a second worker, not by following
  // c on the first.
  TestTask* c = NewTask({});
  TestTask* d = NewTask({});
  Add(c, &sink);
  Add(d, &sink);
  ASSERT_TRUE(PumpUntil([&] { return c->executes == 1 && d->executes == 1; }, 5000));
  EXPECT_EQ(0, d->Count("Suspend"));
  // Still the two workers of the first round: no third was created.
  EXPECT_EQ(2, Workers());
  EXPECT_NE(c->ThreadOf("Execute"), d->ThreadOf("Execute"));
}

// Whichever end is reported first wins, and a later one for the same task is dropped. The rows
// also cover tasks that end inside Execute: its return value alone then leads to the success or
// failure.
TEST_F(MultiThreadManager, ResultsReachTheSinkOnce) {
  struct Row {
    const char* name;
    i32 execute;
    std::vector<Step> steps;
    bool success;
  } rows[] = {
      {"success twice", kExecuteStarted, {Success(), Success()}, true},
      {"success then failure", kExecuteStarted, {Success(), Fail(0x2C000190)}, true},
      {"failure then success", kExecuteStarted, {Fail(0x2C000190), Success()}, false},
      {"Execute 0", kExecuteDone, {}, true},
      {"Execute -1", kExecuteFailed, {}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSink sink;
    TestTask* task = NewTask(row.steps, row.execute);
    // The same code as in the Fail steps, so one expected text serves both the reported failure
    // and the one returned by Execute. Rows that succeed do not show it.
    task->syncFailCode = 0x2C000190;
    i32 id = Add(task, &sink);
    ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1; }, 5000));
    // Keeps pumping after the first end, so that a second result would have time to arrive and be
    // seen.
    PumpFor(200);
    EXPECT_EQ(std::vector<std::string>{row.success ? SuccessText(id) : FailText(id, 0x2C000190)}, sink.events);
    EXPECT_EQ(1, task->Count("Finalize"));
    // A result posted again for the same id is not passed on either.
    PostMessageW(Window(), WM_TASK_SUCCESS, static_cast<WPARAM>(id), 0);
    PumpFor(50);
    EXPECT_EQ(1u, sink.events.size());
  }
}

TEST_F(MultiThreadManager, StopRemoveAndCancelEndTheWorkerAndStartTheNextTask) {
  enum Op { kStop, kRemove, kCancel };
  struct Row {
    const char* name;
    Op op;
  } rows[] = {{"StopTask", kStop}, {"RemoveTask", kRemove}, {"CancelTask", kCancel}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingSink sink;
    TestTask* running = NewTask({Progress(1, 1)});
    running->stepMs = 2000;  // reports nothing before it is ended
    TestTask* next = NewTask({});
    i32 id = Add(running, &sink);
    i32 nextId = Add(next, &sink);
    // Waits until the task is inside its worker; an earlier call would meet a task that has not
    // begun and would test another path.
    ASSERT_TRUE(PumpUntil([&] { return running->executes == 1; }, 5000));
    DWORD worker = running->ThreadOf("Execute");
    switch (row.op) {
      case kStop: manager->StopTask(id); break;
      case kRemove: EXPECT_EQ(static_cast<ITaskExecutor*>(running), manager->RemoveTask(id)); break;
      case kCancel: EXPECT_EQ(1, manager->CancelTask(id)); break;
    }
    // The worker ended inside the call: its exit stopped and finalised the task there.
    EXPECT_EQ(1, running->Count("Stop"));
    EXPECT_EQ(1, running->Count("Finalize"));
    EXPECT_EQ(worker, running->ThreadOf("Finalize"));
    EXPECT_EQ(S_FALSE, running->comInFinalize());  // COM was still there for the task's objects
    // Only CancelTask also calls the task's Cancel. It comes last, after the worker has stopped
    // and finalised the task, and on the calling thread rather than the worker's.
    if (row.op == kCancel) {
      std::vector<Call> calls = running->Calls();
      EXPECT_EQ("Cancel", calls.back().what);
      EXPECT_EQ(GetCurrentThreadId(), calls.back().thread);
    }
    ASSERT_TRUE(PumpUntil([&] { return next->executes == 1; }, 5000));
    // The old worker ended with its task, so the waiting one cannot reuse it, unlike after a
    // normal end, where one worker serves several tasks.
    EXPECT_NE(worker, next->ThreadOf("Execute"));  // a new worker
    PumpFor(100);
    EXPECT_TRUE(sink.events.empty());
    std::vector<i32> left = Enumerate(manager);
    // Only RemoveTask takes the id out of the manager; a stopped or cancelled task stays listed.
    EXPECT_EQ(row.op != kRemove, std::find(left.begin(), left.end(), id) != left.end());
    // Clears both tasks before the next row. A task left running would hold the only slot, and the
    // next row's first task would never start. In the RemoveTask row the second call names an id
    // that is already gone.
    manager->RemoveTask(nextId);
    manager->RemoveTask(id);
  }
  std::wstring log = host.LogText();
  EXPECT_TRUE(Contains(log, L"CMultiThreadTaskManager::RemoveTask enter, 正在执行的任务 = [ 1 ]\n"));
  EXPECT_TRUE(Contains(log, L"Result(1) : CExecuteThread::Finalize()\n"));
  EXPECT_TRUE(Contains(log, L"TaskExecutor Finalize\n"));
  // The worker's thread ended by itself; no wait for it ran out.
  EXPECT_FALSE(Contains(log, L"TIME OUT"));
}

// StopTask on a task that has no worker does not reach the task at all, while CancelTask does call
// its Cancel. Neither may touch the task that is running, and the cancelled one can still be
// looked up.
TEST_F(MultiThreadManager, WaitingTaskIsNotStoppedButCancelledWithoutEndingAWorker) {
  RecordingSink sink;
  TestTask* running = NewTask({});
  TestTask* waiting = NewTask({});
  Add(running, &sink);
  i32 w = Add(waiting, &sink);
  ASSERT_TRUE(PumpUntil([&] { return running->executes == 1; }, 5000));
  manager->StopTask(w);
  EXPECT_EQ(0, waiting->Count("Stop"));
  EXPECT_EQ(1, manager->CancelTask(w));
  EXPECT_EQ(1, waiting->Count("Cancel"));
  EXPECT_EQ(0, running->Count("Stop"));
  EXPECT_EQ(static_cast<ITaskExecutor*>(waiting), manager->GetTask(w));
}

TEST_F(MultiThreadManager, TaskEndingInsideStopIsFinalisedOnce) {
  RecordingSink sink;
  TestTask* task = NewTask({});
  // The task reports its end from within its own Stop call, so the worker meets two reasons to
  // finalise it at once: the reported end and its own exit. Only one may take effect.
  task->endInsideStop = true;
  i32 id = Add(task, &sink);
  ASSERT_TRUE(PumpUntil([&] { return task->executes == 1; }, 5000));
  manager->RemoveTask(id);
  EXPECT_EQ(1, task->Count("Stop"));
  EXPECT_EQ(1, task->Count("Finalize"));
  PumpFor(100);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(MultiThreadManager, ShutdownDropsResultsAndHandsOutNoWaitingTask) {
  RecordingSink sink;
  TestTask* first = NewTask({Success()});
  TestTask* waiting = NewTask({});
  i32 id = Add(first, &sink);
  Add(waiting, &sink);
  // The text stops at ", ThreadID" and so matches the worker's line only; the manager's line for
  // the same task ends right after the word success. At this point the result has left the task
  // but has not been handled.
  ASSERT_TRUE(WaitForLog(Format(L"GLOAL TASKID 【 %d 】 success, ThreadID", id)));
  ASSERT_TRUE(WaitForQueued(WM_TASK_SUCCESS)) << "the worker forwards the result to the manager's window";
  manager->BeginShutdown();
  // Empties the log after the shutdown began, so the checks below see only what the manager did
  // with the queued result.
  host.Clear();
  PumpFor(300);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(0, waiting->executes.load());
  std::wstring log = host.LogText();
  // The window still receives and logs the result, but it neither tells the sink nor goes on to
  // DoDownloadOver, the step in which a waiting task would be started.
  EXPECT_TRUE(Contains(log, Format(L"GLOAL TASKID 【 %d 】 success\n", id))) << log;
  EXPECT_FALSE(Contains(log, L"DoDownloadOver"));
}

TEST_F(MultiThreadManager, BusyWorkerEndsAtItsNextMessageAfterShutdown) {
  RecordingSink sink;
  TestTask* task = NewTask({Progress(1, 1), Success()});
  // Leaves 300 ms before the first step, enough for BeginShutdown to come while the task is
  // running and has reported nothing.
  task->stepMs = 300;
  Add(task, &sink);
  ASSERT_TRUE(PumpUntil([&] { return task->executes == 1; }, 5000));
  manager->BeginShutdown();
  // The step timer's message ends the loop unhandled; the thread's exit stops and finalises.
  ASSERT_TRUE(PumpUntil([&] { return task->Count("Finalize") == 1; }, 5000));
  EXPECT_EQ(1, task->Count("Stop"));
  EXPECT_EQ(task->ThreadOf("Execute"), task->ThreadOf("Finalize"));
  PumpFor(100);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(MultiThreadManager, ResultsPostedBeforeTheReleaseStillReachTheSink) {
  RecordingSink sink;
  i32 id = Add(NewTask({Success()}), &sink);
  ASSERT_TRUE(WaitForLog(Format(L"GLOAL TASKID 【 %d 】 success, ThreadID", id)));
  ASSERT_TRUE(WaitForQueued(WM_TASK_SUCCESS));
  // The test never pumps after the result was queued, so the event can only come from inside
  // Release, which handles pending results before the window goes.
  manager->Release(0);
  manager = nullptr;
  EXPECT_EQ(std::vector<std::string>{SuccessText(id)}, sink.events);
  std::wstring log = host.LogText();
  // The count is still 1, because the posted success had not been handled when the release began.
  EXPECT_TRUE(Contains(log, L"CMultiThreadTaskManager::ComponentFinalize(), 正在执行的任务 = [ 1 ]\n"));
  EXPECT_TRUE(Contains(log, L"CMultiThreadTaskManager::~CMultiThreadTaskManager(), this = "));
}

// Records every progress record the manager's window receives and whether it was freed there.
struct ProgressWatch {
  // Lets the manager's own procedure handle the message first and then asks the process heap about
  // the record. HeapValidate succeeds only for a block that is still allocated, which here means
  // the manager did not free it. The record itself is never read, as it should be gone by then.
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = CallWindowProcW(original, window, message, wParam, lParam);
    if (message == WM_TASK_PROGRESS && lParam != 0) {
      ++received;
      if (HeapValidate(GetProcessHeap(), 0, reinterpret_cast<void*>(lParam))) ++leaked;
    }
    return result;
  }
  // Replaces the window's procedure and keeps the old one for forwarding. The counters are static
  // and restart at zero with each watch.
  explicit ProgressWatch(HWND window) : window_(window) {
    received = leaked = 0;
    original = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
  }
  // Puts the old procedure back at the end of the test body, which is before TearDown releases the
  // manager and its window.
  ~ProgressWatch() { SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original)); }
  // Static because a window procedure has no object to work with; for that reason only one watch
  // may exist at a time.
  static WNDPROC original;
  static int received, leaked;
  HWND window_;
};
WNDPROC ProgressWatch::original;
int ProgressWatch::received, ProgressWatch::leaked;

TEST_F(MultiThreadManager, ProgressRecordsComeFromTheMemoryComponentAndAreFreed) {
  ProgressWatch watch(Window());
  RecordingSink sink;
  TestTask* task = NewTask({Progress(10, 1), Progress(10, 5), Success()});
  i32 id = Add(task, &sink);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1; }, 5000));
  EXPECT_EQ((std::vector<std::string>{ProgressText(id, 10, 1), ProgressText(id, 10, 5), SuccessText(id)}), sink.events);
  // One 8-byte record is allocated for each of the two progress steps; the success needs none.
  EXPECT_EQ(2u, CountOf(host.CallLog(), L"Alloc 1048 8\n"));
  EXPECT_EQ(2, ProgressWatch::received);
  EXPECT_EQ(0, ProgressWatch::leaked);
}

TEST_F(MultiThreadManager, ProgressOfARemovedTaskIsFreedAndGoesNowhere) {
  ProgressWatch watch(Window());
  RecordingSink sink;
  TestTask* task = NewTask({Progress(7, 3)});
  i32 id = Add(task, &sink);
  DWORD start = GetTickCount();
  while (!Contains(host.CallLog(), L"Alloc 1048 8\n") && GetTickCount() - start < 5000) Sleep(10);
  // The record must already be queued when the task is removed. Only then does the window receive
  // progress for an id it no longer knows, and it still has to free the record.
  ASSERT_TRUE(WaitForQueued(WM_TASK_PROGRESS));
  manager->RemoveTask(id);
  PumpFor(200);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(1, ProgressWatch::received);
  EXPECT_EQ(0, ProgressWatch::leaked);
}

TEST_F(MultiThreadManager, NoMemoryForProgressDropsOnlyTheProgress) {
  // Makes the worker's allocations fail. The request still shows in the call log, the progress is
  // lost, and the success, which carries no record, arrives as usual. The reset in TearDown undoes
  // this for later tests.
  host.Control(L"nomemory 1048");
  RecordingSink sink;
  i32 id = Add(NewTask({Progress(5, 1), Success()}), &sink);
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1; }, 5000));
  EXPECT_EQ(std::vector<std::string>{SuccessText(id)}, sink.events);
  EXPECT_TRUE(Contains(host.CallLog(), L"Alloc 1048 8\n"));
}

TEST_F(MultiThreadManager, EachManagerHasItsOwnWindow) {
  IMultiThreadTaskManager* second = host.Create<IMultiThreadTaskManager>(948);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(2u, ThreadWindows(GetCurrentThreadId(), L"TaskManagerWindows").size());
  RecordingSink one, two;
  i32 a = Add(NewTask(), &one);
  i32 b = second->AddTask(NewTask(), kAddTaskStart, 4, &two);
  // Both managers count from the same start, so equal ids in two managers mean different tasks,
  // and each result must find the window of its own manager.
  EXPECT_EQ(a, b);  // independent ids
  ASSERT_TRUE(PumpUntil([&] { return one.Ends() == 1 && two.Ends() == 1; }, 5000));
  EXPECT_EQ(std::vector<std::string>{SuccessText(a)}, one.events);
  EXPECT_EQ(std::vector<std::string>{SuccessText(b)}, two.events);
  // The first one's release leaves the class to the second.
  manager->Release(0);
  manager = nullptr;
  // Needs a working window and a new task after the first manager is gone, which would fail if
  // that release had taken the shared window class along.
  i32 c = second->AddTask(NewTask(), kAddTaskStart, 4, &two);
  ASSERT_TRUE(PumpUntil([&] { return two.Ends() == 2; }, 5000));
  EXPECT_EQ(SuccessText(c), two.events.back());
  second->Release(0);
}

TEST_F(MultiThreadManager, ThousandQueuedTasksEndInClassAndArrivalOrderOnOneWorker) {
  RecordingSink sink;
  // A fixed seed makes mt19937 give the same priorities in every run.
  std::mt19937 random(18);
  std::vector<std::pair<u32, i32>> expected;
  for (int i = 0; i < 1000; ++i) {
    // Yields 2 to 8. The lowest matching bit of 2 and 4 decides the class: 2, 3, 6 and 7 fall into
    // class 2, 4 and 5 into class 4, and 8 into class 8.
    u32 priority = 2 + random() % 7;
    i32 id = Add(NewTask({}, kExecuteDone), &sink, priority);
    // The first task starts at once, whatever its priority, so it gets rank 0 and sorts ahead of
    // the rest. The others wait until the pumping below, as the loop handles no results.
    expected.push_back({i == 0 ? 0u : (priority & 2) ? 2u : (priority & 4) ? 4u : 8u, id});
  }
  // The sort has to be stable: tasks of one class are expected in the order in which they were
  // added.
  std::stable_sort(expected.begin(), expected.end(),
                   [](const std::pair<u32, i32>& x, const std::pair<u32, i32>& y) { return x.first < y.first; });
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 1000; }, 60000));
  std::vector<std::string> order;
  for (auto& e : expected) order.push_back(SuccessText(e.second));
  EXPECT_EQ(order, sink.events);
  EXPECT_EQ(1, Workers());
}

// The worker on its own, with a window of this test as its owner.
class ExecuteThreadAlone : public ::testing::Test {
 protected:
  struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  // Stands in for the manager's window: it records the worker's results instead of acting on them.
  // The range check relies on success, failure and progress having neighbouring message numbers.
  static LRESULT CALLBACK OwnerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= WM_TASK_SUCCESS && message <= WM_TASK_PROGRESS) s_posted->push_back({message, wParam, lParam});
    return DefWindowProcW(window, message, wParam, lParam);
  }
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    // The window procedure is static and reaches the current fixture through this pointer. Each
    // test has its own fixture, so it must be set again before a window can receive results.
    s_posted = &posted;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &OwnerProc;
    wc.lpszClassName = L"TaskTestOwner";
    // The result is not checked: when an earlier test in the process has registered the class,
    // this call fails and the existing class serves.
    RegisterClassW(&wc);
    owner = CreateWindowExW(0, L"TaskTestOwner", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, owner);
  }
  void TearDown() override {
    if (owner != nullptr) DestroyWindow(owner);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  size_t Ends() const {
    size_t n = 0;
    for (const Posted& p : posted) n += p.message != WM_TASK_PROGRESS ? 1 : 0;
    return n;
  }
  HostLibrary host;
  HWND owner = nullptr;
  std::vector<Posted> posted;
  static std::vector<Posted>* s_posted;
};
std::vector<ExecuteThreadAlone::Posted>* ExecuteThreadAlone::s_posted;

// The task is handed over while the new thread may not have reached its loop yet. The start must
// neither lose the task nor run it twice; twenty rounds give the timing a chance to vary.
TEST_F(ExecuteThreadAlone, TaskGivenRightAfterBeginThreadRunsExactlyOnce) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    posted.clear();
    IExecuteThread* worker = host.Create<IExecuteThread>(1048);
    ASSERT_NE(nullptr, worker);
    TestTask task(kExecuteDone);
    task.SetTaskID(100 + round);
    ASSERT_EQ(1, worker->BeginThread(owner));
    ASSERT_EQ(1, worker->AddTask(&task));
    ASSERT_TRUE(PumpUntil([&] { return Ends() == 1; }, 5000));
    // Gives a second result time to show up before the count is checked.
    PumpFor(20);
    EXPECT_EQ(1, task.executes.load());
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(WM_TASK_SUCCESS, posted[0].message);
    EXPECT_EQ(static_cast<WPARAM>(100 + round), posted[0].wParam);
    worker->Release(0);
  }
}

TEST_F(ExecuteThreadAlone, SecondTaskWhileBusyIsRefused) {
  IExecuteThread* worker = host.Create<IExecuteThread>(1048);
  ASSERT_NE(nullptr, worker);
  TestTask first, second;
  first.steps = {Fail(0x2C000167)};
  // Keeps the worker busy for 200 ms, long enough for the refused calls below.
  first.stepMs = 200;
  first.SetTaskID(7);
  second.SetTaskID(8);
  ASSERT_EQ(1, worker->BeginThread(owner));
  ASSERT_EQ(1, worker->AddTask(&first));
  ASSERT_TRUE(PumpUntil([&] { return first.executes == 1; }, 5000));
  EXPECT_EQ(0, worker->AddTask(&second));
  EXPECT_EQ(0, worker->AddTask(nullptr));
  ASSERT_TRUE(PumpUntil([&] { return Ends() == 1; }, 5000));
  EXPECT_EQ(WM_TASK_FAIL, posted[0].message);
  // The failure code travels in lParam, which is signed and may be wider, so it is cut to 32 bits
  // for comparing.
  EXPECT_EQ(0x2C000167u, static_cast<u32>(posted[0].lParam));
  EXPECT_EQ(0, second.executes.load());
  // Free again once the first has ended.
  EXPECT_EQ(1, worker->AddTask(&second));
  worker->Release(0);
  EXPECT_TRUE(Contains(host.LogText(), L"GLOBAL TASKID 【 8 】Added for Thread 【 0x"));
}

TEST_F(ExecuteThreadAlone, FinalizeOfAnIdleWorkerEndsItAtOnce) {
  IExecuteThread* worker = host.Create<IExecuteThread>(1048);
  ASSERT_NE(nullptr, worker);
  // Without an owner window the start is refused, but the worker stays usable: the next call
  // starts it.
  EXPECT_EQ(0, worker->BeginThread(nullptr));
  EXPECT_TRUE(Contains(host.LogText(), L"Result(0) : CExecuteThread::BeginThread()\n"));
  ASSERT_EQ(1, worker->BeginThread(owner));
  // Waits until the thread has logged its run, so that Finalize meets an idle loop and not a
  // thread that is still starting.
  ASSERT_TRUE(PumpUntil([&] { return Contains(host.LogText(), L"CDownloadThread::Run()"); }, 5000));
  DWORD start = GetTickCount();
  EXPECT_EQ(1, worker->Finalize());
  EXPECT_LT(GetTickCount() - start, 2000u);
  std::wstring log = host.LogText();
  EXPECT_FALSE(Contains(log, L"GLOBAL Task begin to stop"));  // the loop ended on the stop message
  EXPECT_TRUE(Contains(log, L"Result(1) : CExecuteThread::Finalize()\n"));
  EXPECT_TRUE(Contains(log, L"CDownloadThread::OnThreadExit()\n"));
  worker->Release(0);
}

TEST_F(ExecuteThreadAlone, ProgressThatCannotBePostedIsFreed) {
  HeapLock(GetProcessHeap());
  HeapUnlock(GetProcessHeap());
  IExecuteThread* worker = host.Create<IExecuteThread>(1048);
  ASSERT_NE(nullptr, worker);
  // The worker writes this and the test thread polls it, hence atomic; -1 means that the burst has
  // not been measured yet.
  std::atomic<int> kept{-1};
  enum { kBurst = 50 };
  TestTask task;
  task.SetTaskID(9);
  // Counts the 8-byte blocks of the process heap that a burst of progress leaves behind.
  auto busyBlocks = [] {
    int n = 0;
    PROCESS_HEAP_ENTRY entry = {};
    HeapLock(GetProcessHeap());
    // HeapWalk needs the heap to hold still, so the lock is kept for the whole walk; other threads
    // would otherwise change the list under it.
    while (HeapWalk(GetProcessHeap(), &entry)) {
      if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) && entry.cbData == sizeof(ProgressRecord)) ++n;
    }
    HeapUnlock(GetProcessHeap());
    return n;
  };
  // Runs on the worker as the task's only step, and measures the heap there right before and after
  // the burst.
  task.steps = {Custom([&](ITaskExecutorEvent* sink, i32 id) {
    int before = busyBlocks();
    for (int i = 0; i < kBurst; ++i) sink->OnProgressChanged(id, kBurst, i);
    kept = busyBlocks() - before;
  })};
  // BeginThread needs a real window, so this one is destroyed only after the start. Posting to the
  // dead handle then fails, and the worker is left holding the record.
  HWND gone = CreateWindowExW(0, L"TaskTestOwner", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(1, worker->BeginThread(gone));
  DestroyWindow(gone);
  ASSERT_EQ(1, worker->AddTask(&task));
  ASSERT_TRUE(PumpUntil([&] { return kept != -1; }, 5000));
  EXPECT_EQ(kBurst, static_cast<int>(CountOf(host.CallLog(), L"Alloc 1048 8\n")));
  // Allows a few unrelated blocks of the same size. Records that were not freed would leave about
  // 50.
  EXPECT_LT(kept.load(), 5);
  worker->Release(0);
}

}  // namespace
