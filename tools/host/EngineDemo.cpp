// The demo host's download: the file list named in "demo-download.txt" beside DruHost.exe, from
// the server that scripts/demo.sh starts, through the download engine in lists of five, with a
// progress line and the outcome of every list.
#include "EngineDemo.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "ProgressLine.h"
#include "vorel/IDownloadEngine.h"

using namespace Vorel;

namespace {

enum : u32 { kFilesPerList = 5, kPriority = 4, kDemoTimeOutSeconds = 600, kLineEveryMs = 250, kWaitMs = 600000 };
const wchar_t kType[] = L"demo";
const wchar_t kListFile[] = L"demo-download.txt";

// Collects the engine's events for DownloadThroughEngine. An entry in ended means that the list is
// over, whether well or badly, and the waiting loop compares the number of these entries with the
// number of accepted lists.
class Progress : public IDownloadAndUpdateEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnDownloadSuccess(i32 taskId, const DownloadFileList* files) override {
    ended[taskId] = L"done";
    // A success without a file list still ends the task but adds no files to the count.
    u32 count = files != nullptr ? static_cast<u32>(files->Count) : 0;
    filesDone += count;
    line.Succeeded(taskId, count);
    // Forced, so that an outcome shows even when a progress line was printed just before.
    Line(true);
  }
  void OnDownloadError(i32 taskId, u32 errorCode) override {
    wchar_t text[32];
    swprintf(text, 32, L"failed 0x%08X", errorCode);
    ended[taskId] = std::wstring(text);
    line.Failed(taskId);
    Line(true);
  }
  void OnProgressChanged(i32 taskId, u32 total, u32 done, u32, u32) override {
    line.Progress(taskId, total, done);
    Line(false);
  }
  void OnProgressVerify(i32, u32, u32, u32, u32) override {}
  void OnProgressFixing(i32, u32, u32, u32, u32) override {}
  void OnProgressUpdating(i32, u32, u32, u32, u32) override {}
  void OnUpdateSuccess(const DownloadFileList*) override {}
  void OnUpdateFail(u32, const DownloadFileList*) override {}

  // Keeps the total twice: filesWanted for the summary lines and the copy in line for the progress
  // text.
  void Want(u32 files) {
    filesWanted += files;
    line.Want(files);
  }
  // One line, rewritten in place.
  void Line(bool force) {
    DWORD now = GetTickCount();
    // Unforced lines come at most once per 250 ms, about four a second, however often the engine
    // reports.
    if (!force && now - lastLine < kLineEveryMs) return;
    lastLine = now;
    wprintf(L"\r%s", line.Text(now - start).c_str());
    fflush(stdout);
  }

  ProgressLine line;
  std::map<i32, std::wstring> ended;
  u32 filesDone = 0, filesWanted = 0;
  // Runs from the construction of this object, before the first list is handed to the engine, so
  // the rate also covers the time spent queueing.
  DWORD start = GetTickCount(), lastLine = 0;
};

// Returns the non-empty lines of the list file, or nothing when it cannot be opened, which the
// caller takes as no demo being prepared.
std::vector<std::wstring> ReadNames() {
  std::vector<std::wstring> names;
  FILE* f = _wfopen(kListFile, L"r");
  if (f == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, f) != nullptr) {
    size_t n = strcspn(line, "\r\n");
    line[n] = '\0';
    // Names must leave room for the terminator, because they are later copied with wcscpy into
    // fixed arrays; longer ones are dropped. Each byte is widened on its own, which suits ASCII
    // names.
    if (n > 0 && n < kDownloadNameChars) names.push_back(std::wstring(line, line + n));
  }
  fclose(f);
  return names;
}

// Dispatches everything waiting, then sleeps until new input or for ms milliseconds, so the caller
// can test its condition between rounds.
void Pump(DWORD ms) {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
}

}  // namespace

void DownloadThroughEngine(Vorel::IComponent* (*create)(Vorel::u32, Vorel::u32)) {
  std::vector<std::wstring> names = ReadNames();
  if (names.empty()) {
    wprintf(L"download engine: no %s beside DruHost.exe (scripts/demo.sh writes it and starts the server)\n", kListFile);
    return;
  }
  auto* engine = static_cast<IDownloadEngine*>(create(IDownloadEngine::DefaultComponentID, 0));
  if (engine == nullptr) {
    wprintf(L"download engine: not created\n");
    return;
  }
  Progress progress;
  engine->AddEventSink(&progress, 0);
  engine->SetMaxDownloadTasks(3);
  std::vector<i32> ids;
  // Twelve names make lists of 5, 5 and 2.
  for (size_t first = 0; first < names.size(); first += kFilesPerList) {
    DownloadFileList list;
    // Zeroing sets Count to 0, which the loop below uses as the next free slot.
    memset(&list, 0, sizeof list);
    for (size_t i = first; i < names.size() && i < first + kFilesPerList; ++i) {
      i32 k = list.Count++;
      list.Version[k] = 0xFFFFFFFF;
      list.Priority[k] = kPriority;
      wcscpy(list.DownloadType[k], kType);
      wcscpy(list.FileName[k], names[i].c_str());
    }
    i32 id = engine->Download(&list, kDemoTimeOutSeconds, 1);
    // Only accepted lists enter ids and the wanted total. A refused one will send no end event, so
    // counting it would keep the loop below waiting until the time limit.
    if (id > 0) {
      ids.push_back(id);
      progress.Want(static_cast<u32>(list.Count));
    } else {
      wprintf(L"download engine: a list of %d files was refused (%d)\n", list.Count, id);
    }
  }
  wprintf(L"download engine: %u files in %u lists from the demo server, 3 at a time\n", progress.filesWanted,
          static_cast<u32>(ids.size()));
  DWORD start = GetTickCount();
  while (progress.ended.size() < ids.size() && GetTickCount() - start < kWaitMs) Pump(20);
  progress.Line(true);
  wprintf(L"\n");
  // A list without an entry in ended ran into the ten-minute limit and is stopped here.
  for (i32 id : ids) {
    auto it = progress.ended.find(id);
    wprintf(L"  list %d: %s\n", id, it != progress.ended.end() ? it->second.c_str() : L"still running, stopped");
    if (it == progress.ended.end()) engine->Stop(id);
  }
  wprintf(L"download engine: %u of %u files in place under demo-download\\ after %.1f s\n", progress.filesDone,
          progress.filesWanted, (GetTickCount() - start) / 1000.0);
  // The sink is a local object, so it is taken off before the engine is released and the function
  // returns.
  engine->RemoveEventSink(&progress);
  engine->Release(0);
}
