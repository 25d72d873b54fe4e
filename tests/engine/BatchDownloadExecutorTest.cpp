// The batch download executor (139) through DruBase.dll as the download engine drives it: HTTP
// items run as downloaders on a real multi-thread task manager (948) against nginx and a scripted
// peer, peer-to-peer items go to a test center given by SetP2PCenter; files land in place only
// when the whole batch has arrived, and every batch ends with exactly one event.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DownloadBlocks.h"
#include "TaskTestSupport.h"
#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "support/LinuxShell.h"
#include "support/Peer.h"
#include "support/Pump.h"
#include "support/TempDir.h"
#include "vorel/IBatchDownloadExecutor.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/IP2PCenter.h"
#include "vorel/IStrategyManager.h"
#include "vorel/ITaskManager.h"

using namespace Vorel;

namespace {

// Takes executors along one path: Config describes the server and folder, Executor wires in the
// recording manager and the sink, Add queues a file, and Execute starts the batch.
// RecordingManager passes requests to the real manager and TestCenter plays the peer-to-peer side,
// both writing down calls they get. HTTP results arrive while the test thread pumps, whereas the
// tests fire the center's events themselves. Downloads go to a .TEM file beside the target, so the
// folder is checked as well as the events in BatchSink. Executors must be released before the
// objects lent to them.
enum : i32 { kBatchId = 7 };
enum : u32 { kNoVersion = 0xFFFFFFFF, kClosedEarly = 0x2C00015A, kBadStatus = 0x2C000154 };

// Byte i mixes i*31 with seed*7 and i/97. The last term breaks the 256-byte repeat, so data at a
// wrong offset shows up, and the seed tells files apart: with seed 1 the first byte is 7 and byte
// 100 is 3108 & 0xFF = 36.
std::string Bytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 97) & 0xFF);
  return s;
}

// An existing file is cut to zero first, so no old tail remains behind shorter content. A
// read-only target can't be opened this way, which is why callers set that attribute after
// writing.
void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD n = 0;
  WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(f);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Gives bare names, which callers join with the folder through L. No match at all makes the search
// handle invalid and the list empty.
std::vector<std::wstring> TemFiles(const std::wstring& dir) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileW((dir + L"\\*.TEM").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) return out;
  do out.push_back(data.cFileName);
  while (FindNextFileW(h, &data));
  FindClose(h);
  return out;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

bool StartNginx(Peer& peer) {
  bool ok = peer.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx-download.conf"},
                              "nginx-download.conf.in");
  if (ok) {
    // One call makes one level, so www has to exist before res.
    CreateDirectoryW(peer.WinPath("www").c_str(), nullptr);
    CreateDirectoryW(peer.WinPath("www\\res").c_str(), nullptr);
  }
  return ok;
}

// Turns events into text so that a whole sequence can be compared at once. A second end event
// would show as an extra entry in ends, and maxTotal keeps the largest total seen over all kinds
// of progress.
class BatchSink : public IEventImpl<IBatchDownloadExecutorEvent, 1> {
 public:
  void OnBatchSuccess(i32 id) override { ends.push_back("success " + std::to_string(id)); }
  void OnBatchFail(i32 id, u32 code) override {
    char text[48];
    snprintf(text, sizeof text, "fail %d 0x%08X", id, code);
    ends.push_back(text);
  }
  void OnProgressChanged(i32 id, u32 total, u32 done, u32 r1, u32 r2) override { Note("progress", id, total, done, r1, r2); }
  void OnProgressVerify(i32 id, u32 total, u32 done, u32 r1, u32 r2) override { Note("verify", id, total, done, r1, r2); }
  void OnProgressFixing(i32 id, u32 total, u32 done, u32 r1, u32 r2) override { Note("fixing", id, total, done, r1, r2); }
  void OnProgressUpdating(i32 id, u32 total, u32 done, u32 r1, u32 r2) override { Note("updating", id, total, done, r1, r2); }
  std::vector<std::string> ends, progress;
  u32 maxTotal = 0;

 private:
  // Writes total before done: 6500/6250 means 6250 of 6500. r1 and r2 are kept as they came.
  void Note(const char* kind, i32 id, u32 total, u32 done, u32 r1, u32 r2) {
    char text[96];
    snprintf(text, sizeof text, "%s %d %u/%u %u,%u", kind, id, total, done, r1, r2);
    progress.push_back(text);
    maxTotal = std::max(maxTotal, total);
  }
};

// The real multi-thread task manager behind a seam that notes what the executor asks of it.
// A test object that stands where a component of this id would: its users only borrow it.
template <class I, u32 id>
using Borrowed = tasktest::TTestComponent<I, id>;

// Passes all calls on, and notes adds, removals, priorities and moves as text. The real manager is
// borrowed: the fixture releases it after the executors, whose end may still call in here.
class RecordingManager : public Borrowed<ITaskManager, IMultiThreadTaskManager::DefaultComponentID> {
 public:
  explicit RecordingManager(ITaskManager* real) : real_(real) {}
  i32 AddTask(ITaskExecutor* task, u32 flags, u32 priority, ITaskExecutorEvent* sink) override {
    i32 id = real_->AddTask(task, flags, priority, sink);
    calls.push_back("add " + std::to_string(id));
    return id;
  }
  void StartAllHeldTasks() override { real_->StartAllHeldTasks(); }
  void BeginShutdown() override { real_->BeginShutdown(); }
  ITaskExecutor* RemoveTask(i32 id) override {
    calls.push_back("remove " + std::to_string(id));
    return real_->RemoveTask(id);
  }
  float GetTaskProgressRate(i32 id) override { return real_->GetTaskProgressRate(id); }
  i32 StartHeldTask(i32 id) override { return real_->StartHeldTask(id); }
  void StopTask(i32 id) override { real_->StopTask(id); }
  i32 CancelTask(i32 id) override { return real_->CancelTask(id); }
  void SetPriority(i32 id, u32 p) override {
    calls.push_back("priority " + std::to_string(id) + " " + std::to_string(p));
    real_->SetPriority(id, p);
  }
  void RaisePriorityBy(i32 id, i32 d) override { real_->RaisePriorityBy(id, d); }
  void AdvanceTask(i32 id, i32 places) override {
    calls.push_back("advance " + std::to_string(id) + " " + std::to_string(places));
    real_->AdvanceTask(id, places);
  }
  ITaskExecutor* GetTask(i32 id) override { return real_->GetTask(id); }
  ITaskExecutor* GetFirstTask() override { return real_->GetFirstTask(); }
  ITaskExecutor* GetNextTask() override { return real_->GetNextTask(); }
  void SetMaxParallelTasks(i32 n) override { real_->SetMaxParallelTasks(n); }
  i32 GetMaxParallelTasks() override { return real_->GetMaxParallelTasks(); }
  i32 NewTaskId() override { return real_->NewTaskId(); }
  bool Called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }
  std::vector<std::string> calls;

 private:
  ITaskManager* real_;
};

// A center that notes its calls and answers Download from a script; the test fires its events.
class TestCenter : public Borrowed<IP2PCenter, kP2PCenterComId> {
 public:
  void AddEventSink(IEvent* sink, u32 cookie) override {
    calls.push_back("sink+ " + std::to_string(cookie));
    sink_ = static_cast<IP2PCenterEvent*>(sink);
  }
  i32 RemoveEventSink(IEvent* sink) override {
    calls.push_back("sink-");
    // Several executors share one center in turn. One that leaves late must not cut off the sink
    // of its successor, so the field is cleared just for a matching sink.
    if (sink_ == static_cast<IP2PCenterEvent*>(sink)) sink_ = nullptr;
    return 1;
  }
  i32 Download(P2PDownloadRequest* r) override {
    calls.push_back("download " + Narrow(r->Url));
    saves.push_back(r->SavePath);
    requests.push_back(*r);
    // Answers are used up in order: -1 refuses, 0 means the file is complete already, and a larger
    // number is the new task's id. With none left the download is refused.
    i32 id = answers.empty() ? -1 : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return id;
  }
  i32 StopTask(i32 id) override {
    calls.push_back("stop " + std::to_string(id));
    return 1;
  }
  i32 DeleteTask(i32 id) override {
    calls.push_back("delete " + std::to_string(id));
    return 1;
  }
  i32 ApplySpeedLimit(i32, u32) override { return 0; }
  i32 SetTaskSpeedLimit(i32, u32) override { return 0; }
  i32 SetSpeedLimit(u32, u32, i32) override { return 1; }
  i32 SetTaskOption(i32, u32) override { return 0; }
  i32 SetProxy(ProxyInfo* proxy) override {
    calls.push_back("proxy " + Narrow(proxy->ProxyIP));
    return 1;
  }
  void EnableSpeedLimit(i32) override {}
  void IsZRDownload(i32* out) override { *out = 1; }
  i32 LoadP2PModule() override { return 1; }
  i32 ReleaseP2PModule() override { return 1; }
  void SetClientType(i32) override {}

  IP2PCenterEvent* sink() const { return sink_; }
  std::vector<i32> answers;
  std::vector<std::string> calls;
  std::vector<std::wstring> saves;
  std::vector<P2PDownloadRequest> requests;

 private:
  IP2PCenterEvent* sink_ = nullptr;
};

// One host with a real task manager, download configurations and executors made through the
// exports, and a fresh local folder.
class Batch : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.Load());
    host.Control(L"reset");
    real = host.Create<ITaskManager>(IMultiThreadTaskManager::DefaultComponentID);
    ASSERT_NE(nullptr, real);
    manager.reset(new RecordingManager(real));
    local = dir.path();
  }
  // Order matters: executors may still stop tasks through the manager and the center, so they go
  // first, then the configurations and the real manager. The unload check is last, when nothing
  // made here should be left.
  void TearDown() override {
    for (IBatchDownloadExecutor* e : executors) e->Release(0);
    for (IDownloadConfig* c : configs) c->Release(0);
    if (real != nullptr) real->Release(0);
    host.Control(L"reset");
    host.ReleaseSingletons();
    EXPECT_EQ(1, host.VorelDllCanUnloadNow());
  }
  // A download type whose files come from res/ of the server at 127.0.0.1:port into the folder.
  IDownloadConfig* Config(u16 port, const std::wstring& serverPath = L"res/", bool p2p = false) {
    // The folder is read here, so a test that wants another one must change local before it calls
    // Config.
    auto block = MakeBlock(serverPath, local + L"\\", L"", {L"127.0.0.1"});
    block->IPPortPackets[0].port = port;
    block->BandWidth = 0;
    if (p2p) wcscpy(block->P2PParam.TCPServerIP, L"10.1.1.1");
    IDownloadConfig* c = host.Create<IDownloadConfig>(IDownloadConfig::DefaultComponentID);
    EXPECT_EQ(1, c->Init(block.get()));
    configs.push_back(c);
    return c;
  }
  // Retries count from the first failure: 0 lets that failure end the batch, 2 allows three starts
  // in all. The executor is released by TearDown unless a test takes it out of the list and
  // releases it itself.
  IBatchDownloadExecutor* Executor(u32 period = 0, u32 retries = 0) {
    IBatchDownloadExecutor* e = host.Create<IBatchDownloadExecutor>(IBatchDownloadExecutor::DefaultComponentID);
    EXPECT_NE(nullptr, e);
    e->SetRetryParam(period, retries);
    EXPECT_EQ(1, e->SetMultiThreadTaskManager(manager.get()));
    e->SetTaskID(kBatchId);
    e->AddEventSink(&sink, 0);
    executors.push_back(e);
    return e;
  }
  // One configuration serves many files: SetCurrentFile names the next one, and AddDownloadItem
  // must take what it needs at once, as the following Add overwrites the name. False if either
  // step refuses.
  bool Add(IBatchDownloadExecutor* e, IDownloadConfig* c, const wchar_t* file, u32 downloader = kDownloaderIdHttp) {
    return c->SetCurrentFile(file) == 1 && e->AddDownloadItem(c, downloader, kTaskClassNormal, kNoVersion, 0, 1) == 1;
  }
  // Stops at the first end event, or gives false when ms runs out. Several tests go on pumping
  // afterwards to give an unwanted second event time to come.
  bool WaitEnd(unsigned long ms = 60000) {
    return PumpUntil([&] { return !sink.ends.empty(); }, ms);
  }
  std::wstring L(const std::wstring& name) const { return local + L"\\" + name; }

  HostLibrary host;
  ITaskManager* real = nullptr;
  std::unique_ptr<RecordingManager> manager;
  std::vector<IBatchDownloadExecutor*> executors;
  std::vector<IDownloadConfig*> configs;
  BatchSink sink;
  TestCenter center;  // outlives the executors, which leave it at their release
  TempDir dir;
  std::wstring local;
};

TEST_F(Batch, TwentyFilesArriveAndMoveIntoPlaceTogether) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  IDownloadConfig* c = Config(nginx.port());
  IBatchDownloadExecutor* e = Executor();
  // A null configuration is refused and takes up no slot, as twenty files still fit afterwards.
  EXPECT_EQ(0, e->AddDownloadItem(nullptr, kDownloaderIdHttp, kTaskClassNormal, kNoVersion, 0, 1));
  u32 sum = 0;
  std::vector<std::string> served;
  for (int i = 0; i < 20; ++i) {
    // Sizes are 17, 1017 and so on up to 19017, which makes 190340 bytes in all.
    std::string bytes = Bytes(1000 * i + 17, i);
    served.push_back(bytes);
    sum += static_cast<u32>(bytes.size());
    wchar_t name[16];
    swprintf(name, L"f%02d.bin", i);
    WriteFileBytes(nginx.WinPath("www\\res\\" + Narrow(name)), bytes);
    ASSERT_TRUE(Add(e, c, name, i % 2 ? kDownloaderIdIPGroup : kDownloaderIdHttp)) << i;
  }
  EXPECT_FALSE(Add(e, c, L"f20.bin")) << "a 21st file";
  WriteFileBytes(L(L"f03.bin"), "old");
  WriteFileBytes(L(L"f05.bin"), "old read-only");
  SetFileAttributesW(L(L"f05.bin").c_str(), FILE_ATTRIBUTE_READONLY);

  ASSERT_EQ(1, e->Execute());
  EXPECT_EQ(0, e->IsFinished());
  ASSERT_TRUE(WaitEnd());
  PumpFor(300);
  EXPECT_EQ(std::vector<std::string>{"success 7"}, sink.ends);
  for (int i = 0; i < 20; ++i) {
    wchar_t name[16];
    swprintf(name, L"f%02d.bin", i);
    EXPECT_TRUE(served[i] == TempDir::Read(L(name))) << i;
  }
  EXPECT_TRUE(TemFiles(local).empty());
  // The total covers the whole batch, so its peak equals the sum of the file sizes.
  EXPECT_EQ(sum, sink.maxTotal);
  EXPECT_FALSE(sink.progress.empty());
  // find gives 0 just when the text starts with the prefix, so this also shows that no verify,
  // fixing or updating event came.
  for (const std::string& p : sink.progress) EXPECT_EQ(0u, p.find("progress 7 ")) << p;
  EXPECT_EQ(1, e->IsFinished());
}

// Each row: the files of one batch and what the end must leave behind.
TEST_F(Batch, FailuresEndOnceAndKeepTheOldFiles) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  const std::string aBytes = Bytes(5000, 1), bBytes = Bytes(7000, 2);
  WriteFileBytes(nginx.WinPath("www\\res\\a.bin"), aBytes);
  WriteFileBytes(nginx.WinPath("www\\res\\b.bin"), bBytes);
  struct Row {
    const char* name;
    std::vector<const wchar_t*> files;  // "!" prefix: no such file on the server
    bool oldAIsNew;                     // the local a.bin already holds the server's bytes
    bool lockA;                         // a.bin held open (without delete sharing) during the run
    bool readOnlyTem;                   // a read-only a.bin.TEM is left from before
    std::string end;
    bool aReplaced, temLeft;
  } rows[] = {
      {"a missing file fails the batch with its code", {L"a.bin", L"!c.bin"}, false, false, false,
       "fail 7 0x2C000154", false, true},
      {"a local file that cannot be replaced fails the move", {L"a.bin", L"b.bin"}, false, true, false,
       "fail 7 0x2C00015E", false, true},
      {"a locked local file already holding the bytes is as good as moved", {L"a.bin", L"b.bin"}, true, true, false,
       "success 7", true, false},
      {"a read-only temporary file from before is downloaded afresh", {L"a.bin", L"b.bin"}, false, false, true,
       "success 7", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Executors of earlier rows live until TearDown and the folder is shared, so old events and
    // leftover .TEM files are cleared first. DeleteFileW refuses read-only files, hence the
    // attribute change.
    sink.ends.clear();
    for (const std::wstring& t : TemFiles(local)) {
      SetFileAttributesW(L(t).c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(L(t).c_str());
    }
    const std::string oldA = row.oldAIsNew ? aBytes : "old a";
    WriteFileBytes(L(L"a.bin"), oldA);
    if (row.readOnlyTem) {
      WriteFileBytes(L(L"a.bin.TEM"), "stale");
      SetFileAttributesW(L(L"a.bin.TEM").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    // Without FILE_SHARE_DELETE others may read and write the file but not rename or delete it, so
    // putting a new one in its place fails.
    HANDLE lock = row.lockA ? CreateFileW(L(L"a.bin").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr)
                            : INVALID_HANDLE_VALUE;
    IDownloadConfig* c = Config(nginx.port());
    IBatchDownloadExecutor* e = Executor();
    // The mark is cut off before the name is added: !c.bin asks for c.bin, which was never put on
    // the server.
    for (const wchar_t* f : row.files) ASSERT_TRUE(Add(e, c, f[0] == L'!' ? f + 1 : f));
    ASSERT_EQ(1, e->Execute());
    ASSERT_TRUE(WaitEnd());
    PumpFor(2100);  // past a retry tick: nothing more may come
    if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);
    EXPECT_EQ(std::vector<std::string>{row.end}, sink.ends);
    EXPECT_TRUE((row.aReplaced || row.oldAIsNew ? aBytes : oldA) == TempDir::Read(L(L"a.bin")));
    EXPECT_EQ(row.temLeft, !TemFiles(local).empty());
  }
}

// The local folder on a 1 MB tmpfs and a 3 MB file: the batch fails with the file's code and the
// installed file stays as it was.
TEST_F(Batch, FullDiskFailsTheBatchAndKeepsTheOldFile) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  // 3 << 20 is 3145728 bytes, three times what the mounted disk can hold.
  WriteFileBytes(nginx.WinPath("www\\res\\big.bin"), Bytes(3 << 20, 9));
  WriteFileBytes(nginx.WinPath("www\\res\\small.bin"), Bytes(1000, 8));
  TempDir scripts;
  local = dir / L"disk";
  const std::string target = "'" + UnixPath(local) + "'";
  ShellRun mount = RunLinuxShell(scripts, "mkdir -p " + target + " && mount -t tmpfs -o size=1m tmpfs " + target);
  ASSERT_TRUE(mount.finished && mount.exitCode == 0) << mount.output << " (mounting a tmpfs needs root)";
  // Unmounts on any way out of the test once the mount stands, a failed ASSERT included. It is
  // declared after scripts and so destroyed before it, while the reference still holds.
  struct Unmount {
    TempDir& scripts;
    std::string target;
    ~Unmount() { RunLinuxShell(scripts, "umount " + target); }
  } unmount{scripts, target};
  WriteFileBytes(L(L"big.bin"), "installed");
  IDownloadConfig* c = Config(nginx.port());
  IBatchDownloadExecutor* e = Executor();
  ASSERT_TRUE(Add(e, c, L"small.bin") && Add(e, c, L"big.bin"));
  ASSERT_EQ(1, e->Execute());
  ASSERT_TRUE(WaitEnd());
  PumpFor(300);
  EXPECT_EQ(std::vector<std::string>{"fail 7 0x2C00015C"}, sink.ends) << "too little disk space";
  EXPECT_EQ("installed", TempDir::Read(L(L"big.bin")));
  EXPECT_FALSE(Exists(L(L"small.bin"))) << "nothing moves before the whole batch is there";
  // Released here and not in TearDown: the unmount runs when the test body ends, and a file still
  // open on the disk would make it fail as busy. The list is then cleared so that TearDown doesn't
  // release them again.
  for (IBatchDownloadExecutor* x : executors) x->Release(0);
  executors.clear();
}

// A list that ends through the task manager moves its files on a pool thread: a move that fails
// there still fails the list with its code, and an executor released before the end was reported
// waits for its moves and reports nothing.
TEST_F(Batch, MovesOffTheHostThreadReportOnItOrNotAtAll) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  const wchar_t* names[] = {L"m0.bin", L"m1.bin", L"m2.bin", L"m3.bin"};
  std::vector<std::string> served;
  for (int i = 0; i < 4; ++i) {
    served.push_back(Bytes(3000 + 100 * i, 20 + i));
    WriteFileBytes(nginx.WinPath("www\\res\\" + Narrow(names[i])), served[i]);
  }
  WriteFileBytes(L(L"m3.bin"), "old m3");
  // Holding m3.bin open without delete sharing lets the download finish but makes its move fail.
  HANDLE lock = CreateFileW(L(L"m3.bin").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  IDownloadConfig* c = Config(nginx.port());
  IBatchDownloadExecutor* e = Executor();
  for (const wchar_t* name : names) ASSERT_TRUE(Add(e, c, name));
  ASSERT_EQ(1, e->Execute());
  ASSERT_TRUE(WaitEnd());
  CloseHandle(lock);
  PumpFor(300);
  EXPECT_EQ(std::vector<std::string>{"fail 7 0x2C00015E"}, sink.ends);
  EXPECT_EQ("old m3", TempDir::Read(L(L"m3.bin")));

  // Released as soon as its last file is in, mostly before the moves are reported.
  sink.ends.clear();
  // Both the .TEM files and the moved ones go, so what is found at the end comes from the second
  // executor.
  for (const std::wstring& t : TemFiles(local)) DeleteFileW(L(t).c_str());
  for (const wchar_t* name : names) DeleteFileW(L(name).c_str());
  manager->calls.clear();
  e = Executor();
  for (const wchar_t* name : names) ASSERT_TRUE(Add(e, c, name));
  ASSERT_EQ(1, e->Execute());
  // The executor takes each finished task out of the manager, so four removals mean that all four
  // files are in. The calls were cleared above because the first batch left its own.
  ASSERT_TRUE(PumpUntil([&] { return std::count_if(manager->calls.begin(), manager->calls.end(), [](const std::string& call) {
                                       return call.compare(0, 7, "remove ") == 0;
                                     }) == 4; }, 60000));
  // The end may or may not have been reported by now, so the later count is compared with this one
  // and not with zero.
  size_t endsAtRelease = sink.ends.size();
  // Taken out of the list first, since it is released here and TearDown must not do so again.
  executors.pop_back();
  e->Release(0);
  PumpFor(500);
  EXPECT_EQ(endsAtRelease, sink.ends.size()) << "nothing is reported after the release";
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(served[i] == TempDir::Read(L(names[i]))) << i << ": the moves ran to their end";
  EXPECT_TRUE(TemFiles(local).empty());
}

TEST_F(Batch, DownloaderThatCannotBeCreatedStopsTheStart) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  for (const char* f : {"a.bin", "b.bin", "d.bin", "e.bin"}) WriteFileBytes(nginx.WinPath(std::string("www\\res\\") + f), Bytes(3000, 5));
  // Makes the host refuse to create component 952, the downloader asked for by the third item; the
  // others can still be made.
  host.Control(L"refuse 952");
  IDownloadConfig* c = Config(nginx.port());
  IBatchDownloadExecutor* e = Executor();
  ASSERT_TRUE(Add(e, c, L"a.bin") && Add(e, c, L"b.bin") && Add(e, c, L"x.bin", kDownloaderIdUrlGroup) &&
              Add(e, c, L"d.bin") && Add(e, c, L"e.bin"));
  // Items start in list order: the first two get ids 2 and 3, then the third fails and Execute
  // gives up with -1.
  EXPECT_EQ(-1, e->Execute());
  EXPECT_NE(std::wstring::npos,
            host.LogText().find(L"[Download][CBatchDownloadExecutor::Download]Download Create Fail ! component id = 【 952 】"));
  EXPECT_EQ((std::vector<std::string>{"add 2", "add 3"}), manager->calls) << "the fourth and fifth are never started";
  PumpFor(500);
  // The engine releases a failed executor; that stops the two files already started.
  executors.clear();
  e->Release(0);
  EXPECT_TRUE(manager->Called("remove 2") && manager->Called("remove 3"));
  // Leaves time for a late event. The failure was already told by Execute's return value, so the
  // sink must stay empty, and neither file may reach its place.
  PumpFor(2500);
  EXPECT_TRUE(sink.ends.empty());
  EXPECT_FALSE(Exists(L(L"a.bin")) || Exists(L(L"d.bin")));

  // An empty batch counts as finished from the start. The caller has to take the 0 from Execute as
  // the end, because no event follows.
  IBatchDownloadExecutor* empty = Executor();
  EXPECT_EQ(0, empty->Execute()) << "nothing to download";
  EXPECT_EQ(1, empty->IsFinished());
  EXPECT_FLOAT_EQ(1.0f, empty->GetProgressRate());
  PumpFor(2500);
  EXPECT_TRUE(sink.ends.empty());
}

// The peer drops the body part way; the retry timer starts the file again, which resumes.
TEST_F(Batch, FilesThatFailAreRetriedUpToTheLimit) {
  // Connections are one plus the retries used: 1 + 1 = 2 in the first row, 1 + 2 = 3 in the
  // second. The body stops after 1500 or 100 of the 4000 promised bytes, which is how the
  // downloader can tell that it was cut. The second row's single script serves all three
  // connections.
  struct Row {
    const char* name;
    u32 retries;
    std::vector<std::string> scripts;
    std::string end;
    int connections;
  } rows[] = {
      {"one drop, then the whole file", 1, {"h,s" + PeerPct("HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n") + ",b0:1500,x",
                                            "h,s" + PeerPct("HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n") + ",b0:4000"},
       "success 7", 2},
      {"drops every time: started three times in all", 2,
       {"h,s" + PeerPct("HTTP/1.0 200 OK\r\nContent-Length: 4000\r\n\r\n") + ",b0:100,x"}, "fail 7 0x2C00015A", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sink.ends.clear();
    Peer peer;
    ASSERT_TRUE(peer.StartScript("http_peer.py", row.scripts)) << peer.error();
    IDownloadConfig* c = Config(peer.port());
    IBatchDownloadExecutor* e = Executor(2, row.retries);
    ASSERT_TRUE(Add(e, c, L"r.bin"));
    ASSERT_EQ(1, e->Execute());
    ASSERT_TRUE(WaitEnd(60000));
    EXPECT_EQ(std::vector<std::string>{row.end}, sink.ends);
    EXPECT_EQ(row.connections, atoi(peer.ReadFile("count").c_str()));
    if (row.end == "success 7") {
      std::string want(4000, '\0');
      // Rebuilds the peer's pattern: byte 300, for example, is (2100 + 1) & 0xFF = 53.
      for (size_t j = 0; j < want.size(); ++j) want[j] = static_cast<char>((j * 7 + j / 251) & 0xFF);  // http_peer.py's
      EXPECT_TRUE(want == TempDir::Read(L(L"r.bin")));
      EXPECT_TRUE(TemFiles(local).empty());
    }
    DeleteFileW(L(L"r.bin").c_str());
    for (const std::wstring& t : TemFiles(local)) DeleteFileW(L(t).c_str());
  }
}

TEST_F(Batch, PeerToPeerFilesGoThroughTheCenter) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx)) << nginx.error();
  const std::string hBytes = Bytes(6000, 3);
  WriteFileBytes(nginx.WinPath("www\\res\\h.bin"), hBytes);
  center.answers = {2};  // the task manager's first id too
  IDownloadConfig* http = Config(nginx.port());
  IDownloadConfig* p2p = Config(8090, L"res/", true);
  IBatchDownloadExecutor* e = Executor();
  e->SetP2PCenter(&center);
  ASSERT_NE(nullptr, center.sink());
  ProxyInfo proxy = {};
  wcscpy(proxy.ProxyIP, L"127.0.0.9");
  proxy.ProxyType = kProxySocks5;
  e->SetProxy(&proxy);
  ASSERT_TRUE(Add(e, p2p, L"p.bin", kDownloaderIdP2P));
  ProxyInfo none = {};
  e->SetProxy(&none);
  ASSERT_TRUE(Add(e, http, L"h.bin"));
  WriteFileBytes(L(L"p.bin"), "installed");

  ASSERT_EQ(1, e->Execute());
  // Proxy first, then the download of the temporary file; the installed file is untouched.
  ASSERT_EQ((std::vector<std::string>{"sink+ 0", "proxy 127.0.0.9", "download http://127.0.0.1:8090/res/p.bin"}),
            center.calls);
  EXPECT_EQ(L(L"p.bin.TEM"), center.saves[0]);
  EXPECT_EQ(100000u, center.requests[0].TimeOut);
  EXPECT_EQ(std::wstring(L"10.1.1.1"), center.requests[0].P2PParam.TCPServerIP);
  EXPECT_EQ("installed", TempDir::Read(L(L"p.bin")));
  ASSERT_TRUE(PumpUntil([&] { return manager->Called("remove 2"); }, 30000)) << "the HTTP file arrives";
  // The HTTP file is in, but the batch can't end while the peer-to-peer one is running.
  EXPECT_TRUE(sink.ends.empty());

  // Priorities go to the manager for its own tasks only: id 2 is also the center's.
  e->SetPriority(2);
  e->SetPriority(9);
  e->AdvanceTask(1);
  e->AdvanceTask(-4);
  // One entry apiece: the center's task 2 must not cause a second call. The values 9 and -4 aren't
  // passed on at all.
  EXPECT_EQ(1, std::count(manager->calls.begin(), manager->calls.end(), "priority 2 2"));
  EXPECT_EQ(1, std::count(manager->calls.begin(), manager->calls.end(), "advance 2 1"));
  EXPECT_FALSE(manager->Called("priority 2 9") || manager->Called("advance 2 -4"));

  sink.progress.clear();
  // The batch adds the finished 6000-byte HTTP file to the center's numbers: 500 + 6000 = 6500 in
  // total and 250 + 6000 = 6250 done. The last two values pass through unchanged, and task 99
  // leads to no event.
  center.sink()->OnProgressChanged(2, 500, 250, 11, 22);
  center.sink()->OnProgressVerify(2, 500, 400, 33, 44);
  center.sink()->OnProgressChanged(99, 500, 250, 1, 1);  // another executor's task
  ASSERT_EQ(2u, sink.progress.size());
  EXPECT_EQ("progress 7 6500/6250 11,22", sink.progress[0]);
  EXPECT_EQ("verify 7 6500/6400 33,44", sink.progress[1]);
  center.sink()->OnTaskSuccess(99);
  EXPECT_TRUE(sink.ends.empty());

  // The test center writes no files, so the test itself puts down what the peers would have
  // delivered.
  WriteFileBytes(L(L"p.bin.TEM"), "fresh from the peers");
  SetFileAttributesW(L(L"p.bin.TEM").c_str(), FILE_ATTRIBUTE_READONLY);
  center.sink()->OnTaskSuccess(2);
  // No pumping is needed here: the last file's success moves the files and reports the end inside
  // the call.
  EXPECT_EQ(std::vector<std::string>{"success 7"}, sink.ends);
  EXPECT_EQ("fresh from the peers", TempDir::Read(L(L"p.bin")));
  EXPECT_TRUE(hBytes == TempDir::Read(L(L"h.bin")));
  EXPECT_TRUE(GetFileAttributesW(L(L"p.bin").c_str()) & FILE_ATTRIBUTE_READONLY) << "moved with its attributes";
  EXPECT_TRUE(TemFiles(local).empty());
  // DeleteFileW refuses a read-only file, which would get in the way of clearing the folder.
  SetFileAttributesW(L(L"p.bin").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Batch, PeerToPeerFailuresRetriesAndStops) {
  IDownloadConfig* a = Config(8090, L"a/", true);
  IDownloadConfig* b = Config(8090, L"b/", true);

  // A refused download fails the start; one that is complete already is moved in place at once.
  center.answers = {-1};
  IBatchDownloadExecutor* e = Executor();
  e->SetP2PCenter(&center);
  ASSERT_TRUE(Add(e, a, L"same.bin", kDownloaderIdP2P));
  EXPECT_EQ(-1, e->Execute());
  center.answers = {0};
  e = Executor();
  e->SetP2PCenter(&center);
  ASSERT_TRUE(Add(e, a, L"same.bin", kDownloaderIdP2P));
  WriteFileBytes(L(L"same.bin.TEM"), "complete");
  // Here too the return value is the whole answer: the list of ends isn't cleared before the next
  // part, which expects a single success.
  EXPECT_EQ(0, e->Execute());
  EXPECT_EQ("complete", TempDir::Read(L(L"same.bin")));
  e->SetP2PCenter(nullptr);

  // Two items of one local path: the one that failed is the one restarted.
  center.calls.clear();
  center.answers = {10, 11, 12};
  e = Executor(2, 1);
  e->SetP2PCenter(&center);
  ASSERT_TRUE(Add(e, a, L"same.bin", kDownloaderIdP2P) && Add(e, b, L"same.bin", kDownloaderIdP2P));
  ASSERT_EQ(1, e->Execute());
  // With no size reported yet there is nothing to divide by, and the rate is given as 1.
  EXPECT_FLOAT_EQ(1.0f, e->GetProgressRate());
  center.sink()->OnProgressChanged(10, 100, 50, 0, 0);
  center.sink()->OnProgressChanged(11, 300, 0, 0, 0);
  // 50 done of 100 + 300 gives 0.125.
  EXPECT_FLOAT_EQ(0.125f, e->GetProgressRate());
  center.sink()->OnTaskSuccess(10);
  center.sink()->OnTaskFail(11, 0x2C000155);
  EXPECT_TRUE(sink.ends.empty()) << "a retry is left";
  // The requests were never cleared: one refused, one complete, two started and the restart make
  // five.
  ASSERT_TRUE(PumpUntil([&] { return center.requests.size() == 5; }, 15000));
  EXPECT_EQ(std::wstring(L"http://127.0.0.1:8090/b/same.bin"), center.requests.back().Url);
  // Both items share one .TEM name, and the restarted one's content is what must land.
  WriteFileBytes(L(L"same.bin.TEM"), "second");
  center.sink()->OnTaskSuccess(12);
  EXPECT_EQ(std::vector<std::string>{"success 7"}, sink.ends);
  EXPECT_EQ("second", TempDir::Read(L(L"same.bin")));

  // The retry limit reached: the file's own code; a stop ends the center's tasks in order.
  sink.ends.clear();
  center.calls.clear();
  center.answers = {20, 21};
  e = Executor();
  e->SetP2PCenter(&center);
  ASSERT_TRUE(Add(e, a, L"x.bin", kDownloaderIdP2P) && Add(e, b, L"y.bin", kDownloaderIdP2P));
  ASSERT_EQ(1, e->Execute());
  // No retries are allowed, so one failure ends the batch inside this call. Task 20 is still
  // running and is stopped and deleted; task 21 ended by itself and gets neither. The sink leaves
  // the center last.
  center.sink()->OnTaskFail(21, 0x2C00015C);
  EXPECT_EQ(std::vector<std::string>{"fail 7 0x2C00015C"}, sink.ends);
  EXPECT_EQ((std::vector<std::string>{"sink+ 0", "download http://127.0.0.1:8090/a/x.bin",
                                      "download http://127.0.0.1:8090/b/y.bin", "stop 20", "delete 20", "sink-"}),
            center.calls);
  EXPECT_FALSE(Exists(L(L"x.bin")) || Exists(L(L"y.bin")));

  // Resume runs the batch again: a file still running is ended before it starts anew.
  center.calls.clear();
  center.answers = {30, 31};
  e = Executor();
  e->SetP2PCenter(&center);
  ASSERT_TRUE(Add(e, a, L"z.bin", kDownloaderIdP2P));
  ASSERT_EQ(1, e->Execute());
  // Task 30 is stopped and deleted before the same URL is asked for again, so that two downloads
  // don't write one .TEM file at the same time.
  ASSERT_EQ(1, e->Resume());
  EXPECT_EQ((std::vector<std::string>{"sink+ 0", "download http://127.0.0.1:8090/a/z.bin", "stop 30", "delete 30",
                                      "download http://127.0.0.1:8090/a/z.bin"}),
            center.calls);
}

}  // namespace
