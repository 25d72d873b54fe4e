#include "framework/LogClient.h"

#include <stdio.h>
#include <windows.h>

#include "framework/FactoryLoadWatch.h"
#include "framework/VorelPtr.h"
#include "vorel/ILog.h"

namespace Vorel {
namespace {

ILog* volatile g_sink;

// While no sink can be had, each try costs a configuration read and a library search, far more
// than a line: a new try waits for a change that may bring a sink, or for kSinkRetryMs.
enum : DWORD { kSinkRetryMs = 100 };
volatile DWORD g_sinkRetryMs = kSinkRetryMs;
volatile LONG g_tried;
volatile DWORD g_triedAt;
volatile LONG g_triedChanges;

// Races between loggers cost at most one try more or one less within kSinkRetryMs.
bool SinkTryDue() {
  if (!g_tried || FactoryChangeCount() != static_cast<u32>(g_triedChanges)) return true;
  return GetTickCount() - g_triedAt >= g_sinkRetryMs;
}

ILog* Sink() {
  if (g_sink == nullptr && SinkTryDue()) {
    // The sink's loader takes a factory library that is loaded already, whoever loaded it.
    StartFactoryLoadWatch();
    TVorelPtr<ILog, 1> sink(nullptr, ILog::DefaultComponentID);
    ILog* first = sink;
    // Two first loggers may race: only one sink is kept, the other goes back with the pointer.
    if (first != nullptr &&
        InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_sink), first, nullptr) == nullptr) {
      sink.Detach();
    }
    // Taken after the try, so that a factory the try itself loaded is no reason for another.
    g_triedChanges = static_cast<LONG>(FactoryChangeCount());
    g_triedAt = GetTickCount();
    g_tried = 1;
  }
  return g_sink;
}

}  // namespace

void SetLogSinkRetryForTest(u32 ms) { g_sinkRetryMs = ms != 0 ? ms : kSinkRetryMs; }

// One formatting pass: the ids are digits, so writing them first and the caller's text after
// gives what formatting "[P%d][T%d]" + format + "\n" would, at half the cost on every line.
wchar_t* FormatLogLine(wchar_t* out, u32 capacity, const wchar_t* format, va_list args) {
  if (out == nullptr || capacity == 0) return out;
  u32 last = capacity - 1;  // the terminator's place
  int n = _snwprintf(out, last, L"[P%d][T%d]", static_cast<int>(GetCurrentProcessId()),
                     static_cast<int>(GetCurrentThreadId()));
  u32 used = n < 0 ? last : static_cast<u32>(n);
  if (used < last && format != nullptr) {
    int m = _vsnwprintf(out + used, last - used, format, args);
    used = m < 0 || static_cast<u32>(m) >= last - used ? last : used + static_cast<u32>(m);
  }
  if (used < last) out[used++] = L'\n';
  out[used] = L'\0';
  return out;
}

i32 LogV(u32 channel, i32 level, const wchar_t* format, va_list args) {
  ILog* sink = Sink();
  if (sink == nullptr || format == nullptr) return 0;
  wchar_t line[1024];
  FormatLogLine(line, 1024, format, args);
  return sink->Write(channel, level, line);
}

i32 Log(u32 channel, i32 level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  i32 r = LogV(channel, level, format, args);
  va_end(args);
  return r;
}

#define VOREL_LOG_WRAPPER(name, channel, level)  \
  i32 name(const wchar_t* format, ...) {         \
    va_list args;                                \
    va_start(args, format);                      \
    i32 r = LogV(channel, level, format, args);  \
    va_end(args);                                \
    return r;                                    \
  }

VOREL_LOG_WRAPPER(LogLevel0, 0, 0)
VOREL_LOG_WRAPPER(LogLevel100, 0, 100)
VOREL_LOG_WRAPPER(LogError, 0, 300)
VOREL_LOG_WRAPPER(LogLevel400, 0, 400)
VOREL_LOG_WRAPPER(LogLevel500, 0, 500)
VOREL_LOG_WRAPPER(LogLevel700, 0, 700)
VOREL_LOG_WRAPPER(LogInfo, 0, 800)
VOREL_LOG_WRAPPER(Log1Level0, 1, 0)
VOREL_LOG_WRAPPER(Log1Level100, 1, 100)
VOREL_LOG_WRAPPER(Log1Level300, 1, 300)
VOREL_LOG_WRAPPER(Log1Level400, 1, 400)
VOREL_LOG_WRAPPER(Log1Level500, 1, 500)
VOREL_LOG_WRAPPER(Log1Level700, 1, 700)
VOREL_LOG_WRAPPER(Log1Level800, 1, 800)

}  // namespace Vorel
