// Hosts reach every operation by its vtable slot: each operation of the base services is called
// here by its slot number on a component made by DruBase.dll, and must be the one that answers.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Slots.h"
#include "vorel/IBase64Crypt.h"
#include "vorel/IBuffer.h"
#include "vorel/IBufferCache.h"
#include "vorel/IDruCoder.h"
#include "vorel/IEvent.h"
#include "vorel/IFileMapper.h"
#include "vorel/IHandleAlloc.h"
#include "vorel/IIPCChannel.h"
#include "vorel/ILog.h"
#include "vorel/IMD5Hash.h"
#include "vorel/IMemoryAllocator.h"
#include "vorel/ISymmetryCrypt.h"
#include "vorel/IThread.h"
#include "vorel/ITimer.h"
#include "vorel/IVorelComponentFactory.h"
#include "vorel/IWinTimer.h"
#include "vorel/IWindowMessageDispatcher.h"
#include "vorel/Types.h"

using namespace Vorel;

namespace {

// Each test makes its components through the loaded library and has to drop them before it ends,
// because TearDown expects the library to say it can be unloaded. A fatal ASSERT leaves the test
// body early and skips the drops at its end, so one failure can bring the unload failure with it.
class SlotOrderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Load()); }
  void TearDown() override { EXPECT_EQ(1, host.VorelDllCanUnloadNow()); }
  // A failed creation is recorded as a non-fatal failure naming the id, and null is still
  // returned, so callers must test the pointer before calling a slot on it.
  IComponent* Make(u32 id) {
    IComponent* c = host.CreateComponent(id, 0);
    EXPECT_NE(nullptr, c) << id;
    return c;
  }
  // Slot 2 is IComponent::Release taking an i32, so the release goes through the vtable number
  // like the operations under test.
  static void Drop(IComponent* c) { CallSlot<void>(c, 2, 0); }
  HostLibrary host;
};

// Each of the three bases brings its own vtable, and one GetEventVersion overrides it in all of
// them. Where the sink goes through CallSlot, it must first be cast to the interface the operation
// expects, since the raw address of the object would not select the right base.
struct TimerSink : IIntervalEvent, ITimeoutEvent, IWinTimerEvent {
  i32 GetEventVersion() override { return 1; }
  void OnInterval(u32 param) override { intervals.push_back(param); }
  void OnTimeout(u32 param) override { timeouts.push_back(param); }
  // Packs both values into one number so a single comparison checks them: id 3 with param 5 is
  // stored as 3005. This stays unambiguous while param is below 1000.
  void OnWinTimer(u32 id, u32 param) override { winTimers.push_back(id * 1000 + param); }
  std::vector<u32> intervals, timeouts, winTimers;
};

// Records what WaitForStop answered, called by its slot from the worker.
struct Runnable : IThreadEvent {
  i32 GetEventVersion() override { return 1; }
  void OnThreadEntry() override { entered = 1; }
  i32 Run() override {
    // A nonzero answer from slot 11 counts in noStop and a zero answer in stopSeen. The Start
    // check waits for noStop, so it proves both that the worker ran and that slot 11 answered
    // nonzero before any stop was asked for.
    InterlockedIncrement(CallSlot<i32>(thread, 11, 20u) ? &noStop : &stopSeen);
    return 1;
  }
  void OnThreadExit() override { exited = 1; }
  const void* thread = nullptr;
  // Written on the worker while the test thread polls them, hence volatile; LONG is the type
  // InterlockedIncrement works on.
  volatile LONG entered = 0, exited = 0, noStop = 0, stopSeen = 0;
};

// Answers one private message with 77 and returns 0 for the others, so a 77 coming back from
// SendMessageW can only mean that the window's messages reach this handler.
struct Handler : IWindowMessageDispatcherEvent {
  i32 GetEventVersion() override { return 1; }
  i32 OnWindowMessage(HWND, u32 message, WPARAM, LPARAM, LRESULT* result) override {
    if (message != WM_APP + 7) return 0;
    *result = 77;
    return 1;
  }
};

struct ChannelSink : IIPCChannelEvent {
  i32 GetEventVersion() override { return 1; }
  // Copies exactly size bytes, since the data need not end in a zero, and replaces what an earlier
  // delivery left.
  void OnReceiveData(const void* data, u32 size) override { got.assign(static_cast<const char*>(data), size); }
  std::string got;
};

// Turns the buffer into a string object so that == compares characters and not addresses.
std::wstring Text(const wchar_t* s) { return s; }

}  // namespace

// Interfaces the library calls on outside objects and on hosts' sinks: checked on the headers.
TEST(SlotOrder, OutsideAndEventInterfacesDeclareTheirSlots) {
  // Each row gives a name, the slot the compiler assigned to the declared method and the number it
  // must have. Interfaces derived from IComponent start their own operations at 8, after the eight
  // common slots, while the event interfaces start theirs at 1, after GetEventVersion. Inserting
  // or reordering a virtual method in a header shifts the numbers here. Release is overloaded, so
  // the cast picks the one taking an i32.
  ExpectSlotOf({
      {"IComponent::GetComponentID", SlotOf(&IComponent::GetComponentID), 0},
      {"IComponent::GetImplFlag", SlotOf(&IComponent::GetImplFlag), 1},
      {"IComponent::Release", SlotOf(static_cast<void (IComponent::*)(i32)>(&IComponent::Release)), 2},
      {"IComponent::IsAutoRelease", SlotOf(&IComponent::IsAutoRelease), 3},
      {"IComponent::SetAutoRelease", SlotOf(&IComponent::SetAutoRelease), 4},
      {"IComponent::Reserved3", SlotOf(&IComponent::Reserved3), 7},
      {"IVorelComponentFactory::CreateComponent", SlotOf(&IVorelComponentFactory::CreateComponent), 8},
      {"IVorelComponentFactory::OnLibraryIdle", SlotOf(&IVorelComponentFactory::OnLibraryIdle), 13},
      {"IVorelComponentFactory::RegisterSingleton", SlotOf(&IVorelComponentFactory::RegisterSingleton), 16},
      {"IVorelComponentFactory::ReleaseComponent", SlotOf(&IVorelComponentFactory::ReleaseComponent), 17},
      {"IMemoryAllocator::Alloc", SlotOf(&IMemoryAllocator::Alloc), 8},
      {"IMemoryAllocator::Free", SlotOf(&IMemoryAllocator::Free), 9},
      {"ILog::Write", SlotOf(&ILog::Write), 8},
      {"IEvent::GetEventVersion", SlotOf(&IEvent::GetEventVersion), 0},
      {"IEventProducer::AddEventSink", SlotOf(&IEventProducer::AddEventSink), 0},
      {"IEventProducer::RemoveEventSink", SlotOf(&IEventProducer::RemoveEventSink), 1},
      {"IIntervalEvent::OnInterval", SlotOf(&IIntervalEvent::OnInterval), 1},
      {"ITimeoutEvent::OnTimeout", SlotOf(&ITimeoutEvent::OnTimeout), 1},
      {"IWinTimerEvent::OnWinTimer", SlotOf(&IWinTimerEvent::OnWinTimer), 1},
      {"IThreadEvent::OnThreadEntry", SlotOf(&IThreadEvent::OnThreadEntry), 1},
      {"IThreadEvent::Run", SlotOf(&IThreadEvent::Run), 2},
      {"IThreadEvent::OnThreadExit", SlotOf(&IThreadEvent::OnThreadExit), 3},
      {"IWindowMessageDispatcherEvent::OnWindowMessage", SlotOf(&IWindowMessageDispatcherEvent::OnWindowMessage), 1},
      {"IIPCChannelEvent::OnReceiveData", SlotOf(&IIPCChannelEvent::OnReceiveData), 1},
      {"IHandleAlloc::AllocHandle", SlotOf(&IHandleAlloc::AllocHandle), 2},
      {"IHandleAlloc::FreeHandle", SlotOf(&IHandleAlloc::FreeHandle), 3},
      {"IFileMapper::MapFile", SlotOf(&IFileMapper::MapFile), 0},
  });
}

// The eight common operations and the registry-path operation after each interface's own.
TEST_F(SlotOrderTest, EveryComponentHasTheCommonSlots) {
  // The second number is tied to how many operations an interface has. For the interfaces also
  // exercised below, it is two past their last tested slot: component 770 is tested up to 12 and
  // has 14 here, component 256 up to 14 and has 16. Adding an operation to an interface therefore
  // means changing its number here too.
  struct {
    u32 id;
    unsigned registryPathSlot;
  } components[] = {{770, 14}, {7, 12},   {65, 11},   {64, 12},  {33, 11},       {50, 11},  {51, 11},
                    {795, 13}, {132, 17}, {1068, 11}, {256, 16}, {178, 29},      {113, 27}, {183, 22},
                    {179, 11}, {67, 12},  {355, 12},  {1, 68},   {0x2000011, 22}};
  for (auto& k : components) {
    IComponent* c = Make(k.id);
    // Make has already recorded the failure; going on lets the remaining ids still be checked.
    if (c == nullptr) continue;
    // The auto-release pair is checked crosswise: slot 4 sets the flag to 1 and the declared
    // getter reads it, then the declared setter puts it to 0 and slot 3 reads it. Swapped slots
    // could not pass both, and the flag is back at 0 before the drop.
    ExpectSlots(std::to_string(k.id).c_str(),
                {{0, SLOT_OF(IComponent, GetComponentID), [&](unsigned s) { return CallSlot<u32>(c, s) == k.id; }},
                 {1, SLOT_OF(IComponent, GetImplFlag), [&](unsigned s) { return CallSlot<u32>(c, s) == 1; }},
                 {4, SLOT_OF(IComponent, SetAutoRelease),
                  [&](unsigned s) { return (CallSlot<void>(c, s, 1), c->IsAutoRelease() == 1); }},
                 {3, SLOT_OF(IComponent, IsAutoRelease),
                  [&](unsigned s) { return (c->SetAutoRelease(0), CallSlot<i32>(c, s) == 0); }},
                 {k.registryPathSlot, SLOT_UNDECLARED(k.registryPathSlot, "GetRegistryPath"), [&](unsigned s) {
                    // The buffer starts as a dash, so a slot that writes nothing fails the
                    // comparison. The path has 9 characters and needs 10 with its terminator,
                    // which fits in the 16 passed.
                    wchar_t out[16] = L"-";
                    CallSlot<void>(c, s, L"cfg\\a.ini", out, 16u);
                    return Text(out) == L"cfg\\a.ini";
                  }}});
    Drop(c);
  }
}

TEST_F(SlotOrderTest, CodersAnswerInTheirSlots) {
  IComponent* coder = Make(770);
  IComponent* base64 = Make(7);
  IComponent* md5 = Make(65);
  IComponent* cipher = Make(64);
  // The calls below go straight through the vtable pointer, so a null component has to stop the
  // test here.
  ASSERT_TRUE(coder && base64 && md5 && cipher);
  const u8 bytes[] = {0x12, 0xAB};
  // Two bytes encode to four letters, and the fifth element holds a marker. Encode is told that it
  // has room for five, so a marker still in place shows that it writes no terminator.
  wchar_t letters[5] = {0, 0, 0, 0, L'#'};
  const u8 key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Filled by the Encrypt row and read by the Decrypt row, so those two rows must keep their
  // order.
  u8 sealed[32] = {};
  i32 sealedLength = 0;
  // The rows run in order and build on each other. SetMode is expected to answer 0 and then 1, the
  // mode in force before each call, and leaves mode 0 for Encode, whose last letter must be upper
  // case. Three bytes need 6 letters, even with a null data pointer, and the five letters of ABCDE
  // give 2 bytes, the odd one being left out.
  ExpectSlots("IDruCoder",
              {
                  {8, SLOT_OF(IDruCoder, SetMode),
                   [&](unsigned s) { return CallSlot<i32>(coder, s, 1u) == 0 && CallSlot<i32>(coder, s, 0u) == 1; }},
                  {9, SLOT_OF(IDruCoder, GetEncodedLength),
                   [&](unsigned s) { return CallSlot<u32>(coder, s, (const void*)nullptr, 3u) == 6; }},
                  {10, SLOT_OF(IDruCoder, Encode),
                   [&](unsigned s) {
                     return CallSlot<i32>(coder, s, (const void*)bytes, 2u, letters, 5u) == 1 && iswupper(letters[3]) &&
                            letters[4] == L'#';
                   }},
                  {11, SLOT_OF(IDruCoder, GetDecodedLength),
                   [&](unsigned s) { return CallSlot<u32>(coder, s, L"ABCDE") == 2; }},
                  {12, SLOT_OF(IDruCoder, Decode),
                   [&](unsigned s) {
                     // Decode gets no letter count, so the marker is replaced by a terminator
                     // before the letters from the Encode row are read back.
                     letters[4] = 0;
                     u8 back[2] = {};
                     return CallSlot<i32>(coder, s, (const wchar_t*)letters, (void*)back, 2u) == 1 &&
                            !memcmp(back, bytes, 2);
                   }},
              });
  ExpectSlots("IBase64Crypt",
              {
                  {8, SLOT_OF(IBase64Crypt, Encode),
                   [&](unsigned s) {
                     // Three bytes make four letters, so five elements are just enough with the
                     // terminator.
                     wchar_t out[5] = {};
                     return CallSlot<i32>(base64, s, (const void*)"abc", 3u, out, 5) == 1 && Text(out) == L"YWJj";
                   }},
                  {9, SLOT_OF(IBase64Crypt, Decode),
                   [&](unsigned s) {
                     // Decode is given room for 3 bytes of the 4; the last one stays zero and ends
                     // the string for the comparison.
                     char out[4] = {};
                     return CallSlot<i32>(base64, s, L"YWJj", (void*)out, 3) == 1 && std::string(out) == "abc";
                   }},
                  {10, SLOT_OF(IBase64Crypt, DecodeToString),
                   [&](unsigned s) {
                     wchar_t out[8] = {};
                     return CallSlot<i32>(base64, s, L"YWJj", out, 8) == 1 && Text(out) == L"abc";
                   }},
              });
  ExpectSlots("IMD5Hash", {
                              {8, SLOT_OF(IMD5Hash, HashBuffer),
                               [&](unsigned s) {
                                 u8 digest[16] = {};
                                 CallSlot<void>(md5, s, digest, (const u8*)"abc", 3u);
                                 // The MD5 digest of abc starts with 0x90 and ends with 0x72, so
                                 // both ends of the 16 bytes are checked.
                                 return digest[0] == 0x90 && digest[15] == 0x72;
                               }},
                              {9, SLOT_OF(IMD5Hash, HashFile),
                               [&](unsigned s) {
                                 // The first byte starts as 1, so finding 0 after the failed open
                                 // shows that the digest was cleared and not just left alone. The
                                 // nonzero result reports the failure.
                                 u8 digest[16] = {1};
                                 return CallSlot<u32>(md5, s, digest, L"C:\\no-such-folder\\f.bin") != 0 &&
                                        digest[0] == 0;
                               }},
                          });
  ExpectSlots("ISymmetryCrypt", {
                                    {8, SLOT_OF(ISymmetryCrypt, GetEncryptedLength),
                                     [&](unsigned s) { return CallSlot<i32>(cipher, s, 7) == 24; }},
                                    {9, SLOT_OF(ISymmetryCrypt, Encrypt),
                                     [&](unsigned s) {
                                       CallSlot<void>(cipher, s, (const u8*)"hello", 5, key, sealed, &sealedLength);
                                       // Five plain bytes take 16 enciphered ones, while 7 already
                                       // take 24 in the row before.
                                       return sealedLength == 16;
                                     }},
                                    {10, SLOT_OF(ISymmetryCrypt, Decrypt),
                                     [&](unsigned s) {
                                       u8 plain[32] = {};
                                       // The length goes in as the capacity, 32, and comes back as
                                       // the number of plain bytes, 5.
                                       i32 length = sizeof plain;
                                       return CallSlot<i32>(cipher, s, (const u8*)sealed, sealedLength, key, plain,
                                                            &length) == 1 &&
                                              length == 5 && !memcmp(plain, "hello", 5);
                                     }},
                                });
  for (IComponent* c : {coder, base64, md5, cipher}) Drop(c);
}

TEST_F(SlotOrderTest, BufferAndItsCacheAnswerInTheirSlots) {
  IComponent* buffer = Make(256);
  ASSERT_NE(nullptr, buffer);
  // Later rows rely on the state left by earlier ones: Init gives at least 100 bytes, and
  // SetLength accepts 60 but refuses -1. The length is set again through slot 13 before it is
  // read, so the refused call does not matter to that row. Reserve with 150 must bring the
  // capacity to at least 300, which is what allows the GetData row to read byte 299 and expect
  // zero.
  ExpectSlots("IBuffer",
              {
                  {8, SLOT_OF(IBuffer, Init), [&](unsigned s) { return CallSlot<i32>(buffer, s, 0, 100) == 1; }},
                  {11, SLOT_OF(IBuffer, GetCapacity), [&](unsigned s) { return CallSlot<i32>(buffer, s) >= 100; }},
                  {13, SLOT_OF(IBuffer, SetLength),
                   [&](unsigned s) { return CallSlot<i32>(buffer, s, 60) == 1 && CallSlot<i32>(buffer, s, -1) == 0; }},
                  {12, SLOT_OF(IBuffer, GetLength),
                   [&](unsigned s) { return (CallSlot<i32>(buffer, 13, 60), CallSlot<i32>(buffer, s) == 60); }},
                  {10, SLOT_OF(IBuffer, Reserve),
                   [&](unsigned s) { return CallSlot<i32>(buffer, s, 150) == 1 && CallSlot<i32>(buffer, 11) >= 300; }},
                  {14, SLOT_OF(IBuffer, GetData), [&](unsigned s) { return CallSlot<u8*>(buffer, s)[299] == 0; }},
              });

  // These two are plain objects and not components: they have no common slots, their numbering
  // starts at 0, and Drop does not fit them.
  IHandleAlloc* handles = CreateHandleAlloc();
  IFileMapper* mapper = CreateFileMapper();
  ASSERT_TRUE(handles && mapper);
  // Handles count up from 0, so the first two calls give 0 and 1. After 1 is freed the next
  // allocation gives 1 again, and after Reset the count starts at 0.
  ExpectSlots("IHandleAlloc",
              {
                  {2, SLOT_OF(IHandleAlloc, AllocHandle),
                   [&](unsigned s) { return CallSlot<u32>(handles, s) == 0 && CallSlot<u32>(handles, s) == 1; }},
                  {3, SLOT_OF(IHandleAlloc, FreeHandle),
                   [&](unsigned s) { return (CallSlot<void>(handles, s, 1u), handles->AllocHandle() == 1); }},
                  {0, SLOT_OF(IHandleAlloc, Reset),
                   [&](unsigned s) { return (CallSlot<void>(handles, s), handles->AllocHandle() == 0); }},
              });
  ExpectSlots("IFileMapper",
              {
                  {0, SLOT_OF(IFileMapper, MapFile),
                   [&](unsigned s) {
                     // A path maps to a pair of numbers: the first comes back as the result of
                     // GetMap and the second through the pointer, which may be null, as the next
                     // row shows.
                     u32 value = 0;
                     return CallSlot<i32>(mapper, s, L"a\\b.txt", 7u, 9u) == 1 &&
                            mapper->GetMap(L"a\\b.txt", &value) == 7 && value == 9;
                   }},
                  {1, SLOT_OF(IFileMapper, GetMap),
                   [&](unsigned s) { return CallSlot<u32>(mapper, s, L"a\\b.txt", (u32*)nullptr) == 7; }},
              });

  // The rows above left a handle taken. Starting again from 0 makes the numbers below predictable:
  // the cache must report id 0, and the first buffer added must get key 1.
  handles->Reset();
  IBufferCache* cache = CreateBufferCache(handles, mapper, 100, 0);
  ASSERT_NE(nullptr, cache);
  // Set by the Add row and used by the rows after it; the start value is one no check expects.
  u32 key = 0xFFFFFFFFu;
  // The reference count runs through the rows: it is expected to be 2 after IncRefCount, so it was
  // 1 after Add, and the two DecRefCount calls take it to 1 and then 0. Only then does
  // SetCacheSize shrink the cache. Release ends the cache and has to stay the last row.
  ExpectSlots(
      "IBufferCache",
      {
          {8, SLOT_OF(IBufferCache, GetId), [&](unsigned s) { return CallSlot<u32>(cache, s) == 0; }},
          {4, SLOT_OF(IBufferCache, Add),
           [&](unsigned s) {
             // Adding redirects the path in the mapper from the pair 7 and 9 to the pair 0 and 1,
             // the cache's id and the new key. The old pair is passed in so that it can be put
             // back later. The test does not drop the buffer after handing it over here, so the
             // unload check in TearDown relies on the cache to release it.
             key = CallSlot<u32>(cache, s, L"a\\b.txt", 7u, 9u, static_cast<IBuffer*>(buffer));
             u32 value = 0;
             return key == 1 && mapper->GetMap(L"a\\b.txt", &value) == 0 && value == 1;
           }},
          {5, SLOT_OF(IBufferCache, GetBuffer),
           [&](unsigned s) { return CallSlot<IBuffer*>(cache, s, key) == buffer; }},
          {6, SLOT_OF(IBufferCache, IncRefCount), [&](unsigned s) { return CallSlot<i32>(cache, s, key) == 2; }},
          {7, SLOT_OF(IBufferCache, DecRefCount),
           [&](unsigned s) { return CallSlot<i32>(cache, s, key) == 1 && cache->DecRefCount(key) == 0; }},
          {3, SLOT_OF(IBufferCache, SetCacheSize),
           [&](unsigned s) {
             u32 value = 0;
             // With the count at 0 and the size cut to 10, the entry leaves the cache, which shows
             // in the mapper: the path leads to 7 and 9 again.
             return CallSlot<i32>(cache, s, 10) == 1 && mapper->GetMap(L"a\\b.txt", &value) == 7 && value == 9;
           }},
          {2, SLOT_OF(IBufferCache, Clear), [&](unsigned s) { return CallSlot<i32>(cache, s) == 1; }},
          {1, SLOT_OF(IBufferCache, Release), [&](unsigned s) { return (CallSlot<void>(cache, s), true); }},
      });
  // The cache was created on these two objects, so they go after it. Their release slots differ, 3
  // here and 1 for the handles, because neither follows the component layout.
  CallSlot<void>(mapper, 3);   // Release
  CallSlot<void>(handles, 1);  // Release
}

TEST_F(SlotOrderTest, TimersAndTheThreadAnswerInTheirSlots) {
  IComponent* interval = Make(50);
  IComponent* timeout = Make(51);
  IComponent* winTimer = Make(795);
  IComponent* thread = Make(132);
  ASSERT_TRUE(interval && timeout && winTimer && thread);
  // Declared before the timers are set and alive until they are dropped, since they call back into
  // it while messages are pumped.
  TimerSink sink;
  ExpectSlots("IInterval", {
                               {8, SLOT_OF(IInterval, SetInterval),
                                [&](unsigned s) {
                                  // Success is 0 here, unlike the window timer below, which
                                  // answers a nonzero id. Waiting for two calls shows that the
                                  // interval repeats, and the 7 shows that the parameter is passed
                                  // through.
                                  return CallSlot<i32>(interval, s, 10u, static_cast<IIntervalEvent*>(&sink), 7u, 0u,
                                                       (IComponent*)nullptr) == 0 &&
                                         PumpUntil([&] { return sink.intervals.size() >= 2; }, 3000) &&
                                         sink.intervals[0] == 7;
                                }},
                               {9, SLOT_OF(IInterval, ClearInterval),
                                [&](unsigned s) {
                                  CallSlot<void>(interval, s);
                                  // The count is taken after the clear. Pumping for 80, eight
                                  // times the interval of 10, must then add nothing.
                                  size_t seen = sink.intervals.size();
                                  PumpFor(80);
                                  return sink.intervals.size() == seen;
                                }},
                           });
  ExpectSlots("ITimeout", {
                              {8, SLOT_OF(ITimeout, SetTimeout),
                               [&](unsigned s) {
                                 return CallSlot<i32>(timeout, s, 10u, static_cast<ITimeoutEvent*>(&sink), 9u,
                                                      (IComponent*)nullptr) == 0 &&
                                        PumpUntil([&] { return !sink.timeouts.empty(); }, 3000) &&
                                        sink.timeouts[0] == 9;
                               }},
                              {9, SLOT_OF(ITimeout, ClearTimeout),
                               [&](unsigned s) {
                                 // Sets a second timeout and clears it before messages are pumped
                                 // again. The count staying at 1 proves that it was cancelled and
                                 // also that the first timeout fired only once.
                                 static_cast<ITimeout*>(timeout)->SetTimeout(10, &sink, 8, nullptr);
                                 CallSlot<void>(timeout, s);
                                 PumpFor(80);
                                 return sink.timeouts.size() == 1;
                               }},
                          });
  // Set by the SetWinTimer row, which therefore comes first although its slot is 9, and needed by
  // the reset and kill rows.
  u32 id = 0;
  ExpectSlots("IWinTimer",
              {
                  {9, SLOT_OF(IWinTimer, SetWinTimer),
                   [&](unsigned s) {
                     id = CallSlot<u32>(winTimer, s, 10u, 5u, static_cast<IWinTimerEvent*>(&sink));
                     return id != 0 && PumpUntil([&] { return !sink.winTimers.empty(); }, 3000) &&
                            sink.winTimers[0] == id * 1000 + 5;
                   }},
                  {8, SLOT_OF(IWinTimer, ResetWinTimer),
                   [&](unsigned s) {
                     // A live id is accepted and one that was never given out is refused, so the
                     // id is really looked up.
                     return CallSlot<i32>(winTimer, s, id, 20u) == 1 && CallSlot<i32>(winTimer, s, id + 100, 20u) == 0;
                   }},
                  {10, SLOT_OF(IWinTimer, KillWinTimer),
                   [&](unsigned s) {
                     return CallSlot<i32>(winTimer, s, id + 100) == 0 && CallSlot<i32>(winTimer, s, id) != 0;
                   }},
                  {11, SLOT_OF(IWinTimer, KillAllWinTimers),
                   [&](unsigned s) {
                     // A period of 1000 keeps this timer from firing during the check. Killing it
                     // by id afterwards must answer 0, because slot 11 has already removed it.
                     u32 second = static_cast<IWinTimer*>(winTimer)->SetWinTimer(1000, 1, &sink);
                     CallSlot<void>(winTimer, s);
                     return second != 0 && static_cast<IWinTimer*>(winTimer)->KillWinTimer(second) == 0;
                   }},
              });
  // Must outlive the worker, which calls into it until the Stop row has seen the thread exit.
  Runnable runnable;
  runnable.thread = thread;
  // The order follows the life of a thread. Before Start there is none, so the id, SetPriority,
  // Resume and the first Stop all answer 0. Suspend is undone by Resume within its own row, since
  // a suspended worker could not run on to its exit when the last Stop waits for it.
  ExpectSlots(
      "IThreadObject",
      {
          {8, SLOT_OF(IThreadObject, GetThreadId), [&](unsigned s) { return CallSlot<u32>(thread, s) == 0; }},
          {15, SLOT_OF(IThreadObject, SetPriority), [&](unsigned s) { return CallSlot<i32>(thread, s, 0) == 0; }},
          {9, SLOT_OF(IThreadObject, Resume), [&](unsigned s) { return CallSlot<i32>(thread, s) == 0; }},
          {12, SLOT_OF(IThreadObject, Stop), [&](unsigned s) { return CallSlot<i32>(thread, s, 0u) == 0; }},
          {13, SLOT_OF(IThreadObject, Start),
           [&](unsigned s) {
             return CallSlot<i32>(thread, s, static_cast<IThreadEvent*>(&runnable), 0) == 1 &&
                    PumpUntil([&] { return runnable.noStop != 0; }, 3000) && CallSlot<u32>(thread, 8) != 0;
           }},
          {14, SLOT_OF(IThreadObject, GetPriority),
           [&](unsigned s) {
             // The comma expression first raises the priority through slot 15 and then reads it
             // through slot 14, so both slots have to work on the same live thread.
             return CallSlot<i32>(thread, s) == THREAD_PRIORITY_NORMAL &&
                    (CallSlot<i32>(thread, 15, THREAD_PRIORITY_ABOVE_NORMAL), CallSlot<i32>(thread, s)) ==
                        THREAD_PRIORITY_ABOVE_NORMAL;
           }},
          {10, SLOT_OF(IThreadObject, Suspend),
           [&](unsigned s) { return CallSlot<i32>(thread, s) == 1 && CallSlot<i32>(thread, 9) == 1; }},
          {12, SLOT_OF(IThreadObject, Stop),
           [&](unsigned s) {
             // Stop answers 1 only if the worker ended within the wait, and by then both
             // OnThreadEntry and OnThreadExit must have run.
             return CallSlot<i32>(thread, s, 3000u) == 1 && runnable.exited != 0 && runnable.entered != 0;
           }},
      });
  for (IComponent* c : {interval, timeout, winTimer, thread}) Drop(c);
}

TEST_F(SlotOrderTest, DispatcherAndChannelAnswerInTheirSlots) {
  IComponent* dispatcher = Make(33);
  // Two components of the same id serve as the two ends of one channel.
  IComponent* a = Make(1068);
  IComponent* b = Make(1068);
  ASSERT_TRUE(dispatcher && a && b);
  Handler handler;
  ExpectSlots("IWindowMessageDispatcher",
              {
                  {8, SLOT_OF(IWindowMessageDispatcher, CreateDispatchWindow),
                   [&](unsigned s) {
                     HWND window = nullptr;
                     // SendMessageW returns only when the message has been handled, so the 77 from
                     // the handler can be checked at once without pumping.
                     return CallSlot<i32>(dispatcher, s, &window,
                                          static_cast<IWindowMessageDispatcherEvent*>(&handler)) == 1 &&
                            SendMessageW(window, WM_APP + 7, 0, 0) == 77;
                   }},
                  {9, SLOT_OF(IWindowMessageDispatcher, CreateDispatchWindowEx),
                   [&](unsigned s) {
                     HWND window = nullptr;
                     const i32 rect[4] = {0, 0, 30, 20};
                     RECT got = {};
                     // A bare popup has no frame, so the window's outer width can be compared
                     // directly with the 30 asked for. The second call shows that a null handler
                     // is refused with 0.
                     bool made = CallSlot<i32>(dispatcher, s, (u32)WS_POPUP, 0u, (HWND) nullptr, rect, &window,
                                               static_cast<IWindowMessageDispatcherEvent*>(&handler)) == 1;
                     return made && GetWindowRect(window, &got) && got.right - got.left == 30 &&
                            CallSlot<i32>(dispatcher, s, 0u, 0u, (HWND) nullptr, rect, &window,
                                          (IWindowMessageDispatcherEvent*)nullptr) == 0;
                   }},
              });
  // The names are crossed: what one end calls its own is the peer of the other. Both pairs must
  // change together or the ends will not meet.
  IPCChannelNames namesA = {}, namesB = {};
  wcscpy(namesA.ownName, L"slot-order-a");
  wcscpy(namesA.peerName, L"slot-order-b");
  wcscpy(namesB.ownName, L"slot-order-b");
  wcscpy(namesB.peerName, L"slot-order-a");
  ChannelSink sink;
  // The event producer is a second base of the channel with its own vtable starting at slot 0.
  // Calling slot 0 on the component pointer itself would reach GetComponentID, so the pointer is
  // moved to that base first.
  IEventProducer* producerB = static_cast<IEventProducer*>(static_cast<IIPCChannel*>(b));
  // Both ends are opened before anything is sent, and the sink is attached before Send and removed
  // after it, so the rows cannot be reordered by slot number.
  ExpectSlots("IIPCChannel", {
                                 {8, SLOT_OF(IIPCChannel, Open),
                                  [&](unsigned s) {
                                    return CallSlot<i32>(a, s, (const IPCChannelNames*)&namesA) == 1 &&
                                           CallSlot<i32>(b, s, (const IPCChannelNames*)&namesB) == 1;
                                  }},
                                 {0, SLOT_OF(IEventProducer, AddEventSink),
                                  [&](unsigned s) {
                                    // There is no result to check here; the Send row proves the
                                    // slot by the data arriving in this sink.
                                    CallSlot<void>(producerB, s, static_cast<IEvent*>(&sink), 5u);
                                    return true;
                                  }},
                                 {9, SLOT_OF(IIPCChannel, Send),
                                  [&](unsigned s) {
                                    CallSlot<void>(a, s, (const void*)"12345", 5u, 1u);
                                    // Checked straight after the call with no pumping, so the data
                                    // must have reached the other end's sink by the time Send
                                    // returns.
                                    return sink.got == "12345";
                                  }},
                                 {1, SLOT_OF(IEventProducer, RemoveEventSink),
                                  [&](unsigned s) {
                                    // The first removal finds the sink and the second finds
                                    // nothing, which also shows that it had been attached once.
                                    return CallSlot<i32>(producerB, s, static_cast<IEvent*>(&sink)) == 1 &&
                                           CallSlot<i32>(producerB, s, static_cast<IEvent*>(&sink)) == 0;
                                  }},
                             });
  for (IComponent* c : {dispatcher, a, b}) Drop(c);
}
