#pragma once
// The download step (1000) driven as a host drives it, in a child with its own host folder:
// the patch folder "patch" from the update configuration, a sink that writes every event as one
// line, and a scripted download engine served for id 148 by the stand-in factory, which answers
// each Download from a script instead of the network.
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "InstallTestSupport.h"
#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "vorel/IDownloadEngine.h"
#include "vorel/IDownloadStep.h"
#include "support/Pump.h"

const unsigned long kStepWaitMs = 20000;

// Events as lines: "name <text>", "all", "fail <code in hex> <text>"; fresh-UI records apart.
// With releaseOnEnd the sink releases the step inside its final event.
class StepSink : public Vorel::IEventImpl<Vorel::IDownloadStepEvent, 1> {
 public:
  void OnDownloadAllSuccess() override;
  void OnDownloadFail(Vorel::u32 code, const wchar_t* text) override;
  void OnDownloadFreshUI(Vorel::stFreshUIData* data) override;
  void OnDownloadFileName(const wchar_t* text) override;

  std::vector<std::wstring> events;
  std::vector<Vorel::stFreshUIData> fresh;
  int ends = 0;
  Vorel::IDownloadStep* releaseOnEnd = nullptr;

 private:
  void End();
};

std::wstring FailLine(Vorel::u32 code, const std::wstring& text);

// One engine the step created; its calls go to the shared log as lines.
class ScriptedEngine;
struct EngineDownload {
  ScriptedEngine* engine;
  Vorel::i32 taskId;
  std::wstring fileName;
};

// What every scripted engine of the process did, and what the next Download answers.
struct EngineLog {
  std::vector<std::wstring> calls;  // "create", "download <name>", "register", "unregister", "terminate <n>", ...
  std::vector<EngineDownload> pending;  // downloads not yet answered
  std::vector<Vorel::P2PParam> p2p;     // of each registered parameter object
  std::vector<std::wstring> serverPaths, savePaths, hosts;
  std::vector<Vorel::u32> ports;
  int live = 0;
  int created = 0;
  bool refuseDownload = false;
  Vorel::i32 zr = -1;  // what IsZRDownload writes; -1 writes nothing
  int Count(const std::wstring& prefix) const;
  void Clear();
};
EngineLog& Engines();

class ScriptedEngine : public Vorel::IDownloadEngine {
 public:
  ScriptedEngine();
  Vorel::u32 GetComponentID() override { return 148; }
  Vorel::u32 GetImplFlag() override { return 1; }
  void Release(Vorel::i32) override;
  Vorel::i32 IsAutoRelease() override { return 0; }
  void SetAutoRelease(Vorel::i32) override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  void AddEventSink(Vorel::IEvent* sink, Vorel::u32 cookie) override;
  Vorel::i32 RemoveEventSink(Vorel::IEvent* sink) override;

  Vorel::i32 Download(const wchar_t* downloadType, const wchar_t* fileName, Vorel::u32 version, Vorel::u32 timeOut,
                      Vorel::u32 priority, Vorel::u32 progressFlag) override;
  Vorel::i32 Download(const Vorel::DownloadFileList*, Vorel::u32, Vorel::u32) override { return -1; }
  void SetTaskPriority(Vorel::i32, Vorel::i32) override {}
  void AdvanceTask(Vorel::i32, Vorel::i32) override {}
  void RegisterDownloader(const wchar_t* downloadType, Vorel::IDownloadConfig* config) override;
  void UnregisterDownloader(const wchar_t* downloadType) override;
  void SetUpdateValue(const wchar_t*, Vorel::u32) override {}
  void RemoveUpdateValue(const wchar_t*) override {}
  void SetDefaultProxy(const Vorel::ProxyInfo* proxy) override;
  void SetTotalBandWidth(Vorel::u32) override {}
  Vorel::i32 Stop(Vorel::i32) override { return 1; }
  Vorel::i32 ResumeCachedUpdates() override { return 0; }
  Vorel::i32 SetMaxDownloadTasks(Vorel::i32) override { return 1; }
  Vorel::i32 SetMaxUpdateTasks(Vorel::i32) override { return 1; }
  void SetRetryParam(Vorel::u32, Vorel::u32) override {}
  Vorel::i32 SetP2PSpeedLimit(Vorel::u32 a, Vorel::u32 b, Vorel::i32 c) override;
  void EnableP2PSpeedLimit(Vorel::i32) override {}
  void IsZRDownload(Vorel::i32* out) override;
  void TerminateP2PEngineProcess(Vorel::i32 mode) override;

  void FireSuccess(Vorel::i32 taskId);
  void FireError(Vorel::i32 taskId, Vorel::u32 code);
  // kind 0 OnProgressChanged, 1 Verify, 2 Fixing, 3 Updating
  void FireProgress(int kind, Vorel::i32 taskId, Vorel::u32 total, Vorel::u32 done);

 private:
  std::map<Vorel::IDownloadAndUpdateEvent*, Vorel::u32> sinks_;
};

// The child's side: the libraries, "config\updateconfig.cfg" with the patch folder "patch", the
// scripted engine for id 148 (unless realEngine) and the security verifier stand-in.
class StepHost {
 public:
  // patchFolder: the configured "downloadpath", relative to the host folder or absolute.
  explicit StepHost(bool realEngine = false, const std::wstring& patchFolder = L"patch");
  bool ok() const { return ok_; }
  // A new step with the sink attached.
  Vorel::IDownloadStep* Create(StepSink* sink);
  // The patch folder as the step names it (the configuration lower-cases it).
  std::wstring PatchPath(const std::wstring& name) const;
  std::wstring PatchFile(const std::wstring& name) const { return folder_ + L"\\" + name; }
  void ClearPatchFolder() const;
  // The security verifier stand-in's log and its control.
  std::wstring VerifierLog() const;
  void VerifierFire(const std::wstring& path, Vorel::u32 state) const;

  HostLibrary host;

 private:
  bool ok_ = false;
  std::wstring folder_;
};

// A package record as the version server leaves it.
Vorel::stPackageInfo Package(const std::wstring& name, const std::string& hash, const std::wstring& url);
// MD5 of each text, from md5sum, as 32 lower-case digits.
std::vector<std::string> Md5Sums(const std::vector<std::string>& contents);
std::wstring Wide(const std::string& text);
bool FileExists(const std::wstring& path);
bool WriteFileBytes(const std::wstring& path, const std::string& bytes);

extern const std::string kBadBody;  // an HTML page of 313 bytes
std::string Content(char seed, size_t n);
// A package file with the magic and the directory offset in its header, and the same file with
// those two words blanked, as a package downloaded ahead of time lies in the patch folder.
struct PreDownloaded {
  std::string full, blanked;
  PreDownloaded(char seed, size_t n, Vorel::u32 directoryOffset);
};

// Answers each download of the scripted engines from the script ("good", "bad", "error <code>",
// "keep": left unanswered) until the step ends; the answer after the script is "error 99".
struct Driver {
  StepHost* host;
  std::map<std::wstring, std::string> goods;
  std::vector<std::string> script;
  size_t next = 0;

  void AnswerOne() {
    EngineDownload d = Engines().pending.front();
    Engines().pending.erase(Engines().pending.begin());
    std::string action = next < script.size() ? script[next++] : "error 99";
    if (action == "ghost") {
      d.engine->FireSuccess(d.taskId);
    } else if (action == "good" || action == "bad") {
      WriteFileBytes(host->PatchFile(d.fileName), action == "good" ? goods[d.fileName] : kBadBody);
      d.engine->FireSuccess(d.taskId);
    } else {
      d.engine->FireError(d.taskId, static_cast<Vorel::u32>(strtoul(action.c_str() + 6, nullptr, 0)));
    }
  }

  // Returns when the step has ended, or at a download the script keeps unanswered.
  void Run(Vorel::IDownloadStep* step, StepSink* sink, const Vorel::VECPACKAGESINFO& packages) {
    step->StartDownload(&packages);
    Continue(sink);
  }
  void Continue(StepSink* sink) {
    for (;;) {
      if (sink->ends > 0) return;
      if (!Engines().pending.empty()) {
        if (next < script.size() && script[next] == "keep") return;
        AnswerOne();
        continue;
      }
      if (!PumpUntil([&] { return sink->ends > 0 || !Engines().pending.empty(); }, kStepWaitMs)) return;
    }
  }
};

// Parent side: a host folder with the security verifier stand-in, the scenario run in it.
void ExpectStepScenario(const char* scenario, const std::wstring& argument = L"");
