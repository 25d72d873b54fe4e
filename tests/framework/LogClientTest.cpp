// The log client: line format, the cut at 1023 characters, channels and levels, and a sink that
// appears only once the factory library is there. Lines are read back from the stand-in sink.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "framework/LogClient.h"
#include "framework/VorelPtr.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/IBuffer.h"
#include "vorel/Exports.h"

using namespace Vorel;

namespace {
class CLogger : public TLogHelp<CLogger, 0x7E000301> {};

std::wstring Prefix(DWORD thread = GetCurrentThreadId()) {
  return L"[P" + std::to_wstring(GetCurrentProcessId()) + L"][T" + std::to_wstring(thread) + L"]";
}

DWORD WINAPI LogFromWorker(void*) {
  LogInfo(L"from worker");
  return 0;
}

int Occurrences(const std::wstring& text, const std::wstring& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::wstring::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

wchar_t* Format(wchar_t* out, u32 capacity, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatLogLine(out, capacity, format, args);
  va_end(args);
  return out;
}

class LogClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    fact_.Load(false);
    LogInfo(L"warm");  // obtains the sink
    fact_.Clear();
  }
  HostLibrary fact_;
};
}  // namespace

TEST_F(LogClient, LineCarriesProcessAndThreadIds) {
  LogError(L"%d", 7);
  EXPECT_EQ(L"0 300 " + Prefix() + L"7\n", fact_.LogText());
  fact_.Clear();
  LogInfo(L"[Download][CXxx::Y] %s=%u", L"名字", 42u);
  EXPECT_EQ(L"0 800 " + Prefix() + L"[Download][CXxx::Y] 名字=42\n", fact_.LogText());
}

TEST_F(LogClient, ChannelsAndLevels) {
  struct Case {
    i32 (*log)(const wchar_t*, ...);
    const wchar_t* head;
  } cases[] = {
      {LogLevel0, L"0 0 "},     {LogLevel100, L"0 100 "},  {LogError, L"0 300 "},    {LogLevel400, L"0 400 "},
      {LogLevel500, L"0 500 "}, {LogLevel700, L"0 700 "},  {LogInfo, L"0 800 "},     {Log1Level0, L"1 0 "},
      {Log1Level100, L"1 100 "}, {Log1Level300, L"1 300 "}, {Log1Level400, L"1 400 "}, {Log1Level500, L"1 500 "},
      {Log1Level700, L"1 700 "}, {Log1Level800, L"1 800 "},
  };
  for (const Case& c : cases) {
    fact_.Clear();
    c.log(L"x%s", L"y");
    EXPECT_EQ(std::wstring(c.head) + Prefix() + L"xy\n", fact_.LogText()) << c.head;
  }
  fact_.Clear();
  CLogger::LogInfo(L"i");
  CLogger::LogError(L"e");
  CLogger::LogLevel500(L"m");
  Log(1, 123, L"free %d", 5);
  EXPECT_EQ(L"0 800 " + Prefix() + L"i\n0 300 " + Prefix() + L"e\n0 500 " + Prefix() + L"m\n1 123 " + Prefix() +
                L"free 5\n",
            fact_.LogText());
}

TEST_F(LogClient, LongLineIsCutAt1023WithoutItsBreak) {
  std::wstring prefix = Prefix();
  std::wstring fits(1023 - prefix.size() - 1, L'a');
  LogError(L"%s", fits.c_str());
  EXPECT_EQ(L"0 300 " + prefix + fits + L"\n", fact_.LogText());

  fact_.Clear();
  std::wstring longText(2000, L'b');
  LogError(L"%s", longText.c_str());
  std::wstring text = fact_.LogText();
  // The sink ends every stored entry with a break; the line itself had none.
  ASSERT_EQ(6 + 1023 + 1u, text.size());
  EXPECT_EQ(L"0 300 " + prefix + std::wstring(1023 - prefix.size(), L'b') + L"\n", text);

  wchar_t out[1024];
  Format(out, 1024, L"%s", longText.c_str());
  EXPECT_EQ(1023u, wcslen(out));
  Format(out, 1024, L"v=%d", 3);
  EXPECT_EQ(prefix + L"v=3\n", out);
}

TEST_F(LogClient, WorkerThreadLinesCarryTheirOwnThreadId) {
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, LogFromWorker, nullptr, 0, &id);
  ASSERT_NE(nullptr, thread);
  WaitForSingleObject(thread, 10000);
  CloseHandle(thread);
  EXPECT_EQ(L"0 800 " + Prefix(id) + L"from worker\n", fact_.LogText());
}

// The stand-in sink keeps a bounded run of the newest lines and counts every one.
TEST_F(LogClient, StandInSinkKeepsTheNewestLinesAndCountsAll) {
  const u32 kKeptLines = 8192, kLines = 3 * kKeptLines + 5;
  for (u32 i = 0; i < kLines; ++i) LogInfo(L"n%u", i);
  EXPECT_EQ(kLines, fact_.LogCount());
  std::wstring text = fact_.LogText();
  std::wstring first = L"0 800 " + Prefix() + L"n" + std::to_wstring(kLines - kKeptLines) + L"\n";
  EXPECT_EQ(first, text.substr(0, first.size()));
  EXPECT_EQ(static_cast<int>(kKeptLines), Occurrences(text, L"\n"));
  std::wstring last = L"n" + std::to_wstring(kLines - 1) + L"\n";
  EXPECT_EQ(last, text.substr(text.size() - last.size()));
  fact_.Clear();
  EXPECT_EQ(0u, fact_.LogCount());
  LogInfo(L"after");
  EXPECT_EQ(L"0 800 " + Prefix() + L"after\n", fact_.LogText());
}

TEST_SCENARIO(log_before_factory) {
  // A factory handle from the host is not the log client's way to the factory.
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  ::SetFactoryHandle(LoadLibraryW((std::wstring(system) + L"\\version.dll").c_str()));
  LogError(L"dropped %d", 1);
  HostLibrary fact;
  fact.fact = LoadLibraryW(L"DruFact.dll");
  if (fact.fact == nullptr) return 2;
  LogError(L"delivered %d", 2);
  std::wstring text = fact.LogText();
  if (text.find(L"dropped") != std::wstring::npos) return 3;
  return text == L"0 300 " + Prefix() + L"delivered 2\n" ? 0 : 1;
}

TEST(LogClientLines, MessageBeforeAnyFactoryIsDroppedAndALaterOneDelivered) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring ini(self);
  ini = ini.substr(0, ini.rfind(L'\\')) + L"\\Vorel.ini";
  ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(ini.c_str()));
  ChildRun run = RunScenarioAsDebugger("log_before_factory");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  std::wstring debug = run.AllDebugText();
  EXPECT_NE(std::wstring::npos, debug.find(L"[Vorel_Error] Load DruFact.dll Fail.\n")) << debug;
  EXPECT_EQ(std::wstring::npos, debug.find(L"Can't find CreateComponent")) << debug;
}

// While no sink can be had, a line does not try again for one: a try waits for a change that may
// bring a sink (the library loading a factory, the host's SetFactoryHandle or SetDLLRegistry, a
// factory library loaded under its name) or for kRetryMs after the last try.
namespace {
const DWORD kRetryMs = 100;
const DWORD kSlackMs = 20;  // a tick read may lag a sleep's end by a little
const DWORD kNoRetryDuringScenarioMs = 600000;
const wchar_t kSinkCreate[] = L"CreateComponent 33554448\n";  // the stand-in factory asked for the sink
const wchar_t kHostFactEnv[] = L"LOGCLIENT_TEST_HOSTFACT";

// Logs for spanMs and answers how many lines went out.
int LogFor(DWORD spanMs) {
  int lines = 0;
  for (DWORD start = GetTickCount(); GetTickCount() - start < spanMs; ++lines) LogError(L"line %d", lines);
  return lines;
}

// The stand-in factory, loaded under its own name, refusing the sink.
HostLibrary RefusingFactory() {
  ForwardFactoryToThisProgram();
  HostLibrary fact;
  fact.fact = GetModuleHandleW(L"DruFact.dll");
  fact.Control(L"refuse 33554448");
  return fact;
}

// One refused try, then a sink that could be had but is not asked for yet; change() must bring
// it at once.
int DeliveredAfter(void (*change)(HMODULE)) {
  // Only the change may bring the sink here, however slowly a loaded machine runs this.
  SetLogSinkRetryForTest(kNoRetryDuringScenarioMs);
  HostLibrary fact = RefusingFactory();
  LogError(L"refused");
  fact.Control(L"reset");
  LogError(L"early");
  if (Occurrences(fact.CallLog(), kSinkCreate) != 1) return 2;
  change(fact.fact);
  LogError(L"delivered");
  return fact.LogText() == L"0 300 " + Prefix() + L"delivered\n" ? 0 : 1;
}
}  // namespace

// Logs for 350 ms, then once more after the retry time has surely passed: that line tries again
// however little of the 350 ms this thread was given on a loaded machine. At most one try at the
// start, one per kRetryMs within the span and the late one.
void LogFor350msAndLate() {
  LogFor(350);
  Sleep(kRetryMs + kSlackMs);
  LogError(L"late try");
}

TEST_SCENARIO(log_without_factory_for_350ms) {
  LogFor350msAndLate();
  return 0;
}

TEST_SCENARIO(log_while_factory_refuses_sink) {
  HostLibrary fact = RefusingFactory();
  LogFor350msAndLate();
  int tries = Occurrences(fact.CallLog(), kSinkCreate);
  if (tries < 2 || tries > 5) return 10 + tries;
  // Right after a try the sink becomes available: it is taken only once kRetryMs have passed.
  // The try was no earlier than the tick read before the line that made it.
  DWORD tried = 0;
  for (int seen = tries; seen == tries; seen = Occurrences(fact.CallLog(), kSinkCreate)) {
    tried = GetTickCount();
    LogError(L"waiting");
  }
  fact.Control(L"reset");
  LogError(L"too early");
  // A loaded machine can hold this thread past the retry time; only a line logged in time proves the wait.
  bool early = GetTickCount() - tried < kRetryMs;
  Sleep(kRetryMs + kSlackMs);
  LogError(L"late");
  std::wstring late = L"0 300 " + Prefix() + L"late\n";
  std::wstring text = fact.LogText();
  if (early) return text == late ? 0 : 1;
  return text.size() >= late.size() && text.compare(text.size() - late.size(), late.size(), late) == 0 ? 0 : 1;
}

TEST_SCENARIO(log_sink_after_SetDLLRegistry) {
  return DeliveredAfter([](HMODULE) { ::SetDLLRegistry(L""); });
}

TEST_SCENARIO(log_sink_after_SetFactoryHandle) {
  return DeliveredAfter([](HMODULE fact) { ::SetFactoryHandle(fact); });
}

// The host's factory under another name: the log client's own way to a factory finds none,
// but once a pointer of the library has loaded it, the next line gets its sink.
TEST_SCENARIO(log_sink_after_library_loads_factory) {
  wchar_t path[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(kHostFactEnv, path, MAX_PATH);
  HMODULE factory = n > 0 && n < MAX_PATH ? LoadLibraryW(path) : nullptr;
  if (factory == nullptr) return 2;
  SetLogSinkRetryForTest(kNoRetryDuringScenarioMs);
  ::SetFactoryHandle(factory);
  LogError(L"dropped");
  LogError(L"early");
  TVorelPtr<IComponent, 1> memory(nullptr, IMemoryAllocator::DefaultComponentID);
  if (memory.Get() == nullptr) return 3;
  LogError(L"delivered");
  HostLibrary fact;
  fact.fact = factory;
  return fact.LogText() == L"0 300 " + Prefix() + L"delivered\n" ? 0 : 1;
}

// The library watches for a factory library being loaded while it has no sink; once unloaded it
// must not be called for the next library the process loads.
TEST_SCENARIO(library_unloaded_after_trying_for_a_sink) {
  HMODULE base = LoadLibraryW(L"DruBase.dll");
  auto create = base ? reinterpret_cast<PFN_CreateComponent>(GetProcAddress(base, "CreateComponent")) : nullptr;
  IBuffer* buffer = create ? static_cast<IBuffer*>(create(IBuffer::DefaultComponentID, 0)) : nullptr;
  if (buffer == nullptr) return 2;
  buffer->Init(0, -1);  // logs an error: the library's log client tries for a sink and finds none
  buffer->Release(0);
  if (!FreeLibrary(base) || GetModuleHandleW(L"DruBase.dll") != nullptr) return 3;
  return LoadLibraryW(L"DruFact.dll") != nullptr ? 0 : 4;
}

TEST(LogClientLines, TriesForASinkAreBoundedAndFollowAFactoryChangeAtOnce) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring folder(self);
  folder.resize(folder.rfind(L'\\'));
  TempDir dir;
  std::wstring hostFact = dir / L"HostFact.dll";
  ASSERT_TRUE(CopyFileW((folder + L"\\DruFact.dll").c_str(), hostFact.c_str(), FALSE));
  SetEnvironmentVariableW(kHostFactEnv, hostFact.c_str());
  const wchar_t kLoadFailed[] = L"[Vorel_Error] Load DruFact.dll Fail.\n";
  struct Row {
    const char* scenario;
    int minLoadFailures, maxLoadFailures;  // the log client's own tries without a factory
  } rows[] = {
      // A try at the start and one every kRetryMs: not one for each of the thousands of lines.
      {"log_without_factory_for_350ms", 2, 5},
      {"log_while_factory_refuses_sink", 0, 0},
      {"log_sink_after_SetDLLRegistry", 0, 0},
      {"log_sink_after_SetFactoryHandle", 0, 0},
      {"log_sink_after_library_loads_factory", 1, 1},
      {"library_unloaded_after_trying_for_a_sink", 1, 2},  // the buffer's own pointer tries too
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    ChildRun run = RunScenarioAsDebugger(row.scenario);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(0u, run.exitCode);
    int failures = Occurrences(run.AllDebugText(), kLoadFailed);
    EXPECT_LE(row.minLoadFailures, failures);
    EXPECT_GE(row.maxLoadFailures, failures);
  }
  SetEnvironmentVariableW(kHostFactEnv, nullptr);
}
