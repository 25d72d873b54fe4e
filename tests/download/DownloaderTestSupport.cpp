/*
 * Builds download records, runs downloaders as manager tasks and collects their events. A test
 * fills a record with MakeParam; TaskRun::Run passes it to Init, adds the task and pumps until the
 * TaskSink holds an end. The sink also notes callbacks that come on a thread other than its
 * creator's. winsock2.h stays first because windows.h can pull in the older winsock.h, whose
 * declarations clash with it.
 */
#include <winsock2.h>

#include "DownloaderTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace httptest {
namespace {

// The download tests' own sockets (ports, probe replies) need Winsock from the start.
const struct Winsock {
  Winsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { WSACleanup(); }
} kWinsock;

}  // namespace

// Loopback(1) is 0x0100007F.
u32 Loopback(u8 last) {
  // Network byte order: 127.0.0.last as its bytes lie in memory.
  return 127u | (static_cast<u32>(last) << 24);
}

std::unique_ptr<DownloaderParam> MakeParam(const std::wstring& path, const std::wstring& file, u16 port,
                                           const wchar_t* host, bool withAddress) {
  std::unique_ptr<DownloaderParam> p(new DownloaderParam());
  // The zeroed record also ends the strings: wstring::copy writes no terminator, so the copies
  // below stop one character short of each array.
  memset(p.get(), 0, sizeof *p);
  p->version = 7;
  path.copy(p->serverPath, kServerPathChars - 1);
  file.copy(p->saveFileName, kLocalPathChars - 1);
  p->bandWidth = 4000;
  p->timeOut = 60;
  p->noDataArriveTimeOut = 10;
  p->notifyProgress = 1;
  AddAddress(p.get(), host, withAddress ? Loopback() : 0, port);
  return p;
}

// Needs a zeroed record with a free entry, as wcsncpy adds no terminator to a host of 63
// characters or more.
void AddAddress(DownloaderParam* param, const wchar_t* host, u32 ip, u16 port) {
  IPPortPacket& entry = param->addresses[param->addressCount++];
  wcsncpy(entry.host, host, 63);
  entry.ip = ip;
  entry.port = port;
}

void TaskSink::OnTaskSuccess(i32) {
  if (GetCurrentThreadId() != owner_) offThread = true;
  ends.push_back("success");
}

void TaskSink::OnTaskFail(i32, u32 code) {
  if (GetCurrentThreadId() != owner_) offThread = true;
  ends.push_back(Fail(code));
}

void TaskSink::OnProgressChanged(i32, u32 total, u32 done) {
  if (GetCurrentThreadId() != owner_) offThread = true;
  progress.push_back({total, done});
  if (onProgress) onProgress(total, done);
}

TaskRun::TaskRun() {
  EXPECT_TRUE(host.Load());
  host.Clear();
  manager = host.Create<IMultiThreadTaskManager>(IMultiThreadTaskManager::DefaultComponentID);
  EXPECT_NE(nullptr, manager);
}

TaskRun::~TaskRun() {
  if (manager != nullptr) manager->Release(0);
}

// Gives the single end event, "none" when the time ran out, or "several ends".
std::string TaskRun::Run(IDownloader* downloader, const DownloaderParam& param, TaskSink* sink, unsigned long ms) {
  if (!downloader->Init(&param)) return "";
  taskId = manager->AddTask(downloader, kAddTaskStart, kTaskClassNormal, sink);
  PumpUntil([&] { return !sink->ends.empty(); }, ms);
  // A second end would come within this time.
  PumpFor(200);
  if (sink->ends.empty()) return "none";
  return sink->ends.size() == 1 ? sink->ends[0] : "several ends";
}

size_t Requests(const Peer& nginx) {
  std::string access = nginx.ReadFile("access.log");
  return static_cast<size_t>(std::count(access.begin(), access.end(), '\n'));
}

u16 RefusedPort() {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr("127.0.0.1");
  // Port 0 lets the system pick a free port, which getsockname then reads; the socket closes
  // without ever listening.
  bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at);
  int length = sizeof at;
  getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
  closesocket(s);
  EXPECT_NE(0, at.sin_port);
  return ntohs(at.sin_port);
}

size_t CountOf(const std::wstring& text, const std::wstring& part) {
  size_t n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". part must not be empty, or the search
  // would never advance.
  for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace httptest
