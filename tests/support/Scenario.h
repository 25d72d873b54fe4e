#pragma once
#include <string>
#include <vector>

typedef int (*ScenarioFn)();
struct ScenarioRegistrar {
  ScenarioRegistrar(const char* name, ScenarioFn fn);
};
int RunScenario(const char* name);

// A scenario is a function run in a child process of the test program.
#define TEST_SCENARIO(name)                                     \
  static int Scenario_##name();                                 \
  static ScenarioRegistrar s_scenario_##name(#name, &Scenario_##name); \
  static int Scenario_##name()

struct ChildRun {
  unsigned long exitCode = 0xFFFFFFFF;
  bool finished = false;
  std::vector<std::wstring> debugLines;  // every OutputDebugString text, in order
  std::wstring AllDebugText() const;
};

// Starts this test program with --scenario=NAME as a debugged child, collects its debugger
// output and waits for it to end.
ChildRun RunScenarioAsDebugger(const char* name, unsigned long timeoutMs = 30000);
// The same for any command line, started in folder (null: this one's).
ChildRun RunAsDebugger(std::wstring command, const wchar_t* folder, unsigned long timeoutMs);
