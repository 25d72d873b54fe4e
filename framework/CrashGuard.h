#pragma once
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// The fault code CallGuarded reports for a C++ exception that left the call.
enum : u32 { kFaultCppException = 0xE0000001 };

// Runs call(context) so that a processor fault inside it (an access violation, an illegal
// instruction, a division by zero...) returns here instead of ending the process: MinGW's
// catch (...) never sees such faults. 1 when the call returned, 0 after a fault, whose code goes
// to *faultCode when that is not null. Only this thread's faults inside the call are taken; the
// call's C++ exceptions are caught as well. What the faulting code held (locks, memory) stays
// held: use it for calls into outside code at their end of life.
i32 CallGuarded(void (*call)(void* context), void* context, u32* faultCode);

}  // namespace Vorel
