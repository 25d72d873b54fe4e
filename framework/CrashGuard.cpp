#include "framework/CrashGuard.h"

namespace Vorel {
namespace {

// The recovery point of one guarded call on its thread; guards nest through previous.
struct GuardFrame {
  void* jump[5];  // __builtin_setjmp buffer
  void* sehHead;  // the thread's exception-registration chain when the guard was entered
  u32 faultCode;
  GuardFrame* previous;
};

DWORD GuardSlot() {
  static DWORD slot = TlsAlloc();
  return slot;
}

bool IsProcessorFault(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
      return true;
    default:
      return false;
  }
}

void* ReadSehHead() {
  void* head = nullptr;
#if defined(__i386__)
  __asm__ volatile("movl %%fs:0, %0" : "=r"(head));
#endif
  return head;
}

void WriteSehHead(void* head) {
#if defined(__i386__)
  __asm__ volatile("movl %0, %%fs:0" : : "r"(head) : "memory");
#else
  (void)head;
#endif
}

// Entered in place of the faulting instruction, once the system has restored the thread: from
// here the jump back to the guard is an ordinary one.
__attribute__((noinline, noreturn)) void ResumeAtGuard() {
  GuardFrame* frame = static_cast<GuardFrame*>(TlsGetValue(GuardSlot()));
  __builtin_longjmp(frame->jump, 1);
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
  GuardFrame* frame = static_cast<GuardFrame*>(TlsGetValue(GuardSlot()));
  if (frame == nullptr || info == nullptr || !IsProcessorFault(info->ExceptionRecord->ExceptionCode)) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  frame->faultCode = info->ExceptionRecord->ExceptionCode;
#if defined(__i386__)
  info->ContextRecord->Eip = reinterpret_cast<DWORD>(&ResumeAtGuard);
#elif defined(__x86_64__)
  info->ContextRecord->Rip = reinterpret_cast<DWORD64>(&ResumeAtGuard);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

// Kept apart from CallGuarded so that the jump target's frame holds nothing the call changes.
__attribute__((noinline)) i32 RunWithRecovery(GuardFrame* frame, void (*call)(void*), void* context) {
  if (__builtin_setjmp(frame->jump) != 0) return 0;
  try {
    call(context);
  } catch (...) {
    frame->faultCode = kFaultCppException;
    return 0;
  }
  return 1;
}

}  // namespace

i32 CallGuarded(void (*call)(void* context), void* context, u32* faultCode) {
  if (faultCode != nullptr) *faultCode = 0;
  if (call == nullptr) return 0;
  DWORD slot = GuardSlot();
  if (slot == TLS_OUT_OF_INDEXES) {
    call(context);
    return 1;
  }
  GuardFrame frame = {};
  frame.sehHead = ReadSehHead();
  frame.previous = static_cast<GuardFrame*>(TlsGetValue(slot));
  TlsSetValue(slot, &frame);
  // Registered for the call only, so that an unloaded library never leaves a handler behind.
  void* handler = AddVectoredExceptionHandler(1, &GuardHandler);
  i32 returned = RunWithRecovery(&frame, call, context);
  if (!returned) WriteSehHead(frame.sehHead);
  if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
  TlsSetValue(slot, frame.previous);
  if (faultCode != nullptr) *faultCode = frame.faultCode;
  return returned;
}

}  // namespace Vorel
