#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "support/TempDir.h"

// A host folder of one test: links to this test program and the libraries it loads, so that the
// host executable's folder, and the "config" folder in it, belong to the children run there.
class HostFolder {
 public:
  struct Result {
    unsigned long exitCode = 0xFFFFFFFF;
    std::string report;  // the child's failed checks, one a line
  };

  HostFolder();
  // The host in a sub-folder of the test's folder (root()), as a client's launcher sits in the
  // client's install folder.
  explicit HostFolder(const std::wstring& subfolder);
  bool ok() const { return ok_; }
  const std::wstring& path() const { return home_; }
  const std::wstring& root() const { return dir_.path(); }
  std::wstring operator/(const std::wstring& name) const { return home_ + L"\\" + name; }
  const TempDir& dir() const { return dir_; }
  // Links (or copies) a file that lies beside this test program into the folder.
  bool AddFromProgramFolder(const std::wstring& name) const;

  // Starts this program's scenario in the folder; argument reaches the child as ChildArgument().
  HANDLE Start(const char* scenario, const std::wstring& argument = L"");
  Result Wait(HANDLE child, unsigned long timeoutMs = 120000);
  Result Run(const char* scenario, const std::wstring& argument = L"", unsigned long timeoutMs = 120000);
  // Run as a debugger of the child: debugText receives every OutputDebugString text it wrote.
  Result RunDebugged(const char* scenario, const std::wstring& argument, std::wstring* debugText,
                     unsigned long timeoutMs = 120000);

 private:
  TempDir dir_;
  std::wstring home_;
  TempDir reportDir_;  // apart, so that a child on a read-only host folder still reports
  bool ok_ = false;
  std::vector<std::pair<HANDLE, std::wstring>> reports_;
  int started_ = 0;
};

// Runs the scenario in a host folder of its own; a failed check there fails the calling test.
void ExpectScenarioPasses(const char* scenario);

// In a child: a path in its host folder, the argument its parent gave, and checks whose failures go to the parent's report.
std::wstring HostPath(const std::wstring& relative);
std::wstring ChildArgument();
void ChildFail(const char* file, int line, const std::string& what);
// The exit code of a scenario: the number of failed checks, after writing them for the parent.
int ChildFinish();
std::string Narrow(const std::wstring& text);

#define CHILD_CHECK(condition, what)                                                       \
  do {                                                                                     \
    if (!(condition)) ChildFail(__FILE__, __LINE__, std::string(#condition " : ") + (what)); \
  } while (0)
