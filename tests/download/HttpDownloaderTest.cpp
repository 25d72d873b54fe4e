// The HTTP downloader (135) as a task of the multi-thread task manager (948) through DruBase.dll:
// its slots and record, downloads from nginx by address and host name, the limit changed from
// this thread mid-run, the one restart after a refused resume, and calls after Finalize.
#include <gtest/gtest.h>
#include <stddef.h>

#include "DownloaderTestSupport.h"
#include "support/HostFolder.h"
#include "support/Scenario.h"
#include "support/Slots.h"

using namespace httptest;

TEST(HttpDownloaderSlots, InterfacesAndRecordLieAsAHostSeesThem) {
  ExpectSlotOf({
      {"GetTaskID", SlotOf(&IHttpDownloader::GetTaskID), 8},
      {"Execute", SlotOf(&IHttpDownloader::Execute), 10},
      {"Finalize", SlotOf(&IHttpDownloader::Finalize), 17},
      {"Init", SlotOf(&IHttpDownloader::Init), 18},
      {"SetBandWidth", SlotOf(&IHttpDownloader::SetBandWidth), 19},
      {"GetBandWidth", SlotOf(&IHttpDownloader::GetBandWidth), 20},
      {"group Init", SlotOf(&IIPGroupDownloader::Init), 18},
      {"group GetBandWidth", SlotOf(&IIPGroupDownloader::GetBandWidth), 20},
      {"OnTaskSuccess", SlotOf(&IHttpDownloaderEvent::OnTaskSuccess), 1},
      {"OnTaskFail", SlotOf(&IHttpDownloaderEvent::OnTaskFail), 2},
      {"OnProgressChanged", SlotOf(&IHttpDownloaderEvent::OnProgressChanged), 3},
      {"OnRedirect", SlotOf(&IHttpDownloaderEvent::OnRedirect), 4},
      // A worker's sink is registered directly: the first three slots must coincide.
      {"task OnTaskFail", SlotOf(&ITaskExecutorEvent::OnTaskFail), 2},
  });
  EXPECT_EQ(9836u, offsetof(DownloaderParam, saveFileName));
  EXPECT_EQ(10380u, offsetof(DownloaderParam, addressCount));
  EXPECT_EQ(10384u, offsetof(DownloaderParam, addresses));
  EXPECT_EQ(22384u, sizeof(DownloaderParam));

  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IComponent* d = host.CreateComponent(IHttpDownloader::DefaultComponentID, 0);
  ASSERT_NE(nullptr, d);
  EXPECT_EQ(135u, CallSlot<u32>(d, 0));
  CallSlot<void, i32>(d, 9, 41);
  EXPECT_EQ(41, CallSlot<i32>(d, 8));
  EXPECT_EQ(500u, CallSlot<u32>(d, 20));  // before any Init
  EXPECT_EQ(0, CallSlot<i32>(d, 19, 100u));  // no run, no window: nothing changes
  EXPECT_EQ(500u, CallSlot<u32>(d, 20));
  EXPECT_EQ(0.0f, CallSlot<float>(d, 16));
  d->Release(0);
}

namespace {

struct NginxRow {
  const char* name;
  bool withAddress;
  const wchar_t* host;
  const char* path;
  std::string onDisk;  // "-": none
  u32 recordedSize;    // 0: no record
  std::string outcome;
  size_t requests;
  const char* hostHeader;  // as nginx logged it, "" to skip; {port} is the server's port
};

std::string WithPort(std::string text, u16 port) {
  size_t at = text.find("{port}");
  if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
  return text;
}

}  // namespace

TEST(HttpDownloader, TasksOfTheManagerAgainstNginx) {
  const std::string file = Pattern(0, 300000);
  const std::string other = Pattern(9, 300000);
  std::vector<NginxRow> rows = {
      {"an address with a host name sends the name", true, L"files.example", "f/a.bin", "-", 0, "success", 1,
       "host=files.example:{port}"},
      {"a host name alone is connected to", false, L"127.0.0.1", "f/a.bin", "-", 0, "success", 1,
       "host=127.0.0.1:{port}"},
      {"a resume past the end (416) starts over once", true, L"", "f/a.bin", other.substr(0, 250000) + other, 600000,
       "success", 2, ""},
      {"a file already downloaded ends at once", true, L"", "f/a.bin", file, 300000, "success", 0, ""},
      {"a missing file fails with the handler's code", true, L"", "f/missing.bin", "-", 0, Fail(kHttpErrBadStatus), 1,
       ""},
  };
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "f\\a.bin", file);
  for (const NginxRow& row : rows) {
    SCOPED_TRACE(row.name);
    RunDir dir;
    std::wstring target = dir / L"a.bin.TEM";
    TaskRun run;
    if (row.onDisk != "-") WriteBytes(target, row.onDisk);
    if (row.recordedSize != 0) ASSERT_TRUE(StoreRecord(run.host, target, 7, row.recordedSize));
    size_t before = Requests(nginx);
    IHttpDownloader* d = run.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
    ASSERT_NE(nullptr, d);
    auto param = MakeParam(Widen(row.path), target, nginx.port(), row.host, row.withAddress);
    TaskSink sink;
    EXPECT_EQ(row.outcome, run.Run(d, *param, &sink));
    EXPECT_FALSE(sink.offThread);
    EXPECT_EQ(row.requests, Requests(nginx) - before) << nginx.ReadFile("access.log");
    if (row.hostHeader[0] != '\0') {
      EXPECT_NE(std::string::npos, nginx.ReadFile("access.log").find(WithPort(row.hostHeader, nginx.port())));
    }
    if (row.outcome == "success") {
      EXPECT_TRUE(ReadBytes(target) == file);
      if (row.requests > 0) {
        ASSERT_FALSE(sink.progress.empty());
        EXPECT_EQ(std::make_pair(300000u, 300000u), sink.progress.back());
        // Read from this thread after the worker's Finalize.
        EXPECT_EQ(1, d->IsFinished());
        EXPECT_EQ(1.0f, d->GetProgressRate());
      }
    }
    EXPECT_EQ(0, d->SetBandWidth(100));  // the window went with Finalize
    EXPECT_EQ(4000u, d->GetBandWidth());
    d->Release(0);
  }
}

TEST(HttpDownloader, ALimitLoweredFromTheHostThreadSlowsTheRun) {
  // The first hand-over (a batch of up to 255,000 bytes) must come well before half of the file.
  const std::string file = Pattern(3, 700000);
  const u32 kLowered = 150;  // KB/s
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "f\\slow.bin", file);
  RunDir dir;
  std::wstring target = dir / L"slow.bin.TEM";
  TaskRun run;
  IHttpDownloader* d = run.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
  ASSERT_NE(nullptr, d);
  auto param = MakeParam(L"f/slow.bin", target, nginx.port());
  param->bandWidth = 1000;
  TaskSink sink;
  DWORD loweredAt = 0;
  u32 doneAtLowering = 0;
  float rateSeen = -1.0f;
  sink.onProgress = [&](u32 total, u32 done) {
    if (loweredAt != 0) return;
    rateSeen = d->GetProgressRate();
    EXPECT_EQ(1000u, d->GetBandWidth());
    EXPECT_EQ(1, d->SetBandWidth(kLowered));
    loweredAt = GetTickCount();
    doneAtLowering = done;
    EXPECT_EQ(total, 700000u);
  };
  EXPECT_EQ("success", run.Run(d, *param, &sink, 60000));
  ASSERT_NE(0u, loweredAt);
  EXPECT_GT(rateSeen, 0.0f);
  EXPECT_LT(rateSeen, 0.5f);
  DWORD elapsed = GetTickCount() - loweredAt;
  double rate = (700000.0 - doneAtLowering) / (elapsed / 1000.0);
  // Well under what the first limit allowed (1,000 KB/s), near the lowered one.
  EXPECT_LT(rate, 2.0 * kLowered * 1000) << "bytes per second after lowering, over " << elapsed << " ms";
  EXPECT_EQ(kLowered, d->GetBandWidth());
  EXPECT_TRUE(ReadBytes(target) == file);
  EXPECT_TRUE(run.host.LogText().find(L"[Download][CIPGroupDownloader::OnSetBandWith](int 150)") != std::wstring::npos);
  d->Release(0);
}

TEST(HttpDownloader, RefusedRecordsAndRunsEndWithTheirCodes) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  RunDir dir;
  TaskRun run;
  IHttpDownloader* d = run.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
  ASSERT_NE(nullptr, d);

  // Execute before any Init.
  TaskSink first;
  run.manager->AddTask(d, kAddTaskStart, kTaskClassNormal, &first);
  ASSERT_TRUE(PumpUntil([&] { return !first.ends.empty(); }, 5000));
  EXPECT_EQ(std::vector<std::string>{Fail(kDownloaderErrNotInited)}, first.ends);

  // A URL of 259 characters is refused, 258 are taken.
  std::wstring prefix = L"http://127.0.0.1:" + std::to_wstring(nginx.port()) + L"/";
  auto param = MakeParam(std::wstring(258 - prefix.size(), L'p'), dir / L"x.TEM", nginx.port());
  EXPECT_EQ(1, d->Init(param.get()));
  param = MakeParam(std::wstring(259 - prefix.size(), L'p'), dir / L"x.TEM", nginx.port());
  SetLastError(0);
  EXPECT_EQ(0, d->Init(param.get()));
  EXPECT_EQ(kDownloaderErrUrlTooLong, GetLastError());
  EXPECT_EQ(0, d->Init(nullptr));

  // Port 0 builds a URL without a port, which the handler takes as 80.
  param = MakeParam(L"f/a.bin", dir / L"p.TEM", 0);
  param->timeOut = 0;  // 100,000 s, handed to the handler
  run.host.Clear();
  TaskSink second;
  std::string outcome = run.Run(d, *param, &second, 20000);
  EXPECT_EQ(0u, outcome.find("fail")) << outcome;
  std::wstring log = run.host.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"url = http://127.0.0.1/f/a.bin,")) << log.substr(0, 2000);
  d->Release(0);
}

TEST(HttpDownloader, AServerAnsweringEvery416IsAskedTwice) {
  const std::string answer = Pct("HTTP/1.0 416 Requested Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n");
  Peer peer;
  ASSERT_TRUE(StartHttpPeer(peer, {"h,s" + answer + ",c"}));
  RunDir dir;
  std::wstring target = dir / L"r.bin.TEM";
  TaskRun run;
  WriteBytes(target, Pattern(0, 1000));
  ASSERT_TRUE(StoreRecord(run.host, target, 7, 5000));
  IHttpDownloader* d = run.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
  ASSERT_NE(nullptr, d);
  auto param = MakeParam(L"r.bin", target, peer.port());
  TaskSink sink;
  EXPECT_EQ(Fail(kHttpErrResumeMismatch), run.Run(d, *param, &sink));
  PumpFor(500);
  EXPECT_EQ(2, Connections(peer));
  EXPECT_NE(std::string::npos, Request(peer, 0).find("Range: bytes=1000-"));
  EXPECT_EQ(std::string::npos, Request(peer, 1).find("Range:"));
  EXPECT_NE(std::string::npos, Request(peer, 1).find("GET /r.bin HTTP/1.0"));
  EXPECT_EQ(1u, sink.ends.size());
  d->Release(0);
}

TEST(HttpDownloader, AStoppedRunEndsQuietlyAndLeavesNoFile) {
  const std::string file = Pattern(5, 600000);
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "f\\stop.bin", file);
  RunDir dir;
  std::wstring target = dir / L"stop.bin.TEM";
  TaskRun run;
  IHttpDownloader* d = run.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
  ASSERT_NE(nullptr, d);
  auto param = MakeParam(L"f/stop.bin", target, nginx.port());
  param->bandWidth = 60;  // about ten seconds for the file
  param->noDataArriveTimeOut = 1;
  ASSERT_EQ(1, d->Init(param.get()));
  TaskSink sink;
  i32 id = run.manager->AddTask(d, kAddTaskStart, kTaskClassNormal, &sink);
  ASSERT_TRUE(PumpUntil([&] { return !sink.progress.empty(); }, 10000));
  float rate = d->GetProgressRate();
  // The worker stops the task on its own thread (Stop, which cancels the run), then finalises it.
  run.manager->StopTask(id);
  PumpFor(3000);  // past the no-data limit: the cancelled handler's timer is gone
  EXPECT_TRUE(sink.ends.empty());
  EXPECT_FALSE(Exists(target));
  EXPECT_GT(rate, 0.0f);
  EXPECT_LT(rate, 1.0f);
  EXPECT_EQ(0, d->IsFinished());
  EXPECT_EQ(0, d->SetBandWidth(10));
  // Not busy any more: a new record is taken.
  EXPECT_EQ(1, d->Init(param.get()));
  EXPECT_TRUE(run.host.LogText().find(L"[Download][CHttpDownloader::Cancel]") != std::wstring::npos);
  d->Release(0);
}

// A downloader that lives on keeps the process's copy of the download records between its runs:
// the records are not saved whole at the end of every run (a host's workers all between files at
// once did that, and paid a new read of every record after it), only when the last holder goes.
TEST_SCENARIO(downloader_records_between_runs) {
  u16 port = static_cast<u16>(_wtoi(ChildArgument().c_str()));
  TaskRun run;
  CHILD_CHECK(run.manager != nullptr, "manager");
  std::wstring registry = HostPath(L"config\\CacheConfig.xml");
  IHttpDownloader* d = run.host.Create<IHttpDownloader>(IHttpDownloader::DefaultComponentID);
  CHILD_CHECK(d != nullptr, "downloader");
  for (const wchar_t* name : {L"first.bin", L"second.bin"}) {
    auto param = MakeParam(L"f/a.bin", HostPath(name), port);
    TaskSink sink;
    CHILD_CHECK(run.Run(d, *param, &sink) == "success", Narrow(name));
    CHILD_CHECK(ReadBytes(registry).find(Narrow(name)) == std::string::npos, "saved whole after " + Narrow(name));
    CHILD_CHECK(ReadBytes(registry + L".log").find(Narrow(name)) != std::string::npos, "logged " + Narrow(name));
  }
  d->Release(0);
  std::string saved = ReadBytes(registry);
  CHILD_CHECK(saved.find("first.bin") != std::string::npos && saved.find("second.bin") != std::string::npos,
              "saved whole once the downloader went: " + saved);
  return ChildFinish();
}

TEST(HttpDownloader, ALivingDownloaderKeepsTheRecordsLoadedBetweenRuns) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "f\\a.bin", Pattern(3, 20000));
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  HostFolder::Result result = folder.Run("downloader_records_between_runs", std::to_wstring(nginx.port()));
  EXPECT_EQ(0u, result.exitCode) << result.report;
}
