// The demo host's progress line over the engine's progress events: the engine's total grows as
// each file's size arrives (and falls when a file is retried), and the line must never go back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <wchar.h>

#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "ProgressLine.h"
#include "support/Scenario.h"

using namespace Vorel;
using namespace enginetest;

namespace {

const wchar_t kType[] = L"game";

// What a reader of the line takes from it: megabytes received and files in place.
struct Shown {
  double mb = 0, pct = 0;
  unsigned files = 0;
  bool percent = false;
};

Shown Read(const std::wstring& line) {
  Shown s;
  double a = 0, b = 0, rate = 0;
  unsigned files = 0, wanted = 0;
  if (swscanf(line.c_str(), L" %lf%% of %lf MB %lf KB/s %u of %u", &a, &b, &rate, &files, &wanted) == 5) {
    s.mb = a * b / 100.0;
    s.pct = a;
    s.percent = true;
  } else if (swscanf(line.c_str(), L" %lf MB %lf KB/s %u of %u", &a, &rate, &files, &wanted) == 4) {
    s.mb = a;
  } else {
    s.mb = -1;
  }
  s.files = files;
  return s;
}

// Each line read back against the one before: never fewer bytes or files.
struct Watcher {
  ProgressLine line;
  std::vector<std::wstring> lines;
  std::string backwards;
  Shown last;
  void Show(u32 elapsedMs) {
    std::wstring text = line.Text(elapsedMs);
    Shown now = Read(text);
    if (now.mb < 0) backwards += "unreadable line: " + std::string(text.begin(), text.end()) + "\n";
    bool back = now.mb + 0.05 < last.mb || now.files < last.files || (last.percent && !now.percent) ||
                (last.percent && now.pct < last.pct);
    if (!lines.empty() && back) {
      backwards += std::string(lines.back().begin(), lines.back().end()) + " -> " + std::string(text.begin(), text.end()) + "\n";
    }
    lines.push_back(text);
    last = now;
  }
};

const u32 kMiB = 1024 * 1024;

}  // namespace

TEST(DemoProgressLine, NeverGoesBackWhileTotalsGrowOrFilesRestart) {
  struct Event {
    enum { kProgress, kSuccess, kFail } kind;
    i32 list;
    u32 total, done;
  };
  struct Row {
    const char* name;
    u32 wanted;
    std::vector<Event> events;
    bool endsWithPercent;
  };
  const u32 f50 = 50 * kMiB;
  const std::vector<Row> rows = {
      // Three 50 MiB files: the first event knows one size of three (93.1% and then 89.0% of the
      // engine's sums).
      {"a total that grows", 3,
       {{Event::kProgress, 2, f50, 48800000}, {Event::kProgress, 2, 2 * f50, 93300000},
        {Event::kProgress, 2, 3 * f50, 100000000}, {Event::kProgress, 2, 3 * f50, 3 * f50}, {Event::kSuccess, 2, 3, 0}},
       true},
      {"a file retried from 0", 2,
       {{Event::kProgress, 3, 2 * kMiB, kMiB}, {Event::kProgress, 3, kMiB, 0}, {Event::kProgress, 3, 2 * kMiB, kMiB / 2},
        {Event::kProgress, 3, 2 * kMiB, 2 * kMiB}, {Event::kSuccess, 3, 2, 0}},
       true},
      {"two lists, one failing", 4,
       {{Event::kProgress, 4, kMiB, kMiB}, {Event::kProgress, 5, 3 * kMiB, kMiB}, {Event::kSuccess, 4, 2, 0},
        {Event::kProgress, 5, 4 * kMiB, 2 * kMiB}, {Event::kFail, 5, 0, 0}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Watcher w;
    w.line.Want(row.wanted);
    u32 ms = 0;
    for (const Event& e : row.events) {
      if (e.kind == Event::kProgress) w.line.Progress(e.list, e.total, e.done);
      if (e.kind == Event::kSuccess) w.line.Succeeded(e.list, e.total);
      if (e.kind == Event::kFail) w.line.Failed(e.list);
      w.Show(ms += 250);
    }
    EXPECT_EQ("", w.backwards);
    for (size_t i = 0; i + 1 < w.lines.size(); ++i) EXPECT_FALSE(Read(w.lines[i]).percent) << "no percent while sizes come in";
    EXPECT_EQ(row.endsWithPercent, w.last.percent);
    if (row.endsWithPercent) {
      EXPECT_NE(std::wstring::npos, w.lines.back().find(L"100.0%")) << w.lines.back().c_str();
    }
  }
}

// The engine's own events for a list of three files, as the demo gets them: the first event
// knows one file's size only, and the line over them never goes back.
TEST_SCENARIO(demo_line_over_the_engine) {
  std::vector<std::pair<std::string, unsigned long long>> files = {{"a.bin", 3000000}, {"b.bin", 2000000}, {"c.bin", 1000000}};
  Peer nginx;
  bool ok = StartNginx(nginx);
  for (const auto& f : files) ok = ok && ServeRandom(nginx, "g/" + f.first, f.second);
  CHILD_CHECK(ok, nginx.error());
  if (!ok) return ChildFinish();
  WriteTypes(nginx.port(), {{kType, L"g", L"dl", true}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  EngineHost run;
  Watcher w;
  u32 firstTotal = 0, lastTotal = 0;
  DWORD start = GetTickCount();
  run.sink.onEvent = [&](const EngineEvent& e) {
    if (e.kind == EngineEvent::kProgress) {
      if (firstTotal == 0) firstTotal = e.a;
      lastTotal = e.a;
      w.line.Progress(e.taskId, e.a, e.b);
    } else if (e.kind == EngineEvent::kSuccess) {
      w.line.Succeeded(e.taskId, static_cast<u32>(e.files.Count));
    } else if (e.kind == EngineEvent::kError) {
      w.line.Failed(e.taskId);
    }
    w.Show(GetTickCount() - start);
  };
  DownloadFileList list = MakeList(kType, {L"a.bin", L"b.bin", L"c.bin"});
  i32 id = run.engine->Download(&list, 0, 1);
  w.line.Want(static_cast<u32>(list.Count));
  CHILD_CHECK(id >= 2 && run.PumpUntilEnded(id), "the list ends");
  CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  CHILD_CHECK(firstTotal > 0 && firstTotal < lastTotal && lastTotal == 6000000u,
              "the engine's total grows: " + std::to_string(firstTotal) + " to " + std::to_string(lastTotal));
  CHILD_CHECK(w.backwards.empty(), w.backwards);
  CHILD_CHECK(!w.lines.empty() && w.lines.back().find(L"100.0%") != std::wstring::npos &&
                  w.lines.back().find(L"3 of 3 files") != std::wstring::npos,
              "the last line");
  return ChildFinish();
}

TEST(DemoProgressLine, NeverGoesBackOverTheEnginesEvents) { ExpectScenarioPasses("demo_line_over_the_engine"); }
