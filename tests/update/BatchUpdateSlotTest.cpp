// The batch update executor (942) as the update center reaches it: every operation called by its
// slot number on a real multi-thread task manager (948), the batch's end read by a sink whose
// vtable is the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "ScriptedInterpreter.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Slots.h"
#include "vorel/IBatchUpdateExecutor.h"

using namespace Vorel;
using namespace updtest;

namespace {

const unsigned long kWaitMs = 60000;

bool Made(ScriptedInterpreter& interpreter, const std::string& call) {
  std::vector<std::string> calls = interpreter.Calls();
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// What SetValue takes: an interpreter's address.
u32 Address(ScriptedInterpreter* interpreter) {
  return static_cast<u32>(reinterpret_cast<uintptr_t>(static_cast<ICommandInterpreter*>(interpreter)));
}

// ITaskExecutorEvent in its documented order.
const void* const kTaskEvents[] = {RawSlot(&RawEventVersion), RawSlot(&RawEntry<1, i32>), RawSlot(&RawEntry<2, i32, u32>),
                                   RawSlot(&RawEntry<3, i32, u32, u32>)};

class BatchSlots : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Clear();
    manager = host.Create<IMultiThreadTaskManager>(948);
    ASSERT_NE(nullptr, manager);
  }
  void TearDown() override {
    for (IComponent* e : made) CallSlot<void>(e, 2, 0);
    if (manager != nullptr) manager->Release(0);
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  // An executor on the manager with the task id, the sink and "T" registered, holding the lists.
  IComponent* Batch(i32 taskId, const std::vector<const wchar_t*>& lists) {
    IComponent* e = host.CreateComponent(942, 0);
    if (e == nullptr) return nullptr;
    made.push_back(e);
    CallSlot<void>(static_cast<IEventProducer*>(reinterpret_cast<IBatchUpdateExecutor*>(e)), 0, sink.Event<IEvent>(), 0u);
    CallSlot<void>(e, 9, taskId);
    CallSlot<i32>(e, 20, static_cast<ITaskManager*>(manager));
    CallSlot<void>(e, 19, L"T", Address(&t));
    std::unique_ptr<UpdateCommandList> list = Lists(lists);
    CallSlot<i32>(e, 18, static_cast<const UpdateCommandList*>(list.get()));
    return e;
  }
  static std::unique_ptr<UpdateCommandList> Lists(const std::vector<const wchar_t*>& lists) {
    std::unique_ptr<UpdateCommandList> list(new UpdateCommandList());
    memset(list.get(), 0, sizeof(UpdateCommandList));
    list->Count = static_cast<i32>(lists.size());
    for (size_t i = 0; i < lists.size(); ++i) {
      list->Priority[i] = 4;
      wcscpy(list->DownloadType[i], L"game");
      wcscpy(list->Command[i], lists[i]);
    }
    return list;
  }
  bool AwaitEnd() {
    size_t before = sink.calls.size();
    return PumpUntil([&] { return sink.calls.size() > before; }, kWaitMs);
  }
  bool Logged(const std::wstring& line) const { return host.LogText().find(line) != std::wstring::npos; }

  HostLibrary host;
  IMultiThreadTaskManager* manager = nullptr;
  ScriptedInterpreter t, h;
  RawSink sink{kTaskEvents};
  std::vector<IComponent*> made;
};

TEST_F(BatchSlots, EveryOperationAnswersInItsSlotAndTheEndComesInTheEventsSlots) {
  IComponent* e = host.CreateComponent(942, 0);
  ASSERT_NE(nullptr, e);
  made.push_back(e);
  CallSlot<void>(static_cast<IEventProducer*>(reinterpret_cast<IBatchUpdateExecutor*>(e)), 0, sink.Event<IEvent>(), 0u);
  // Two lists side by side: "T a;" ends at once, "H hold;" once h is released.
  std::unique_ptr<UpdateCommandList> lists = Lists({L"T a;", L"H hold;"});
  ExpectSlots(
      "IBatchUpdateExecutor",
      {
          {8, SLOT_OF(IBatchUpdateExecutor, GetTaskID), [&](unsigned s) { return CallSlot<i32>(e, s) == -1; }},
          {9, SLOT_OF(IBatchUpdateExecutor, SetTaskID),
           [&](unsigned s) {
             CallSlot<void>(e, s, 7);
             return CallSlot<i32>(e, 8) == 7;
           }},
          // A list given before there is a manager is not part of the batch.
          {18, SLOT_OF(IBatchUpdateExecutor, SetCommandList),
           [&](unsigned s) {
             return CallSlot<i32>(e, s, static_cast<const UpdateCommandList*>(nullptr)) == 0 &&
                    CallSlot<i32>(e, s, static_cast<const UpdateCommandList*>(lists.get())) == 0 && CallSlot<i32>(e, 15) == 1;
           }},
          {20, SLOT_OF(IBatchUpdateExecutor, SetTaskManager),
           [&](unsigned s) {
             return CallSlot<i32>(e, s, static_cast<ITaskManager*>(nullptr)) == 0 &&
                    CallSlot<i32>(e, s, static_cast<ITaskManager*>(manager)) == 1;
           }},
          // Shown below: the lists' commands reach these interpreters, not the command interpreter.
          {19, SLOT_OF(IBatchUpdateExecutor, SetValue),
           [&](unsigned s) {
             CallSlot<void>(e, s, L"T", Address(&t));
             CallSlot<void>(e, s, L"H", Address(&h));
             return CallSlot<i32>(e, 18, static_cast<const UpdateCommandList*>(lists.get())) == 1;
           }},
          {15, SLOT_OF(IBatchUpdateExecutor, IsFinished), [&](unsigned s) { return CallSlot<i32>(e, s) == 0; }},
          {13, SLOT_OF(IBatchUpdateExecutor, Suspend),
           [&](unsigned s) { return CallSlot<i32>(e, s) == 0 && t.Calls().empty() && CallSlot<i32>(e, 15) == 0; }},
          {10, SLOT_OF(IBatchUpdateExecutor, Execute),
           [&](unsigned s) {
             return CallSlot<i32>(e, s) == kExecuteStarted &&
                    Logged(L"[Download][CBatchUpdateExecutor::DumpInfo]Submit Command TaskID 【 7 】:") &&
                    PumpUntil([&] { return Made(h, "H|hold|1"); }, kWaitMs);
           }},
          // One list of two finished while the other holds.
          {16, SLOT_OF(IBatchUpdateExecutor, GetProgressRate),
           [&](unsigned s) {
             bool half = PumpUntil([&] { return CallSlot<float>(e, s) == 0.5f; }, kWaitMs);
             bool ok = half && CallSlot<i32>(e, 15) == 0 && sink.calls.empty();
             h.Release();
             return ok && AwaitEnd() && sink.calls == std::vector<std::string>{"1 7"} &&
                    t.Calls() == std::vector<std::string>{"T|a|1", "T|a|2"} && CallSlot<float>(e, s) == 0.0f &&
                    CallSlot<i32>(e, 15) == 1;
           }},
      });

  // The rest each on a batch of its own that holds one list.
  IComponent* resumed = Batch(8, {L"T b;"});
  IComponent* cancelled = Batch(9, {L"T c;"});
  IComponent* stopped = Batch(10, {L"T d;"});
  IComponent* finalized = Batch(11, {L"T e;"});
  ASSERT_TRUE(resumed && cancelled && stopped && finalized);
  sink.calls.clear();
  ExpectSlots(
      "IBatchUpdateExecutor",
      {
          // Starts the held list as Execute does, without its record in the log.
          {14, SLOT_OF(IBatchUpdateExecutor, Resume),
           [&](unsigned s) {
             return CallSlot<i32>(resumed, s) == 1 && AwaitEnd() && sink.calls.back() == "1 8" &&
                    !Logged(L"Submit Command TaskID 【 8 】");
           }},
          // Rolled back before anything ran: the batch fails, its command never runs.
          {11, SLOT_OF(IBatchUpdateExecutor, Cancel),
           [&](unsigned s) {
             return CallSlot<i32>(cancelled, s) == 1 && AwaitEnd() && sink.calls.back() == "2 9 0" &&
                    !Made(t, "T|c|1");
           }},
          {12, SLOT_OF(IBatchUpdateExecutor, Stop),
           [&](unsigned s) {
             return CallSlot<i32>(stopped, 15) == 0 && CallSlot<i32>(stopped, s) == 1 && CallSlot<i32>(stopped, 15) == 1 &&
                    CallSlot<i32>(stopped, 10) == kExecuteDone;
           }},
          {17, SLOT_OF(IBatchUpdateExecutor, Finalize),
           [&](unsigned s) {
             return CallSlot<i32>(finalized, 15) == 0 && CallSlot<i32>(finalized, s) == 1 && CallSlot<i32>(finalized, 15) == 1;
           }},
      });
  PumpFor(50);  // a stopped batch reports nothing
  EXPECT_EQ((std::vector<std::string>{"1 8", "2 9 0"}), sink.calls);
  EXPECT_FALSE(Made(t, "T|d|1") || Made(t, "T|e|1"));
}

}  // namespace
