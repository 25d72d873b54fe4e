// The guard around calls into outside code: a real processor fault inside the call comes back
// as a result, the thread goes on with a sound exception chain, and guards nest.
#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>

#include "framework/CrashGuard.h"

using namespace Vorel;

namespace {

enum : UINT_PTR { kUnmappedAddress = 8 };

void Fault(void*) { *reinterpret_cast<volatile int*>(kUnmappedAddress) = 1; }
void Divide(void* context) {
  volatile int zero = *static_cast<int*>(context);
  volatile int n = 7 / zero;
  (void)n;
}
void Throw(void*) { throw std::runtime_error("outside"); }
void Count(void* context) { ++*static_cast<int*>(context); }

// An inner guarded fault, then work in the outer call after it.
void Nested(void* context) {
  int* state = static_cast<int*>(context);
  u32 code = 0;
  state[0] = CallGuarded(&Fault, nullptr, &code);
  state[1] = static_cast<int>(code);
  ++state[2];
}

DWORD WINAPI FaultOnThread(void* context) {
  u32 code = 0;
  *static_cast<i32*>(context) = CallGuarded(&Fault, nullptr, &code) == 0 && code == EXCEPTION_ACCESS_VIOLATION;
  return 0;
}

}  // namespace

TEST(CrashGuard, CallsAndFaultsComeBackAsResults) {
  int zero = 0, counter = 0;
  struct Row {
    const char* name;
    void (*call)(void*);
    void* context;
    i32 result;
    u32 code;
  } rows[] = {
      {"a call that returns", &Count, &counter, 1, 0},
      {"an access violation", &Fault, nullptr, 0, EXCEPTION_ACCESS_VIOLATION},
      {"a division by zero", &Divide, &zero, 0, EXCEPTION_INT_DIVIDE_BY_ZERO},
      {"a C++ exception", &Throw, nullptr, 0, kFaultCppException},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      u32 code = 12345;
      EXPECT_EQ(row.result, CallGuarded(row.call, row.context, &code));
      EXPECT_EQ(row.code, code);
    }
  }
  EXPECT_EQ(2, counter);
  // The thread's own exception chain still works: the system's probe handles its fault itself.
  EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<const void*>(kUnmappedAddress), 4));
  EXPECT_THROW(throw std::runtime_error("after"), std::runtime_error);
}

TEST(CrashGuard, GuardsNestAndBelongToTheirThread) {
  int state[3] = {-1, -1, 0};
  u32 code = 12345;
  EXPECT_EQ(1, CallGuarded(&Nested, state, &code));
  EXPECT_EQ(0u, code);
  EXPECT_EQ(0, state[0]);
  EXPECT_EQ(static_cast<int>(EXCEPTION_ACCESS_VIOLATION), state[1]);
  EXPECT_EQ(1, state[2]) << "the outer call went on after the inner fault";

  i32 ok[4] = {0, 0, 0, 0};
  HANDLE threads[4];
  for (int i = 0; i < 4; ++i) threads[i] = CreateThread(nullptr, 0, &FaultOnThread, &ok[i], 0, nullptr);
  WaitForMultipleObjects(4, threads, TRUE, 30000);
  for (int i = 0; i < 4; ++i) {
    CloseHandle(threads[i]);
    EXPECT_EQ(1, ok[i]) << "thread " << i;
  }
}
