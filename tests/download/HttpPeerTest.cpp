// The HTTP protocol handler (142) against the scripted HTTP peer: answers nginx will not give
// (lying or split headers, wrong lengths, closes and resets, drips, redirect lists), the request
// texts it records, and URLs that never reach a connection.
#include <gtest/gtest.h>

#include <functional>

#include "HttpTestSupport.h"

using namespace httptest;

namespace {

// The version goes both into the stored record and into Run, so in the rows with bytes on disk the
// record matches the request and the handler tries to resume.
const u32 kVersion = 7;
// Just the status line: each user appends its own headers and the blank line that ends them.
const char k206[] = "HTTP/1.0 206 Partial Content\r\n";
// Two chunks of 5 and 6 bytes that decode to the 11 bytes "hello world". With size lines and line
// ends the raw text is 3+7+3+8+3+2 = 26 bytes, which is the Content-Length set beside it in one
// row.
const char kChunked[] = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";

// Builds one step of a peer script, sending these bytes literally. Steps are joined by commas, so
// the text goes through Pct first.
std::string Send(const std::string& bytes) { return "s" + Pct(bytes); }
// A step that sends n bytes of the shared pattern from the given offset. Body(400, 600) therefore
// continues a file that holds Pattern(0, 400), and a byte written at the wrong place shows in the
// comparison.
std::string Body(size_t offset, size_t n) { return "b" + std::to_string(offset) + ":" + std::to_string(n); }
// Gives n header lines numbered from 0, without the blank line that ends a header; the caller adds
// that, or puts other lines before it.
std::string Locations(int n, const std::string& prefix) {
  std::string lines;
  for (int i = 0; i < n; ++i) lines += "Location: " + prefix + std::to_string(i) + "\r\n";
  return lines;
}

// One scripted answer with the state before the run and the state expected after it. An empty
// outcome means the result depends on the machine: the common checks of outcome, event count and
// file content are then skipped, and check has to judge the run.
struct PeerRow {
  const char* name;
  std::string script;
  size_t onDisk;       // bytes of the pattern on disk before the run, with a record of kVersion
  u32 recorded;        // the record's size
  u32 noDataSeconds;   // 0 keeps the handler's default
  std::string outcome; // "success", a failure, or "none" when nothing may end within waitMs
  std::string after;   // the download file afterwards; "-" when it must be gone
  unsigned long waitMs;
  // Runs last, after the common checks, while handler and folder still exist; nullptr when the row
  // needs nothing more.
  std::function<void(Handler&, const std::wstring& target)> check;
};

}  // namespace

// Where a row names its outcome, the failure code decides what happens to the file. A connection
// that closed early or timed out leaves the bytes received so far, which a later run can build on.
// A bad status, bad chunk framing or a resume that does not match removes the file, since its
// content can't be relied on.
TEST(HttpPeer, AnswersAPeerMayGive) {
  // A Location value of 1,024 bytes is dropped by the handler: the row that sends it before a
  // short one expects just the short one to be reported.
  const std::string longValue(1024, 'u');
  // Chunk sizes are hexadecimal: 1F40 is 8,000 (5,000 + 3,000 sent with a pause between), "1" and
  // "a" sent apart make 1A, or 26, so that file has 8,026 bytes. 258 is the 600 bytes missing
  // after 400; 64 is 100, which leaves 500 of 1,000 and fails. The drips send 10 bytes at a time
  // against a limit of 2 seconds: gaps of 1,000 ms pass, gaps of 6,000 ms time out after the first
  // 10 bytes.
  std::vector<PeerRow> rows = {
      {"a close in the middle of the body", "h," + Send(Head200("Content-Length: 100000\r\n")) + "," + Body(0, 40000) + ",p300,c",
       0, 0, 0, Fail(kHttpErrClosedEarly), Pattern(0, 40000), 30000,
       [](Handler&, const std::wstring& target) {
         // The record must outlive the failure, because a resume needs the total size as well as
         // the partial file.
         std::string version, size;
         ASSERT_TRUE(ReadRegistryEntry(target, &version, &size)) << "a drop keeps the record";
         // The size is the announced total, not the 40,000 bytes that arrived.
         EXPECT_EQ("100000", size);
       }},
      {"a reset in the middle of the body", "h," + Send(Head200("Content-Length: 100000\r\n")) + "," + Body(0, 40000) + ",p300,x",
       0, 0, 0, Fail(kHttpErrClosedEarly), Pattern(0, 40000), 30000, nullptr},
      {"a length smaller than the body", "h," + Send(Head200("Content-Length: 3000\r\n")) + "," + Body(0, 5000) + ",w", 0, 0, 0,
       "success", Pattern(0, 3000), 30000, nullptr},
      {"no length, the server closes", "h," + Send(Head200("")) + "," + Body(0, 7000) + ",p300,c", 0, 0, 0, "success",
       Pattern(0, 7000), 30000, nullptr},
      {"a lower-case length", "h," + Send(Head200("content-length: 3000\r\n")) + "," + Body(0, 3000) + ",w", 0, 0, 0, "success",
       Pattern(0, 3000), 30000, nullptr},
      {"a length without a blank", "h," + Send(Head200("Content-Length:5\r\n")) + "," + Body(0, 10) + ",w", 0, 0, 0, "success",
       Pattern(0, 5), 30000, nullptr},
      {"a length of 3,000,000,000", "h," + Send(Head200("Content-Length: 3000000000\r\n")) + "," + Body(0, 1000) + ",p300,c", 0,
       0, 0, "", "", 30000,
       [](Handler& h, const std::wstring&) {
         // The value lies above 2,147,483,647; taken as a signed number it would be logged as
         // -1294967296.
         EXPECT_TRUE(h.LogHas(L"FileSize = 3000000000,")) << "the size is read as 32 bits without sign";
         // Either the disk has room for it and the body ends early, or it has not.
         EXPECT_TRUE(h.sink.failCode == kHttpErrClosedEarly || h.sink.failCode == kHttpErrDiskSpace) << h.sink.failCode;
       }},
      {"a length beyond 32 bits", "h," + Send(Head200("Content-Length: 4294967296\r\n")) + "," + Body(0, 10) + ",w", 0, 0, 0,
       Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"a 206 that continues the file", "h," + Send(std::string(k206) + "Content-Range: bytes 400-999/1000\r\nContent-Length: 600\r\n\r\n") +
       "," + Body(400, 600) + ",w", 400, 1000, 0, "success", Pattern(0, 1000), 30000,
       [](Handler& h, const std::wstring&) { EXPECT_TRUE(h.LogHas(L"Range: bytes=400-")); }},
      {"a 206 whose length disagrees", "h," + Send(std::string(k206) + "Content-Range: bytes 400-999/1000\r\nContent-Length: 500\r\n\r\n") +
       "," + Body(400, 500) + ",w", 400, 1000, 0, Fail(kHttpErrResumeMismatch), "-", 30000, nullptr},
      {"a 206 whose range starts elsewhere", "h," + Send(std::string(k206) + "Content-Range: bytes 300-899/1000\r\nContent-Length: 600\r\n\r\n") +
       "," + Body(300, 600) + ",w", 400, 1000, 0, Fail(kHttpErrResumeMismatch), "-", 30000, nullptr},
      {"a 206 whose total disagrees", "h," + Send(std::string(k206) + "Content-Range: bytes 400-999/2000\r\nContent-Length: 600\r\n\r\n") +
       "," + Body(400, 600) + ",w", 400, 1000, 0, Fail(kHttpErrResumeMismatch), "-", 30000, nullptr},
      {"a 206 without a range", "h," + Send(std::string(k206) + "Content-Length: 600\r\n\r\n") + "," + Body(400, 600) + ",w", 400,
       1000, 0, Fail(kHttpErrResumeMismatch), "-", 30000, nullptr},
      {"a 206 with nothing left that is not the whole file", "h," + Send(std::string(k206) + "Content-Length: 0\r\n\r\n") + ",w",
       400, 1000, 0, Fail(kHttpErrResumeMismatch), "-", 30000, nullptr},
      {"a header in two sends 1.5 s apart", "h," + Send("HTTP/1.0 200 OK\r\nConte") + ",p1500," +
       Send("nt-Length: 5000\r\n\r\n") + "," + Body(0, 5000) + ",w", 400, 1000, 0, "success", Pattern(0, 5000), 30000, nullptr},
      {"a drip below the no-data limit", "h," + Send(Head200("Content-Length: 50\r\n")) + ",d0:50:10:1000,w", 0, 0, 2,
       "success", Pattern(0, 50), 30000, nullptr},
      {"a drip above the no-data limit", "h," + Send(Head200("Content-Length: 50\r\n")) + ",d0:50:10:6000,w", 0, 0, 2,
       Fail(kHttpErrTimeout), Pattern(0, 10), 30000, nullptr},
      {"a 302 with three places", "h," + Send("HTTP/1.0 302 Found\r\n" + Locations(3, "http://s/") + "\r\n") + ",w", 0, 0, 0,
       "none", "-", 2500,
       [](Handler& h, const std::wstring&) {
         // All places arrive in one redirect event, in the order of the header lines. The row with
         // twenty places ends at number 14, so the list stops at the fifteenth.
         EXPECT_EQ((std::vector<std::wstring>{L"http://s/0", L"http://s/1", L"http://s/2"}), h.sink.redirects);
       }},
      {"a 302 with twenty places", "h," + Send("HTTP/1.0 302 Found\r\n" + Locations(20, "http://s/") + "\r\n") + ",w", 0, 0, 0,
       "none", "-", 2500, [](Handler& h, const std::wstring&) { EXPECT_EQ(L"http://s/14", h.sink.redirects.back()); }},
      {"a 302 with a place of 1,024 bytes", "h," + Send("HTTP/1.0 302 Found\r\nLocation: " + longValue + "\r\n" +
       Locations(1, "http://short/") + "\r\n") + ",w", 0, 0, 0, "none", "-", 2500,
       [](Handler& h, const std::wstring&) { EXPECT_EQ((std::vector<std::wstring>{L"http://short/0"}), h.sink.redirects); }},
      {"a 302 whose body comes later", "h," + Send("HTTP/1.0 302 Found\r\n" + Locations(1, "http://s/") + "\r\n") +
       ",p1200," + Send("<html>moved</html>") + ",p500,c", 400, 1000, 0, "none", Pattern(0, 400), 3000, nullptr},
      {"1 MiB without an empty line", "h," + Send("HTTP/1.0 200 OK\r\n") + ",z1048576,w", 400, 1000, 0, Fail(kHttpErrBadStatus),
       "-", 30000, nullptr},
      {"a 6-byte header", "h," + Send("HI\r\n\r\n") + ",w", 400, 1000, 0, Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"6 bytes, then the server closes", "h," + Send("HTTP/1") + ",p300,c", 400, 1000, 0, Fail(kHttpErrClosedEarly),
       Pattern(0, 400), 30000, nullptr},
      {"a length of 0 on a connection kept open", "h," + Send(Head200("Content-Length: 0\r\n")) + ",w", 400, 1000, 0, "success",
       "", 5000, nullptr},
      {"a 206 without a length but with its range", "h," + Send(std::string(k206) + "Content-Range: bytes 400-999/1000\r\n\r\n") +
       "," + Body(400, 600) + ",w", 400, 1000, 0, "success", Pattern(0, 1000), 30000, nullptr},
      {"a 206 without a length or a range", "h," + Send(std::string(k206) + "\r\n") + "," + Body(400, 600) + ",w", 400, 1000, 0,
       Fail(kHttpErrResumeMismatch), "-", 30000, nullptr},
      // Chunked bodies: only the chunks' data is the file, whatever length stands beside them.
      {"a chunked answer", "h," + Send(Head200("Transfer-Encoding: chunked\r\n") + kChunked) + ",w", 0, 0, 0, "success",
       "hello world", 30000,
       [](Handler&, const std::wstring& target) {
         // An entry is written even when the size is unknown, so the read must succeed and the
         // size alone may be empty or 0.
         std::string version, size;
         ASSERT_TRUE(ReadRegistryEntry(target, &version, &size));
         EXPECT_TRUE(size.empty() || size == "0") << size << ": a chunked body has no known length";
       }},
      {"a chunked answer beside a length", "h," + Send(Head200("Content-Length: 26\r\nTransfer-Encoding: chunked\r\n") + kChunked) +
       ",w", 400, 1000, 0, "success", "hello world", 30000, nullptr},
      {"chunks with extensions, a trailer and pauses", "h," + Send(Head200("transfer-encoding:  Chunked \r\n") + "1F40;x=1\r\n") +
       "," + Body(0, 5000) + ",p300," + Body(5000, 3000) + "," + Send("\r\n1") + ",p300," + Send("a;y\r\n") + "," +
       Body(8000, 26) + "," + Send("\r\n0\r\nX-Sum: 1\r\n") + ",p300," + Send("\r\n") + ",w", 0, 0, 0, "success",
       Pattern(0, 8026), 30000, nullptr},
      {"a chunk size that is no number", "h," + Send(Head200("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\nzz\r\n") + ",w",
       0, 0, 0, Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"a chunk size past 32 bits", "h," + Send(Head200("Transfer-Encoding: chunked\r\n") + "100000000\r\n") + ",w", 0, 0, 0,
       Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"a size line without end", "h," + Send(Head200("Transfer-Encoding: chunked\r\n") + "5;" + std::string(2000, 'e')) + ",w",
       0, 0, 0, Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"chunk data without its line end", "h," + Send(Head200("Transfer-Encoding: chunked\r\n") + "5\r\nhelloXX\r\n0\r\n\r\n") +
       ",w", 0, 0, 0, Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"a close before the last chunk", "h," + Send(Head200("Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n") + ",p300,c", 0,
       0, 0, Fail(kHttpErrClosedEarly), "hello", 30000, nullptr},
      {"a coding other than chunked", "h," + Send(Head200("Transfer-Encoding: gzip, chunked\r\n") + kChunked) + ",w", 0, 0, 0,
       Fail(kHttpErrBadStatus), "-", 30000, nullptr},
      {"a chunked 206 that continues the file", "h," + Send(std::string(k206) + "Content-Range: bytes 400-999/1000\r\n"
       "Transfer-Encoding: chunked\r\n\r\n258\r\n") + "," + Body(400, 600) + "," + Send("\r\n0\r\n\r\n") + ",w", 400, 1000, 0,
       "success", Pattern(0, 1000), 30000, nullptr},
      {"a chunked 206 that ends short", "h," + Send(std::string(k206) + "Content-Range: bytes 400-999/1000\r\n"
       "Transfer-Encoding: chunked\r\n\r\n64\r\n") + "," + Body(400, 100) + "," + Send("\r\n0\r\n\r\n") + ",w", 400, 1000, 0,
       Fail(kHttpErrClosedEarly), Pattern(0, 500), 30000, nullptr},
  };
  // Peer, folder and handler are new for each row, so no file, record or event carries over from
  // the row before.
  for (const PeerRow& row : rows) {
    SCOPED_TRACE(row.name);
    Peer peer;
    ASSERT_TRUE(StartHttpPeer(peer, {row.script}));
    RunDir dir;
    std::wstring target = dir / L"f.bin";
    Handler handler;
    // File and record must both be there before Run, as the request is built from them: 400 bytes
    // with a record of 1,000 make the handler ask for "bytes=400-". Rows with 0 start without
    // either and ask for the whole file.
    if (row.onDisk != 0) {
      WriteBytes(target, Pattern(0, row.onDisk));
      ASSERT_TRUE(StoreRecord(handler.host, target, kVersion, row.recorded));
    }
    // Has to precede Run. The second argument is the limit for a silent connection, in seconds.
    handler.h->SetTimeOut(0, row.noDataSeconds);
    // For rows that expect "none" the whole of waitMs passes here, so they use short waits of
    // 2,500 or 3,000 ms; the others return as soon as the run ends.
    std::string outcome = handler.Run(Url(peer.port(), L"/f.bin"), target, kVersion, row.waitMs);
    // The start succeeds even in rows that fail: those failures arrive later as events, unlike the
    // URLs refused at once with -1.
    EXPECT_EQ(1, handler.result);
    if (!row.outcome.empty()) {
      EXPECT_EQ(row.outcome, outcome);
    }
    // A redirect is an event but not an end, so the outcome is "none" although one event was
    // recorded. The count is asserted first because the next line indexes the list.
    if (row.outcome == "none") {
      ASSERT_EQ(1u, handler.sink.events.size());
      EXPECT_EQ(0u, handler.sink.events[0].find("redirect"));
    } else if (!row.outcome.empty()) {
      // One event in total: a run must not report both a success and a failure, or the same end
      // twice.
      EXPECT_EQ(1u, handler.sink.events.size());
    }
    // Tested before the outcome, so a row that expects no file is checked whatever its outcome is.
    if (row.after == "-") {
      EXPECT_FALSE(Exists(target));
    } else if (!row.outcome.empty()) {
      // Existence is checked apart from the content because the row with a length of 0 expects a
      // file that is there but empty.
      EXPECT_TRUE(Exists(target));
      // Compared inside EXPECT_TRUE so that a mismatch prints the size on disk and not thousands
      // of bytes of pattern.
      EXPECT_TRUE(ReadBytes(target) == row.after) << ReadBytes(target).size() << " bytes on disk";
    }
    // A std::function made from nullptr is empty and tests as false.
    if (row.check) row.check(handler, target);
  }
}

// The four request texts, as the server behind no proxy, microsocks or tinyproxy receives them.
TEST(HttpPeer, RequestTexts) {
  // Both proxies serve all rows and must run before the table below is built, since it takes their
  // ports.
  Peer tinyproxy, microsocks;
  ASSERT_TRUE(StartTinyproxy(tinyproxy));
  ASSERT_TRUE(StartMicrosocks(microsocks));
  // The answer for a request without a range: all 10 bytes.
  const std::string whole = "h," + Send(Head200("Content-Length: 10\r\n")) + "," + Body(0, 10) + ",w";
  // The answer for a resumed request: bytes 4 to 9 are 6 bytes, which with the 4 on disk make the
  // same 10.
  const std::string rest = "h," + Send(std::string(k206) + "Content-Range: bytes 4-9/10\r\nContent-Length: 6\r\n\r\n") + "," +
                           Body(4, 6) + ",w";
  // Whole and resumed requests are two different texts: order of headers, case of "Keep-Alive" and
  // the port in Host all differ. An HTTP proxy gets the absolute URL in the request line, while
  // behind SOCKS5 the text equals the one without a proxy. The host name changes the Host header
  // alone; the connection still goes to the address in the URL.
  struct Row {
    const char* name;
    ProxyInfo proxy;
    bool resume;
    const wchar_t* hostName;
    const char* expected;  // %1 stands for the server's port
  } rows[] = {
      {"no proxy, whole", MakeProxy(kProxyNone, 0), false, L"",
       "GET /t/x.bin?q=1&r=2 HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: Kivaro\r\nHost: "
       "127.0.0.1:%1\r\nConnection: Keep-Alive\r\n\r\n"},
      {"no proxy, resumed", MakeProxy(kProxyNone, 0), true, L"",
       "GET /t/x.bin?q=1&r=2 HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: Kivaro\r\nPragma: no-cache\r\n"
       "Cache-Control: no-cache\r\nConnection: keep-alive\r\nRange: bytes=4-\r\n\r\n"},
      {"SOCKS5, whole", MakeProxy(kProxySocks5, microsocks.port()), false, L"",
       "GET /t/x.bin?q=1&r=2 HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: Kivaro\r\nHost: "
       "127.0.0.1:%1\r\nConnection: Keep-Alive\r\n\r\n"},
      {"HTTP proxy, whole", MakeProxy(kProxyHttp, tinyproxy.port()), false, L"",
       "GET http://127.0.0.1:%1/t/x.bin?q=1&r=2 HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: "
       "Kivaro\r\nHost: 127.0.0.1:%1\r\nConnection: Keep-Alive\r\n\r\n"},
      {"HTTP proxy, resumed", MakeProxy(kProxyHttp, tinyproxy.port()), true, L"",
       "GET http://127.0.0.1:%1/t/x.bin?q=1&r=2 HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: "
       "Kivaro\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\nRange: bytes=4-\r\n\r\n"},
      {"a host name for the Host header", MakeProxy(kProxyNone, 0), false, L"files.example",
       "GET /t/x.bin?q=1&r=2 HTTP/1.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nUser-Agent: Kivaro\r\nHost: "
       "files.example:%1\r\nConnection: Keep-Alive\r\n\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server per row, so request 0 is the one this row caused.
    Peer server;
    ASSERT_TRUE(StartHttpPeer(server, {row.resume ? rest : whole}));
    RunDir dir;
    std::wstring target = dir / L"x.bin";
    Handler handler;
    // Four bytes on disk and a record of 10 give the "Range: bytes=4-" of the expected text.
    if (row.resume) {
      WriteBytes(target, Pattern(0, 4));
      ASSERT_TRUE(StoreRecord(handler.host, target, kVersion, 10));
    }
    // SetProxy is given the address of a local copy, because the table row is const here.
    ProxyInfo proxy = row.proxy;
    ASSERT_EQ(1, handler.h->SetProxy(&proxy));
    handler.h->SetHostName(row.hostName);
    EXPECT_EQ("success", handler.Run(L"hTtP://127.0.0.1:" + std::to_wstring(server.port()) + L"/t/x.bin?q=1&r=2", target,
                                     kVersion));
    std::string expected = row.expected;
    // Replaces each "%1", as the whole request through the HTTP proxy holds the port twice.
    // Searching again from the start ends because a port has digits only and can't form a new
    // "%1".
    for (size_t at = expected.find("%1"); at != std::string::npos; at = expected.find("%1")) {
      expected.replace(at, 2, std::to_string(server.port()));
    }
    // The full text is compared, so header order, letter case and blanks count too.
    EXPECT_EQ(expected, Request(server, 0));
    // Whole and resumed runs must end with the same file.
    EXPECT_TRUE(ReadBytes(target) == Pattern(0, 10));
  }
}

// A path of "/" is asked as "/"; a request longer than 1,023 characters is cut there.
TEST(HttpPeer, RootPathAndOverlongRequest) {
  {
    Peer server;
    ASSERT_TRUE(StartHttpPeer(server, {"h," + Send(Head200("Content-Length: 3\r\n")) + "," + Body(0, 3) + ",w"}));
    RunDir dir;
    Handler handler;
    EXPECT_EQ("success", handler.Run(Url(server.port(), L"/"), dir / L"root.bin"));
    EXPECT_EQ(0u, Request(server, 0).find("GET / HTTP/1.0\r\n"));
  }
  {
    Peer server;
    ASSERT_TRUE(StartHttpPeer(server, {"q1500,c"}));
    RunDir dir;
    Handler handler;
    // 1,101 characters of path keep the URL well below the 4,096 that are refused, yet push the
    // request past its own limit.
    std::wstring path = L"/" + std::wstring(1100, L'p');
    // The outcome is ignored: a request cut in its path has no version and no blank line, and what
    // matters is the text that was sent.
    handler.Run(Url(server.port(), path), dir / L"long.bin");
    std::string request = Request(server, 0);
    EXPECT_EQ(1023u, request.size());
    // "GET /" is 5 characters, so 1,018 of the 1,100 letters fit into 1,023.
    EXPECT_EQ("GET /" + std::string(1100, 'p').substr(0, 1018), request);
  }
}

// Refused before any connection: -1 with the code as the thread's last error, no event, and
// the server sees nothing.
TEST(HttpPeer, UrlsThatNeverConnect) {
  // One server for all rows, since none may reach it; its connections are counted once after the
  // loop.
  Peer server;
  ASSERT_TRUE(StartHttpPeer(server, {"h,c"}));
  std::wstring port = std::to_wstring(server.port());
  std::wstring at = L"127.0.0.1:" + port;
  struct Row {
    const char* name;
    std::wstring url;
    const wchar_t* hostName;
    u32 proxyType;
    u32 code;
  } rows[] = {
      {"no path after the host", L"http://" + at, L"", kProxyNone, kHttpErrBadUrl},
      {"no scheme", at + L"/x", L"", kProxyNone, kHttpErrBadUrl},
      {"FTP", L"ftp://" + at + L"/x", L"", kProxyNone, kHttpErrBadUrl},
      {"4,096 characters", L"http://" + at + L"/" + std::wstring(4096 - 8 - at.size(), L'x'), L"", kProxyNone, kHttpErrBadUrl},
      {"a path outside the ANSI code page", L"http://" + at + L"/\x4E2D\x6587", L"", kProxyNone, kHttpErrBadUrl},
      {"a line break in the host name", L"http://" + at + L"/x", L"a\r\nX-Injected: 1", kProxyNone, kHttpErrBadUrl},
      {"a host of 33 characters", L"http://" + std::wstring(33, L'h') + L":" + port + L"/x", L"", kProxyNone, kHttpErrBadHost},
      {"a host of 64 characters", L"http://" + std::wstring(64, L'h') + L":" + port + L"/x", L"", kProxyNone, kHttpErrBadHost},
      {"an empty host", L"http:///x", L"", kProxyNone, kHttpErrBadHost},
      {"the address 0.0.0.0", L"http://0.0.0.0:" + port + L"/x", L"", kProxyNone, kHttpErrBadHost},
      {"proxy type 2", L"http://" + at + L"/x", L"", 2, kHttpErrProxyType},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunDir dir;
    Handler handler;
    ProxyInfo proxy = MakeProxy(row.proxyType, 1);
    // The result is not checked: for proxy type 2 the row looks for the refusal in Run, where the
    // code becomes the last error.
    handler.h->SetProxy(&proxy);
    handler.h->SetHostName(row.hostName);
    // One second each, so that a timer started before the refusal would fire within the wait
    // below.
    handler.h->SetTimeOut(1, 1);
    // An empty outcome means that no run was started; a started run without an end gives "none".
    EXPECT_EQ("", handler.Run(row.url, dir / L"x.bin"));
    EXPECT_EQ(-1, handler.result);
    EXPECT_EQ(row.code, handler.lastError);
    PumpFor(2500);  // past the time-outs: a timer left behind would report now
    EXPECT_TRUE(handler.sink.events.empty());
  }
  EXPECT_EQ(0, Connections(server));
}

// The request target carries bytes from 0x80, blanks and control characters as "%XX" of the
// ANSI bytes, so no line of the request can be added from the path; a "%" the host wrote stays.
TEST(HttpPeer, RequestTargetsArePercentEncoded) {
  // The first path is written as two literals because a hex escape takes all hex digits that
  // follow: the "b" of "bung" would become part of it. The expected %DC and %E9 need an ANSI code
  // page with these letters at those bytes, such as Windows-1252.
  struct Row {
    const char* name;
    std::wstring path;
    // The complete request line with its line end, so anything left over after the path would
    // show.
    const char* line;
  } rows[] = {
      {"letters outside ASCII", L"/g/\x00DC" L"bung/\x00E9.txt", "GET /g/%DCbung/%E9.txt HTTP/1.0\r\n"},
      {"blanks", L"/g/a b\tc.txt", "GET /g/a%20b%09c.txt HTTP/1.0\r\n"},
      {"a line break", L"/x\r\nX-Injected: 1", "GET /x%0D%0AX-Injected:%201 HTTP/1.0\r\n"},
      {"a control character and DEL", L"/x\x01y\x7F", "GET /x%01y%7F HTTP/1.0\r\n"},
      {"a name already encoded", L"/g/p%20q%2Fr.txt?a=%41", "GET /g/p%20q%2Fr.txt?a=%41 HTTP/1.0\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Peer server;
    ASSERT_TRUE(StartHttpPeer(server, {"h," + Send(Head200("Content-Length: 4\r\n")) + "," + Body(0, 4) + ",w"}));
    RunDir dir;
    std::wstring target = dir / L"t.bin";
    Handler handler;
    EXPECT_EQ("success", handler.Run(Url(server.port(), row.path), target));
    std::string request = Request(server, 0);
    EXPECT_EQ(0u, request.find(row.line)) << request;
    // The text X-Injected may stand in the encoded target; what must not appear is a line that
    // begins with it.
    EXPECT_EQ(std::string::npos, request.find("\r\nX-Injected"));
    EXPECT_TRUE(ReadBytes(target) == Pattern(0, 4));
  }
}

// Mixed-case scheme and a port text without digits (port 0: the connection fails).
TEST(HttpPeer, PortTextWithoutDigitsGivesPortZero) {
  RunDir dir;
  Handler handler;
  // The failure comes as an event after a started run: port 0 passes the URL checks and fails at
  // the connect.
  EXPECT_EQ(Fail(kHttpErrConnectFailed), handler.Run(L"HTTP://127.0.0.1:abc/x", dir / L"x.bin"));
  // The log line shows the port as parsed, which tells port 0 from the 80 used when a URL names no
  // port.
  EXPECT_TRUE(handler.LogHas(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]服务器 = [127.0.0.1:0]"));
}
