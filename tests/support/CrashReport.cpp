/*
 * Turns an unhandled exception into one line on stderr and an immediate end of the process, with
 * the exception code as exit code. InstallCrashReport registers the filter for the whole process.
 * When it runs, the filter looks up the module around the faulting address, formats into stack
 * buffers and writes straight to the handle.
 */
#include "support/CrashReport.h"

#include <windows.h>

namespace {
// Nothing here may allocate or use the C runtime: the fault may lie in the heap, or come while
// the program's statics are destroyed.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  void* at = record->ExceptionAddress;
  wchar_t module[MAX_PATH] = L"(no module)";
  DWORD offset = 0;
  HMODULE owner = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(at), &owner) &&
      GetModuleFileNameW(owner, module, MAX_PATH) != 0) {
    // The offset does not depend on where the module was loaded: a fault at 6A8C1234 in a module
    // based at 6A8C0000 prints +0x1234.
    offset = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(at) - reinterpret_cast<ULONG_PTR>(owner));
  }
  const wchar_t* name = module;
  for (const wchar_t* p = module; *p; ++p) {
    if (*p == L'\\' || *p == L'/') name = p + 1;
  }
  // For an access violation the first parameter is 0 for a read or 1 for a write, and the second
  // is the address touched. Exceptions with fewer than two parameters print zeros.
  ULONG_PTR access = record->NumberParameters >= 2 ? record->ExceptionInformation[0] : 0;
  ULONG_PTR target = record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
  char line[512];
  int n = wsprintfA(line, "crash: %08lX at %p %ls+0x%lX thread %lu access %lu to %p\r\n",
                    static_cast<unsigned long>(record->ExceptionCode), at, name, static_cast<unsigned long>(offset),
                    static_cast<unsigned long>(GetCurrentThreadId()), static_cast<unsigned long>(access),
                    reinterpret_cast<void*>(target));
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, n > 0 ? static_cast<DWORD>(n) : 0, &written, nullptr);
  TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}
}  // namespace

void InstallCrashReport() { SetUnhandledExceptionFilter(&ReportCrash); }
