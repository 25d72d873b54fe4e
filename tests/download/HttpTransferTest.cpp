// The transfer control of the HTTP protocol handler (142): time-outs, cancel, the no-data
// counter under a rate limit, full disks, folders of the download file, the thread events come
// on, and the end of a body without length.
#include <gtest/gtest.h>
#include <winsock2.h>

#include <wchar.h>

#include <memory>

#include "HttpTestSupport.h"
#include "download/HttpProtocolHandler.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/MessageThread.h"
#include "vorel/Exports.h"

using namespace httptest;

namespace {

std::string Send(const std::string& bytes) { return "s" + Pct(bytes); }

// A small tmpfs over a new folder, unmounted when the test ends however it ends.
class Tmpfs {
 public:
  Tmpfs(const RunDir& dir, const std::wstring& name, const char* size) : path_(dir / name) {
    CreateDirectoryW(path_.c_str(), nullptr);
    target_ = UnixPath(path_);
    ShellRun run = RunLinuxShell(scripts_, "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + target_ + "'");
    mounted_ = run.finished && run.exitCode == 0;
    output_ = run.output + " (mounting a tmpfs needs root)";
  }
  ~Tmpfs() {
    if (mounted_) RunLinuxShell(scripts_, "umount '" + target_ + "'");
  }
  bool mounted() const { return mounted_; }
  const std::string& output() const { return output_; }
  const std::wstring& path() const { return path_; }

 private:
  TempDir scripts_;
  std::wstring path_;
  std::string target_;
  bool mounted_ = false;
  std::string output_;
};

}  // namespace

TEST(HttpTransfer, WholeDownloadTimeOutKeepsThePart) {
  Peer peer;
  ASSERT_TRUE(StartHttpPeer(peer, {"h," + Send(Head200("Content-Length: 100\r\n")) + ",d0:100:10:500,w"}));
  RunDir dir;
  std::wstring target = dir / L"slow.bin";
  Handler handler;
  handler.h->SetTimeOut(2, 0);
  DWORD start = GetTickCount();
  EXPECT_EQ(Fail(kHttpErrTimeout), handler.Run(Url(peer.port(), L"/slow.bin"), target, 4));
  // The first tick after the limit: the third.
  EXPECT_GE(GetTickCount() - start, 2900u);
  std::string kept = ReadBytes(target);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), 100u);
  EXPECT_TRUE(kept == Pattern(0, kept.size()));
  std::string version, size;
  ASSERT_TRUE(ReadRegistryEntry(target, &version, &size));
  EXPECT_EQ("100", size);
}

// A cancel deletes the part, reports nothing, not even once the time-outs pass, and leaves the
// handler ready for another download.
TEST(HttpTransfer, CancelEndsTheDownloadForGood) {
  Peer peer, nginx;
  ASSERT_TRUE(StartHttpPeer(peer, {"h," + Send(Head200("Content-Length: 100000\r\n")) + ",b0:20000,w"}));
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "a.bin", Pattern(0, 5000));
  RunDir dir;
  std::wstring target = dir / L"c.bin";
  Handler handler;
  handler.h->SetTimeOut(0, 2);
  ASSERT_EQ(1, handler.h->Download(Url(peer.port(), L"/c.bin").c_str(), target.c_str(), 2));
  ASSERT_TRUE(PumpUntil([&] { return !handler.sink.progress.empty(); }, 10000));
  EXPECT_EQ(1, handler.h->CancelDownload());
  EXPECT_FALSE(Exists(target));
  PumpFor(4000);
  EXPECT_TRUE(handler.sink.events.empty());
  EXPECT_EQ("success", handler.Run(Url(nginx.port(), L"/a.bin"), target, 2));
  EXPECT_TRUE(ReadBytes(target) == Pattern(0, 5000));

  Handler idle;
  EXPECT_EQ(1, idle.h->CancelDownload()) << "nothing on disk is what a cancel asks for";
  EXPECT_EQ("success", idle.Run(Url(nginx.port(), L"/a.bin"), dir / L"d.bin", 2));
}

TEST(HttpTransfer, NoDataCounterRule) {
  struct Row {
    u32 elapsedMs, received, kbps;
    i32 counter;
  } rows[] = {
      {2000, 1000000, 100, -8}, {1001, 1000000, 100, -8}, {2001, 1000000, 100, -7}, {10000, 1000000, 100, 0},
      {60000, 1000000, 100, 0}, {0, 0, 100, 0},          {5000, 1000, 0, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.counter, CHttpProtocolHandler::RateCounter(r.elapsedMs, r.received, r.kbps))
        << r.elapsedMs << " ms, " << r.received << " bytes, " << r.kbps << " KB/s";
  }
}

// Data ahead of a limit lowered to 100 KB/s after 1,001,000 bytes in about 1.4 s sets the
// no-data counter to -8, so the connector's holding the rest back is not taken for silence.
TEST(HttpTransfer, DataAheadOfTheLimitIsNoSilence) {
  Peer peer;
  ASSERT_TRUE(StartHttpPeer(peer, {"h," + Send(Head200("Content-Length: 1100000\r\n")) +
                                   ",b0:1000000,p1300,b1000000:1000,p1500,b1001000:99000,w"}));
  RunDir dir;
  std::wstring target = dir / L"limited.bin";
  Handler handler;
  ASSERT_EQ(1, handler.h->SetBandWidth(100000));
  handler.h->SetTimeOut(0, 3);
  bool lowered = false;
  handler.sink.onProgress = [&](u32, u32 done) {
    if (done > 1000000 && !lowered) lowered = handler.h->SetBandWidth(100) == 1;
  };
  DWORD start = GetTickCount();
  EXPECT_EQ("success", handler.Run(Url(peer.port(), L"/limited.bin"), target, 5, 40000));
  EXPECT_TRUE(lowered);
  // The connector held the rest back for seconds, longer than the no-data limit.
  EXPECT_GT(GetTickCount() - start, 7000u);
  // The first tick after that chunk: -8 + 1 when it came within 2 s of the start, as it does
  // unless the machine is slow; the rule itself is pinned by the table above.
  std::wstring log = handler.host.LogText();
  size_t at = log.find(L"m_nNoDataTimeCounter = -");
  ASSERT_NE(std::wstring::npos, at);
  int counter = _wtoi(log.c_str() + at + wcslen(L"m_nNoDataTimeCounter = "));
  EXPECT_TRUE(counter == -7 || counter == -6) << counter;
  EXPECT_TRUE(ReadBytes(target) == Pattern(0, 1100000));
}

TEST(HttpTransfer, FullDisk) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "big.bin", Pattern(0, 2 * 1024 * 1024));
  ServeFile(nginx, "mid.bin", Pattern(0, 600000));
  RunDir dir;
  Tmpfs disk(dir, L"disk", "1m");
  ASSERT_TRUE(disk.mounted()) << disk.output();
  {
    SCOPED_TRACE("less room than the file");
    Handler handler;
    std::wstring target = disk.path() + L"\\big.bin";
    EXPECT_EQ(Fail(kHttpErrDiskSpace), handler.Run(Url(nginx.port(), L"/big.bin"), target, 1));
    EXPECT_FALSE(Exists(target));
  }
  {
    SCOPED_TRACE("a resumed part with no room for the rest stays as it is");
    Handler handler;
    std::wstring target = disk.path() + L"\\part.bin";
    const std::string part = Pattern(0, 400000);
    WriteBytes(target, part);
    ASSERT_TRUE(StoreRecord(handler.host, target, 1, 2 * 1024 * 1024));
    EXPECT_EQ(Fail(kHttpErrDiskSpace), handler.Run(Url(nginx.port(), L"/big.bin"), target, 1));
    EXPECT_TRUE(ReadBytes(target) == part);
    DeleteFileW(target.c_str());
  }
  {
    SCOPED_TRACE("the disk fills during the download");
    Handler handler;
    std::wstring target = disk.path() + L"\\mid.bin";
    bool filled = false;
    handler.sink.onProgress = [&](u32, u32) {
      if (!filled) WriteBytes(disk.path() + L"\\filler", std::string(700000, 'f'));
      filled = true;
    };
    EXPECT_EQ(Fail(kHttpErrWriteFailed), handler.Run(Url(nginx.port(), L"/mid.bin"), target, 1));
    EXPECT_TRUE(filled);
    EXPECT_FALSE(Exists(target));
  }
}

TEST(HttpTransfer, FoldersOfTheDownloadFile) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "a.bin", Pattern(0, 3000));
  RunDir dir;
  {
    Handler handler;
    std::wstring target = dir / L"one\\two\\three\\a.bin";
    EXPECT_EQ("success", handler.Run(Url(nginx.port(), L"/a.bin"), target, 1));
    EXPECT_TRUE(ReadBytes(target) == Pattern(0, 3000));
  }
  {
    Handler handler;
    WriteBytes(dir / L"blocker", "x");
    EXPECT_EQ(Fail(kHttpErrFolder), handler.Run(Url(nginx.port(), L"/a.bin"), dir / L"blocker\\sub\\a.bin", 1));
  }
  {
    // Only a ".TEM" suffix names a temporary file: here the folder's name holds it, and the file
    // "x" beside it, of the recorded size, is no final file of this download.
    Handler handler;
    std::wstring target = dir / L"x.TEMp\\a.bin";
    WriteBytes(dir / L"x", Pattern(0, 3000));
    ASSERT_TRUE(StoreRecord(handler.host, target, 9, 3000));
    EXPECT_EQ("success", handler.Run(Url(nginx.port(), L"/a.bin"), target, 9));
    EXPECT_EQ(1, handler.result);
  }
}

// Created on a worker thread with its own loop, the handler fires every event there.
TEST(HttpTransfer, EventsComeOnTheThreadThatCreatedTheHandler) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "a.bin", Pattern(0, 200000));
  RunDir dir;
  MessageThread worker;
  std::unique_ptr<Handler> handler;
  ASSERT_TRUE(worker.Run([&] {
    handler.reset(new Handler());
    handler->result = handler->h->Download(Url(nginx.port(), L"/a.bin").c_str(), (dir / L"a.bin").c_str(), 1);
  }));
  ASSERT_EQ(1, handler->result);
  EXPECT_TRUE(PumpUntil([&] { return handler->sink.Ended(); }, 20000));
  EXPECT_EQ((std::vector<std::string>{"success"}), handler->sink.events);
  EXPECT_FALSE(handler->sink.progress.empty());
  EXPECT_FALSE(handler->sink.offThread);
  worker.Run([&] { handler.reset(); });
}

// While connected: a proxy is refused, and so is a second download.
TEST(HttpTransfer, RefusedWhileDownloading) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "a.bin", Pattern(0, 300000));
  RunDir dir;
  Handler handler;
  i32 proxyAnswer = -5, secondDownload = -5;
  handler.sink.onProgress = [&](u32, u32) {
    if (proxyAnswer != -5) return;
    ProxyInfo proxy = MakeProxy(kProxySocks5, 1);
    proxyAnswer = handler.h->SetProxy(&proxy);
    secondDownload = handler.h->Download(Url(nginx.port(), L"/a.bin").c_str(), (dir / L"b.bin").c_str(), 1);
  };
  EXPECT_EQ(0, handler.h->SetBandWidth(0));
  EXPECT_EQ("success", handler.Run(Url(nginx.port(), L"/a.bin"), dir / L"a.bin", 1));
  EXPECT_EQ(0, proxyAnswer);
  EXPECT_EQ(-1, secondDownload);
  EXPECT_TRUE(ReadBytes(dir / L"a.bin") == Pattern(0, 300000));
  EXPECT_TRUE(handler.LogHas(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]未使用代理服务器或代理服务器信息无效"));
}

// A body without length ends with the connection: a close by the server completes it, a
// connection that ends with an error leaves a part. (Wine reports a peer's reset as an orderly
// close, so the error is handed to the handler here as its connector hands it on.)
TEST(HttpTransfer, BodyWithoutLengthEndsWithTheConnection) {
  ForwardFactoryToThisProgram();
  HostLibrary host;
  host.fact = LoadLibraryW(L"DruFact.dll");
  Peer peer;
  ASSERT_TRUE(StartHttpPeer(peer, {"h," + Send(Head200("")) + ",b0:7000,w"}));
  RunDir dir;
  std::wstring target = dir / L"open.bin";
  auto* handler = static_cast<CHttpProtocolHandler*>(
      static_cast<IHttpProtocolHandler*>(::CreateComponent(IHttpProtocolHandler::DefaultComponentID, 0)));
  ASSERT_NE(nullptr, handler);
  HandlerSink sink;
  handler->AddEventSink(&sink, 0);
  ASSERT_EQ(1, handler->Download(Url(peer.port(), L"/open.bin").c_str(), target.c_str(), 1));
  ASSERT_TRUE(PumpUntil([&] { return FileSize(target) == 7000; }, 10000));
  static_cast<IConnectorEvent*>(handler)->OnClosed(WSAECONNRESET);
  EXPECT_EQ((std::vector<std::string>{Fail(kHttpErrClosedEarly)}), sink.events);
  EXPECT_TRUE(ReadBytes(target) == Pattern(0, 7000));
  handler->RemoveEventSink(&sink);
  handler->Release(0);
}

// A listener may release the handler from inside its events (the HTTP downloader does so to start
// over after 0x2C000159): nothing follows, and what is on disk stays as it was.
TEST(HttpTransfer, ReleasedFromInsideItsOwnEvents) {
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "a.bin", Pattern(0, 400000));
  RunDir dir;
  {
    SCOPED_TRACE("released in a progress event");
    Handler handler;
    std::wstring target = dir / L"p.bin";
    handler.sink.onProgress = [&](u32, u32) {
      if (handler.h == nullptr) return;
      handler.h->RemoveEventSink(&handler.sink);
      handler.h->Release(0);
      handler.h = nullptr;
    };
    ASSERT_EQ(1, handler.h->Download(Url(nginx.port(), L"/a.bin").c_str(), target.c_str(), 1));
    EXPECT_TRUE(PumpUntil([&] { return handler.h == nullptr; }, 10000));
    PumpFor(1500);
    EXPECT_EQ(1u, handler.sink.progress.size());
    EXPECT_TRUE(handler.sink.events.empty());
    unsigned long long kept = FileSize(target);
    EXPECT_GT(kept, 0u);
    EXPECT_TRUE(ReadBytes(target) == Pattern(0, static_cast<size_t>(kept)));
  }
  {
    SCOPED_TRACE("released in the failure event of a 416");
    Handler handler;
    std::wstring target = dir / L"f.bin";
    WriteBytes(target, Pattern(0, 500000));
    ASSERT_TRUE(StoreRecord(handler.host, target, 1, 600000));
    handler.sink.onFail = [&](u32) {
      handler.h->RemoveEventSink(&handler.sink);
      handler.h->Release(0);
      handler.h = nullptr;
    };
    ASSERT_EQ(1, handler.h->Download(Url(nginx.port(), L"/a.bin").c_str(), target.c_str(), 1));
    EXPECT_TRUE(PumpUntil([&] { return handler.h == nullptr; }, 10000));
    PumpFor(1500);
    EXPECT_EQ((std::vector<std::string>{Fail(kHttpErrResumeMismatch)}), handler.sink.events);
    EXPECT_FALSE(Exists(target));
  }
}
