#pragma once
#include <stdarg.h>

#include "vorel/Types.h"

namespace Vorel {

enum : i32 { kLogInfo = 800, kLogError = 300, kLogLevel500 = 500 };

// "[P%d][T%d]" + text + "\n", at most 1023 characters, to the outside log sink.
i32 LogV(u32 channel, i32 level, const wchar_t* format, va_list args);
// Tests only: the wait between tries for a sink while none can be had (0: the default).
void SetLogSinkRetryForTest(u32 ms);
i32 Log(u32 channel, i32 level, const wchar_t* format, ...);
wchar_t* FormatLogLine(wchar_t* out, u32 capacity, const wchar_t* format, va_list args);

i32 LogLevel0(const wchar_t* format, ...);
i32 LogLevel100(const wchar_t* format, ...);
i32 LogError(const wchar_t* format, ...);
i32 LogLevel400(const wchar_t* format, ...);
i32 LogLevel500(const wchar_t* format, ...);
i32 LogLevel700(const wchar_t* format, ...);
i32 LogInfo(const wchar_t* format, ...);
i32 Log1Level0(const wchar_t* format, ...);
i32 Log1Level100(const wchar_t* format, ...);
i32 Log1Level300(const wchar_t* format, ...);
i32 Log1Level400(const wchar_t* format, ...);
i32 Log1Level500(const wchar_t* format, ...);
i32 Log1Level700(const wchar_t* format, ...);
i32 Log1Level800(const wchar_t* format, ...);

// The log mixin of a component class: channel 0.
template <class CXxx, u32 id>
class TLogHelp {
 public:
  static i32 LogInfo(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    i32 r = LogV(0, kLogInfo, format, args);
    va_end(args);
    return r;
  }
  static i32 LogError(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    i32 r = LogV(0, kLogError, format, args);
    va_end(args);
    return r;
  }
  static i32 LogLevel500(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    i32 r = LogV(0, kLogLevel500, format, args);
    va_end(args);
    return r;
  }
};

}  // namespace Vorel
