#include <gmock/gmock.h>
#include <string.h>

#include "support/CrashReport.h"
#include "support/Scenario.h"
#include "support/TestExit.h"

// "--scenario=NAME" runs one registered scenario instead of the tests: a test starts its own
// program that way when it needs a fresh process (debugger output, process detach).
int main(int argc, char** argv) {
  InstallCrashReport();
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--scenario=", 11) == 0) return RunScenario(argv[i] + 11);
  }
  testing::InitGoogleMock(&argc, argv);
  StartMainThreadWatcher();
  int result = RUN_ALL_TESTS();
  EndMainThreadWatcher();
  return result;
}
