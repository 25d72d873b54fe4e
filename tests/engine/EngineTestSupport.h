#pragma once
// The download engine (148) as a host drives it: DruBase.dll loaded in a child with its own host
// folder, "config\Dltype.xml" and "config\DlPredefined.xml" naming the test's nginx, events
// pumped on this thread and recorded with the thread they came on.
#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "vorel/IDownloadEngine.h"

namespace enginetest {
using namespace Vorel;

struct EngineEvent {
  enum Kind { kSuccess, kError, kProgress, kVerify, kFixing, kUpdating, kUpdateSuccess, kUpdateFail } kind;
  i32 taskId;
  u32 a, b;  // error: code; progress: total, done
  DownloadFileList files;  // success only: Count and names
};

class EngineSink : public IEventImpl<IDownloadAndUpdateEvent, 1> {
 public:
  void OnDownloadSuccess(i32 taskId, const DownloadFileList* files) override;
  void OnDownloadError(i32 taskId, u32 errorCode) override;
  void OnProgressChanged(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressVerify(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressFixing(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnProgressUpdating(i32 taskId, u32 total, u32 done, u32 downloadRate, u32 uploadRate) override;
  void OnUpdateSuccess(const DownloadFileList* files) override;
  void OnUpdateFail(u32 errorCode, const DownloadFileList* files) override;

  // End events of the task (success or error).
  int Ends(i32 taskId) const;
  bool Ended(i32 taskId) const { return Ends(taskId) > 0; }
  // "success", "error 0x2C00018F", "" while running.
  std::string Outcome(i32 taskId) const;
  // Any event of the task after its first end event.
  bool EventAfterEnd(i32 taskId) const;
  std::vector<EngineEvent> events;
  bool offThread = false;
  std::function<void(const EngineEvent&)> onEvent;

 private:
  void Note(const EngineEvent& e);
  DWORD owner_ = GetCurrentThreadId();
};

// One download type of the configuration: its name, the folder below nginx's root and the local
// folder below the host folder. With sameTarget the files need no update (the save and the
// substitute name are equal, no command list); otherwise the update hand-over is needed.
struct TypeSpec {
  std::wstring name;
  std::wstring serverPath;
  std::wstring localPath;
  bool sameTarget = true;
  std::wstring extra;  // further child elements, as XML text
  u16 port = 0;        // its own server; 0: the one of WriteTypes
};

// Writes both configuration files of the host folder; every type's group has the one server.
// predefined: further sets of "config\DlPredefined.xml" (its "p2p" part), as XML text.
void WriteTypes(u16 port, const std::vector<TypeSpec>& types, const std::string& address = "127.0.0.1",
                const std::string& predefined = "");

// A child's engine: the libraries, the engine and its recording sink.
struct EngineHost {
  HostLibrary host;
  IDownloadEngine* engine = nullptr;
  EngineSink sink;
  EngineHost();
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;
  void Release();
  bool PumpUntilEnded(i32 taskId, unsigned long ms = 60000) {
    return PumpUntil([&] { return sink.Ended(taskId); }, ms);
  }
};

// The groups of the host folder's "config\DLScript.xml" as Python's XML parser reads them: their
// count, then every file name ("0 " for none).
std::string SavedGroups();

// Until a resumed batch ends (OnUpdateSuccess or OnUpdateFail, given in kind).
bool PumpUntilUpdateEnds(EngineHost& run, EngineEvent::Kind* kind, unsigned long ms = 60000);

// A one-type list of names.
DownloadFileList MakeList(const std::wstring& type, const std::vector<std::wstring>& names, u32 priority = 4);

bool StartNginx(Peer& nginx);
// A file of pseudo-random bytes below nginx's root, made by the Linux side.
bool ServeRandom(const Peer& nginx, const std::string& relative, unsigned long long bytes);
// md5sum of a file below nginx's root and of a Windows path.
std::string ServedMd5(const Peer& nginx, const std::string& relative);
std::string Md5Of(const std::wstring& path);
// Many files' digests at once: relative name -> md5.
std::map<std::string, std::string> ServedMd5s(const Peer& nginx, const std::string& folder);
std::map<std::string, std::string> Md5s(const std::wstring& folder);

bool Exists(const std::wstring& path);
std::string ReadBytes(const std::wstring& path);
void WriteBytes(const std::wstring& path, const std::string& bytes);
std::wstring Widen(const std::string& text);
bool LogHas(const HostLibrary& host, const std::wstring& text);

}  // namespace enginetest
