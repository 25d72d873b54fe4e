#pragma once
// The downloaders (135, 137) run as tasks of a multi-thread task manager (948) of DruBase.dll,
// as the download engine runs them: results come back to this thread, where the test also calls
// the operations a host may call from its own thread during and after a run.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HttpTestSupport.h"
#include "vorel/IDownloader.h"
#include "vorel/ITaskManager.h"

namespace httptest {

// The record of a download from one server; address 127.0.0.1 unless host is given alone.
std::unique_ptr<DownloaderParam> MakeParam(const std::wstring& path, const std::wstring& file, u16 port,
                                           const wchar_t* host = L"", bool withAddress = true);
void AddAddress(DownloaderParam* param, const wchar_t* host, u32 ip, u16 port);
u32 Loopback(u8 last = 1);

class TaskSink : public ITaskExecutorEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnTaskSuccess(i32 id) override;
  void OnTaskFail(i32 id, u32 code) override;
  void OnProgressChanged(i32 id, u32 total, u32 done) override;
  // "success", "fail 0x2C00015A": the end events in order.
  std::vector<std::string> ends;
  std::vector<std::pair<u32, u32>> progress;
  bool offThread = false;
  std::function<void(u32 total, u32 done)> onProgress;

 private:
  DWORD owner_ = GetCurrentThreadId();
};

// A manager of this thread; tasks it runs are downloaders created through the exports.
struct TaskRun {
  HostLibrary host;
  IMultiThreadTaskManager* manager = nullptr;
  TaskRun();
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;
  // Init, AddTask and pumping until the end; "" when Init refused the record.
  std::string Run(IDownloader* downloader, const DownloaderParam& param, TaskSink* sink, unsigned long ms = 30000);
  i32 taskId = kNoTaskId;
};

size_t Requests(const Peer& nginx);
// A loopback port nobody listens on.
u16 RefusedPort();
// How often part occurs in text.
size_t CountOf(const std::wstring& text, const std::wstring& part);

}  // namespace httptest
