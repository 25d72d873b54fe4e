// The machinery both peer-to-peer centers share, driven by a scripted engine whose tasks post
// their notifications from threads of their own, as the outside engines do: the relay through
// the hidden window, the task table, Download's steps and checks, teardown, the code maps and the
// "keyid" decoration.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "download/P2PCenterBase.h"
#include "framework/ComponentRegistry.h"
#include "framework/PathUtil.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/TempDir.h"
#include "vorel/IMD5Hash.h"

using namespace Vorel;

namespace {

// Keeps the low byte of a wide character, enough for the ASCII text in these failure messages.
std::string Narrow8(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The engine's own progress record, copied by the callbacks into the posted block.
struct EngineProgress {
  u32 total, done, rate;
};

// What one scripted task does on its thread after it has been started.
struct TaskScript {
  i32 fileSize = 1000;
  // The reports stop one step short of the full size: 1000 bytes in 3 steps gives 250, 500 and
  // 750.
  int progressSteps = 3;
  u32 failCode = 0;  // 0: success
};

// Stands in for a real engine. The base drives the protected hooks, which note their work in
// calls; StartTask gives a task its own thread, and that thread touches only the window, never the
// members. So calls, nextId and script need no lock as long as the hooks run on the test's thread.
class ScriptedCenter : public TP2PCenterBase<ScriptedCenter, 0x7F0000A1> {
 public:
  static const wchar_t kClassName[];

  // Joins while the base part, and with it the window the threads post to, still exists.
  // Destroying a std::thread that is still joinable would end the program.
  ~ScriptedCenter() { JoinAll(); }

  // An id outside the task table gives 0 and leaves no entry in calls; the same holds for
  // DeleteTask.
  i32 StopTask(i32 taskId) override { return HasTask(taskId) ? EngineStopTask(taskId) : 0; }
  i32 DeleteTask(i32 taskId) override { return HasTask(taskId) ? EngineDeleteTask(taskId) : 0; }
  i32 ApplySpeedLimit(i32, u32) override { return 0; }
  i32 SetTaskSpeedLimit(i32, u32) override { return 0; }
  i32 SetSpeedLimit(u32, u32, i32) override { return 1; }
  i32 SetTaskOption(i32, u32) override { return 0; }
  i32 SetProxy(ProxyInfo* proxy) override {
    if (proxy != nullptr) proxy_ = *proxy;
    return 1;
  }
  void EnableSpeedLimit(i32) override {}
  void IsZRDownload(i32* out) override {
    if (out != nullptr) *out = 1;
  }
  i32 LoadP2PModule() override { return 1; }
  i32 ReleaseP2PModule() override { return 1; }
  void SetClientType(i32) override {}

  // Clearing the list makes a second call harmless, which is needed because both TearDown and the
  // destructor call this; joining the same thread twice would throw.
  void JoinAll() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }
  bool Has(i32 taskId) const { return HasTask(taskId); }
  HWND Window() const { return window().handle(); }
  // Posts as an engine callback does, from the calling thread.
  bool PostRaw(UINT message, i32 taskId, LPARAM value) { return window().Post(message, taskId, value); }

  // Results of the load and init hooks. A test switches them between downloads to make one step
  // fail at a time.
  bool loadOk = true, initOk = true;
  // With a value other than 1 no thread is started either, so such a task sends no notifications
  // unless the test posts them itself.
  i32 fixedResult = 1;  // 1: a new id per task; else this value is returned
  TaskScript script;
  std::vector<std::wstring> calls;
  i32 nextId = 100;

 protected:
  bool IsEngineLoaded() override { return loaded_; }
  i32 CreateP2PModule() override {
    calls.push_back(L"load");
    // A failed load leaves the engine marked as not loaded, so IsEngineLoaded keeps answering
    // false.
    loaded_ = loadOk;
    return loadOk ? 1 : 0;
  }
  i32 InitP2PModule() override {
    calls.push_back(L"init");
    return initOk ? 1 : 0;
  }
  i32 StartTask(const P2PDownloadRequest& request, const wchar_t* savePath) override {
    calls.push_back(std::wstring(L"start ") + request.Url + L" " + savePath);
    if (fixedResult != 1) return fixedResult;
    i32 id = nextId++;
    // The thread works on a copy, so a test may change script for the next download while this
    // task is still running.
    TaskScript s = script;
    const P2PCenterWindow* w = &window();
    threads_.emplace_back([w, id, s]() {
      Sleep(10);
      // The size has to go first: OnProgressMessage reports the size from the task's record, not
      // the one in the progress block.
      w->Post(kP2PMsgGetFileSize, id, s.fileSize);
      for (int i = 1; i <= s.progressSteps; ++i) {
        // Multiplies before dividing to keep the fraction: 1000 * 2 / 4 is 500, where 2 / 4 alone
        // would be 0. The product is a u32, so fileSize times progressSteps must stay below 2^32.
        EngineProgress p = {static_cast<u32>(s.fileSize), static_cast<u32>(s.fileSize) * i / (s.progressSteps + 1), 50};
        // The second step goes out as a verify message, so one script covers two kinds of
        // progress. p dies with this pass of the loop, which is why its bytes are posted and not
        // its address.
        w->PostBlock(i == 2 ? kP2PMsgVerify : kP2PMsgProgress, id, &p, sizeof p);
      }
      // Exactly one end message closes a task, and it is the last thing the thread posts.
      if (s.failCode != 0) {
        w->Post(kP2PMsgError, id, static_cast<LPARAM>(s.failCode));
      } else {
        w->Post(kP2PMsgSuccess, id, 0);
      }
    });
    return id;
  }
  i32 EngineStopTask(i32 taskId) override {
    calls.push_back(L"stop " + std::to_wstring(taskId));
    return 1;
  }
  i32 EngineDeleteTask(i32 taskId) override {
    calls.push_back(L"delete " + std::to_wstring(taskId));
    return 1;
  }
  // Two separate ranges, both ends included: four ids from 0x333B and three from 0x334E.
  bool IsOwnMessage(UINT m) override { return (m >= 0x333B && m <= 0x333E) || (m >= 0x334E && m <= 0x3350); }
  // Uses record and block unchecked, so both must be non-null and block must hold an
  // EngineProgress. The fixed 0 passed last is the ",0" that closes the expected progress lines.
  void OnProgressMessage(UINT message, i32 taskId, P2PTaskRecord* record, const void* block) override {
    const EngineProgress* p = static_cast<const EngineProgress*>(block);
    record->DownloadedSize = p->done;
    FireProgress(message, taskId, record->FileSize, p->done, p->rate, 0);
  }

 private:
  bool loaded_ = false;
  std::vector<std::thread> threads_;
};
const wchar_t ScriptedCenter::kClassName[] = L"CScriptedCenter";

// Turns each event into one line of text in order of arrival, so a test can compare whole
// sequences as strings.
class RecordingSink : public IEventImpl<IP2PCenterEvent, 1> {
 public:
  void OnTaskSuccess(i32 id) override { events.push_back("success " + std::to_string(id)); }
  void OnTaskFail(i32 id, u32 code) override {
    char text[64];
    snprintf(text, sizeof text, "fail %d %08X", id, code);
    events.push_back(text);
  }
  void OnProgressChanged(i32 id, i32 size, u32 done, u32 r1, u32 r2) override { Progress("progress", id, size, done, r1, r2); }
  void OnProgressVerify(i32 id, i32 size, u32 done, u32 r1, u32 r2) override { Progress("verify", id, size, done, r1, r2); }
  void OnProgressFixing(i32 id, i32 size, u32 done, u32 r1, u32 r2) override { Progress("fixing", id, size, done, r1, r2); }
  void OnProgressUpdating(i32 id, i32 size, u32 done, u32 r1, u32 r2) override { Progress("updating", id, size, done, r1, r2); }
  // rfind with position 0 is a prefix test. Progress lines start with other words, so only success
  // and fail lines count.
  size_t Ends() const {
    size_t n = 0;
    for (const std::string& e : events) n += e.rfind("success", 0) == 0 || e.rfind("fail", 0) == 0;
    return n;
  }
  // Picks one task's lines out of a mixed sequence. The id must stand between spaces or close the
  // line: " 100 " matches "progress 100 1000/250 50,0" and the tail matches "success 100". A size
  // cannot be taken for an id, because a slash follows it.
  std::vector<std::string> Of(i32 id) const {
    std::vector<std::string> out;
    std::string tail = " " + std::to_string(id);
    for (const std::string& e : events) {
      if (e.find(" " + std::to_string(id) + " ") != std::string::npos ||
          (e.size() >= tail.size() && e.compare(e.size() - tail.size(), tail.size(), tail) == 0)) {
        out.push_back(e);
      }
    }
    return out;
  }
  std::vector<std::string> events;

 private:
  // Size comes before the bytes done: "progress 100 1000/250 50,0" is task 100 with 250 of 1000
  // bytes at rate 50.
  void Progress(const char* kind, i32 id, i32 size, u32 done, u32 r1, u32 r2) {
    char text[96];
    snprintf(text, sizeof text, "%s %d %d/%u %u,%u", kind, id, size, done, r1, r2);
    events.push_back(text);
  }
};

class P2PCenter : public testing::Test {
 protected:
  void SetUp() override {
    ForwardFactoryToThisProgram();
    // The reinterpret_cast takes the returned pointer as the IP2PCenter part without adjusting it;
    // the static_cast then moves from that base to the whole object. Casting straight to
    // ScriptedCenter would be wrong if that base does not lie at offset 0.
    center = static_cast<ScriptedCenter*>(static_cast<IP2PCenter*>(
        reinterpret_cast<IP2PCenter*>(ScriptedCenter::CreateInstance())));
    ASSERT_NE(nullptr, center);
    AddLiveComponent(center, 0x7F0000A1, 0);
    ASSERT_NE(nullptr, center->Window());
    center->AddEventSink(&sink, 0);
  }
  void TearDown() override {
    if (center != nullptr) {
      // The threads hold a pointer to the center's window object, so they must be finished before
      // Release can destroy it.
      center->JoinAll();
      center->Release(0);
    }
  }
  std::unique_ptr<P2PDownloadRequest> Request(const std::wstring& url, const std::wstring& save) {
    std::unique_ptr<P2PDownloadRequest> r(new P2PDownloadRequest());
    // copy writes no terminator. It stops one character short of the array, and the string ends
    // only because the rest of the new request is zero.
    url.copy(r->Url, kP2PUrlChars - 1);
    save.copy(r->SavePath, kP2PSavePathChars - 1);
    r->BandWidth = 64;
    return r;
  }
  // Given back with Release, not delete. A test that releases it itself must set it to null, or
  // TearDown would release it again.
  ScriptedCenter* center = nullptr;
  RecordingSink sink;
  TempDir dir;
};

TEST_F(P2PCenter, EngineThreadsReachTheSinksOnTheCreatingThread) {
  auto a = Request(L"http://h/a.bin", dir / L"a.bin");
  auto b = Request(L"http://h/b.bin", dir / L"b.bin");
  i32 ia = center->Download(a.get());
  // Affects only the second task; the first already has its own copy of the script.
  center->script.failCode = 0x2C00015C;
  center->script.fileSize = 500;
  i32 ib = center->Download(b.get());
  ASSERT_EQ(100, ia);
  ASSERT_EQ(101, ib);
  EXPECT_TRUE(center->Has(ia) && center->Has(ib));
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 2; }, 20000));
  // The 1000/1000 line with rate 0 was not posted by the script, whose last step is 750: the
  // center adds it ahead of a success. The failing task below gets no such line.
  EXPECT_EQ((std::vector<std::string>{"progress 100 1000/250 50,0", "verify 100 1000/500 50,0",
                                      "progress 100 1000/750 50,0", "progress 100 1000/1000 0,0", "success 100"}),
            sink.Of(ia));
  EXPECT_EQ((std::vector<std::string>{"progress 101 500/125 50,0", "verify 101 500/250 50,0",
                                      "progress 101 500/375 50,0", "fail 101 2C00015C"}),
            sink.Of(ib));
  EXPECT_FALSE(center->Has(ia) || center->Has(ib));
  // Engine loaded and initialised once; each ended task stopped and deleted in the engine.
  std::vector<std::wstring> expected = {L"load", L"init", L"start http://h/a.bin " + dir / L"a.bin",
                                        L"start http://h/b.bin " + dir / L"b.bin"};
  // Eight is load, init, two starts, two stops and two deletes. The check also keeps begin() + 4
  // below within range.
  ASSERT_GE(center->calls.size(), 8u);
  EXPECT_EQ(expected, std::vector<std::wstring>(center->calls.begin(), center->calls.begin() + 4));
  // Only presence is checked, since the two tasks end in no fixed order.
  for (const wchar_t* c : {L"stop 100", L"delete 100", L"stop 101", L"delete 101"}) {
    EXPECT_NE(center->calls.end(), std::find(center->calls.begin(), center->calls.end(), c)) << Narrow8(c);
  }
}

TEST_F(P2PCenter, NotificationsForUnknownTasksEndWithoutProgress) {
  ASSERT_TRUE(center->PostRaw(kP2PMsgGetFileSize, 7, 100));
  EngineProgress p = {100, 50, 1};
  // PostRaw passes the bare pointer on, so the block has to be on the heap; the test does not free
  // it once it is posted.
  ASSERT_TRUE(center->PostRaw(kP2PMsgProgress, 7, reinterpret_cast<LPARAM>(memcpy(malloc(sizeof p), &p, sizeof p))));
  ASSERT_TRUE(center->PostRaw(kP2PMsgSuccess, 7, 0));
  ASSERT_TRUE(center->PostRaw(kP2PMsgError, 8, 0x2C000155));
  ASSERT_TRUE(PumpUntil([&] { return sink.Ends() == 2; }, 10000));
  EXPECT_EQ((std::vector<std::string>{"success 7", "fail 8 2C000155"}), sink.events);
  // Ids that are not in the table cause no stop or delete in the engine.
  EXPECT_TRUE(center->calls.empty());
}

TEST_F(P2PCenter, DownloadChecksAndFailures) {
  EXPECT_EQ(-1, center->Download(nullptr));
  EXPECT_EQ(-1, center->Download(Request(L"", dir / L"x.bin").get()));
  EXPECT_EQ(-1, center->Download(Request(L"http://h/x", L"").get()));
  EXPECT_TRUE(center->calls.empty()) << "the engine is not touched for an unusable request";
  std::unique_ptr<P2PDownloadRequest> unterminated = Request(L"http://h/x", dir / L"x.bin");
  // Fills the whole array and leaves no terminator; such a request must be refused, not read past
  // its end.
  wmemset(unterminated->Url, L'u', kP2PUrlChars);
  EXPECT_EQ(-1, center->Download(unterminated.get()));

  // From here the steps fail one after another in the order Download takes them: load, init, then
  // the engine's own start with -1 and with 0.
  center->loadOk = false;
  EXPECT_EQ(-1, center->Download(Request(L"http://h/x", dir / L"x.bin").get()));
  center->loadOk = true;
  center->initOk = false;
  EXPECT_EQ(-1, center->Download(Request(L"http://h/x", dir / L"x.bin").get()));
  center->initOk = true;
  center->fixedResult = -1;
  // A missing folder is created, every level of it.
  EXPECT_EQ(-1, center->Download(Request(L"http://h/x", dir / L"new\\deeper/x.bin").get()));
  // The folder exists although the start failed, so it is made before the engine is asked. The
  // path also mixes both kinds of slash.
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((dir / L"new\\deeper").c_str()));
  center->fixedResult = 0;
  EXPECT_EQ(0, center->Download(Request(L"http://h/x", dir / L"x.bin").get()));
  // Neither 0 nor -1 is a task id, so a refused start leaves no entry in the table.
  EXPECT_FALSE(center->Has(0) || center->Has(-1));
  center->calls.clear();
  center->fixedResult = 5;
  // A bare name lies in the host executable's folder; a drive and a name has no folder; a
  // relative path that would pass 259 characters is refused, not cut.
  EXPECT_EQ(5, center->Download(Request(L"http://h/x", L"bare.bin").get()));
  EXPECT_EQ(std::wstring(L"start http://h/x ") + GetHostExeDirectory() + L"\\bare.bin", center->calls.back());
  EXPECT_EQ(-1, center->Download(Request(L"http://h/x", L"C:x.bin").get()));
  // One character too long by design. With a folder of 20 characters the name has 239, and 20 + 1
  // + 239 is 260, which is refused; substr(1) makes it 259, the longest path accepted.
  std::wstring longName(260 - wcslen(GetHostExeDirectory()) - 1, L'n');
  EXPECT_EQ(5, center->Download(Request(L"http://h/x", longName.substr(1)).get()));
  EXPECT_EQ(-1, center->Download(Request(L"http://h/x", longName).get()));
  EXPECT_TRUE(center->Has(5));
}

// Teardown posts no quit message to the host's thread and leaves nothing to reach a dead center.
TEST_F(P2PCenter, ReleaseTearsDownQuietly) {
  // A fixed id starts no thread, so the only notifications are the two posted by hand below.
  center->fixedResult = 9;
  ASSERT_EQ(9, center->Download(Request(L"http://h/x", dir / L"x.bin").get()));
  EngineProgress p = {100, 50, 1};
  HWND window = center->Window();
  // Nothing pumps messages between these posts and Release, so both are still waiting when the
  // center goes away.
  ASSERT_TRUE(center->PostRaw(kP2PMsgProgress, 9, reinterpret_cast<LPARAM>(memcpy(malloc(sizeof p), &p, sizeof p))));
  ASSERT_TRUE(center->PostRaw(kP2PMsgSuccess, 9, 0));
  center->Release(0);
  center = nullptr;
  EXPECT_FALSE(IsWindow(window));
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
  // Would deliver anything left in the queue; the sink must stay empty.
  PumpFor(100);
  EXPECT_TRUE(sink.events.empty());
}

TEST(P2PCenterCodes, EngineResultsMapToTheFamily) {
  struct Row {
    // A pointer, because a null result is a case of its own and maps to 0x2C000167, like the
    // unlisted value 5.
    const i32* result;
    u32 code;
  };
  const i32 r0 = 0, r1 = 1, r8 = 8, r22 = 22, r3 = 3, r5 = 5;
  for (const Row& row : {Row{&r0, 0}, Row{&r1, 0x2C000155}, Row{&r8, 0x2C000155}, Row{&r22, 0x2C00015C},
                         Row{&r3, 0x2C00015B}, Row{&r5, 0x2C000167}, Row{nullptr, 0x2C000167}}) {
    EXPECT_EQ(row.code, MapComEngineResult(row.result)) << (row.result ? *row.result : -999);
  }
  P2PEngineErrorMap fresh;
  EXPECT_EQ(0x2C000175u, fresh.Map(6)) << "error 6 before any other code";
  // One map serves all the steps, because error 6 repeats an earlier code. After 4 it gives
  // 0x2C00015B, and still does after 7 and 0: their fallback 0x2C000167 is not remembered. After
  // 14 and 15 it gives 0x2C000178 for the same reason.
  P2PEngineErrorMap map;
  struct Step {
    i32 error;
    u32 code;
  } steps[] = {{1, 0x2C00015C}, {2, 0x2C000155}, {3, 0x2C000174}, {4, 0x2C00015B}, {6, 0x2C00015B},
               {7, 0x2C000167}, {0, 0x2C000167}, {6, 0x2C00015B}, {5, 0x2C00015D}, {12, 0x2C000176},
               {13, 0x2C000177}, {14, 0x2C000178}, {15, 0x2C000167}, {6, 0x2C000178}};
  for (const Step& s : steps) EXPECT_EQ(s.code, map.Map(s.error)) << s.error;
}

TEST(P2PCenterKeyId, UrlsAreDecoratedWithTheirDigest) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IMD5Hash* md5 = host.Create<IMD5Hash>(IMD5Hash::DefaultComponentID);
  ASSERT_NE(nullptr, md5);
  struct Row {
    const wchar_t* url;
    // The port is dropped, user info stays, and the digest follows "?" or, after an existing
    // query, "&". Addresses ending in version.list, in either case, stay as they are, port
    // included. A value ending in "=" is only the expected start.
    const wchar_t* decorated;
  } rows[] = {
      {L"http://host:81/a/version.list", L"http://host:81/a/version.list"},
      {L"http://HOST/A/VERSION.LIST", L"http://HOST/A/VERSION.LIST"},
      {L"ersion.list", L"ersion.list"},
      {L"http://host:81/a/b.bin", L"http://host/a/b.bin?keyid=02b41e3d8583ffaf41873e2b31d65978"},
      {L"http://host:8080/dir/file.pak?v=2", L"http://host/dir/file.pak?v=2&keyid=0062614c2653737752889902b76e7f3f"},
      {L"HTTP://host/a/b.bin", L"HTTP://host/a/b.bin?keyid=" },
      {L"https://host:443/x.bin", L"https://host/x.bin?keyid=6a98c92967db576d2150e420d8f13083"},
      {L"http://u:p@host:81/x.bin", L"http://u:p@host/x.bin?keyid=858475926da2184063550a50b40060ca"},
  };
  for (const Row& row : rows) {
    std::wstring out;
    ASSERT_TRUE(DecorateWithKeyId(row.url, md5, &out));
    if (std::wstring(row.decorated).back() == L'=') {
      EXPECT_EQ(0u, out.find(row.decorated)) << Narrow8(out);
      // The digest adds 32 characters; for this row its length is checked, not its value.
      EXPECT_EQ(wcslen(row.decorated) + 32, out.size()) << Narrow8(out);
    } else {
      EXPECT_EQ(std::wstring(row.decorated), out) << Narrow8(row.url);
    }
  }
  md5->Release(0);
}

}  // namespace
