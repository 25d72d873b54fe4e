#pragma once
// Folders inside the client folder, file manifests, a recording sink and a second process that
// holds a file or the package mutex, for the command interpreter tests.
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "vorel/ICommandInterpreter.h"

namespace cmdtest {

using namespace Vorel;

// The temporary folders of this program lie in the client folder (the host executable's), where
// commands may act; OutsideFolder is the system's temporary folder, where they may not.
std::wstring ClientFolder();
std::wstring OutsideFolder();

struct File {
  std::wstring name;  // relative to the test folder
  std::string content;
  bool readOnly;
};
typedef std::vector<File> Files;
void MakeFiles(const TempDir& dir, const Files& files);

// Every file below the folder: relative path -> MD5 of its content, " ro" when read-only.
typedef std::map<std::wstring, std::string> Manifest;
Manifest ManifestOf(const std::wstring& folder);
Manifest ManifestOf(const Files& files);
std::string Describe(const Manifest& manifest);

class RecordingSink : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32 id) override { events.push_back("success " + std::to_string(id)); }
  void OnTaskFail(i32 id, u32 code) override {
    char text[48];
    snprintf(text, sizeof text, "fail %d 0x%X", static_cast<int>(id), static_cast<unsigned>(code));
    events.push_back(text);
  }
  void OnProgressChanged(i32, u32, u32) override { events.push_back("progress"); }
  std::vector<std::string> events;
};

// One command run: SetCommand, SetMode, Execute; the event it fired and the thread's last error.
struct Outcome {
  i32 result;
  std::string event;
  u32 lastError;
};
Outcome RunCommand(ICommandInterpreter* interpreter, const std::wstring& type, const std::wstring& parameter, u32 mode);

// A second process holding something until it is destroyed or finished ("abandon" ends then
// without letting go).
class Holder {
 public:
  Holder(const std::wstring& mode, const std::wstring& what);
  ~Holder();
  bool started() const { return started_; }
  // Lets the hold go and waits for the process to end.
  void Finish();

 private:
  HANDLE ready_ = nullptr, stop_ = nullptr, process_ = nullptr;
  bool started_ = false;
};

bool Contains(const std::wstring& text, const std::wstring& part);

// "{D}" stands for the test folder and "{R}" for it relative to the client folder; blanks in
// them are written as "?", as a command list does.
std::wstring Expand(std::wstring text, const TempDir& dir);
// The event text RecordingSink keeps for a failure.
std::string FailEventOf(i32 task, u32 code);

}  // namespace cmdtest
