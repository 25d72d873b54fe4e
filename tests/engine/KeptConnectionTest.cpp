// The download engine's workers keep the connection of a finished file open for the next file
// from the same server: nginx's log shows which connection served each request; scripted peers
// give the answers after which a connection must not be kept, and the closes a kept one meets.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "EngineTestSupport.h"
#include "TaskTestSupport.h"
#include "support/Scenario.h"

using namespace enginetest;

namespace {

const std::string kBody = "hello";

std::string Answer(const std::string& status, const std::string& fields, const std::string& body = kBody) {
  return PeerPct(status + "\r\n" + fields + "\r\n" + body);
}

// "HTTP/1.1 200 OK" with a length and keep-alive: the answer after which a connection is kept.
const std::string kKept = Answer("HTTP/1.1 200 OK", "Content-Length: 5\r\nConnection: keep-alive\r\n");

// connections.log: connection number -> requests it served.
std::map<std::string, int> RequestsByConnection(const Peer& nginx) {
  std::map<std::string, int> out;
  std::istringstream lines(nginx.ReadFile("connections.log"));
  std::string connection, line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    if (fields >> connection) ++out[connection];
  }
  return out;
}

std::string Describe(const std::map<std::string, int>& byConnection) {
  std::string out;
  for (const auto& entry : byConnection) out += entry.first + ":" + std::to_string(entry.second) + " ";
  return out;
}

}  // namespace

// Two lists of twelve files with four workers: every file arrives whole, and the 24 requests go
// over at most one connection per worker.
TEST_SCENARIO(engine_kept_connections_nginx) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  std::vector<std::wstring> first, second;
  for (int i = 0; i < 12; ++i) {
    CHILD_CHECK(ServeRandom(nginx, "g/a" + std::to_string(i) + ".bin", 20000 + i), "served");
    CHILD_CHECK(ServeRandom(nginx, "g/b" + std::to_string(i) + ".bin", 30000 + i), "served");
    first.push_back(L"a" + std::to_wstring(i) + L".bin");
    second.push_back(L"b" + std::to_wstring(i) + L".bin");
  }
  WriteTypes(nginx.port(), {{L"game", L"g", L"dl", true, L""}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  EngineHost run;
  for (const auto* names : {&first, &second}) {
    DownloadFileList list = MakeList(L"game", *names);
    i32 id = run.engine->Download(&list, 0, 0);
    CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), "the list ends");
    CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
  }
  CHILD_CHECK(Md5s(HostPath(L"dl")) == ServedMd5s(nginx, "g"), "every file as served");
  std::map<std::string, int> byConnection = RequestsByConnection(nginx);
  int requests = 0;
  for (const auto& entry : byConnection) requests += entry.second;
  CHILD_CHECK(requests == 24, "requests: " + std::to_string(requests));
  CHILD_CHECK(byConnection.size() <= 4, "connections: " + Describe(byConnection));
  return ChildFinish();
}

TEST(KeptConnections, FilesFromOneServerShareTheWorkersConnections) {
  ExpectScenarioPasses("engine_kept_connections_nginx");
}

// One worker, two lists of one file each from a scripted peer: both arrive whatever the first
// answer and whatever the server does with the connection afterwards; the connections and the
// requests on the first show whether it was kept.
TEST_SCENARIO(engine_kept_connection_rows) {
  struct Row {
    const char* name;
    std::vector<std::string> scripts;  // connection n plays script n, the last one again later
    unsigned long pauseMs;             // between the two lists
    size_t connections;
    size_t requestsOnFirst;
  };
  const std::string next = "h,s" + kKept + ",w";
  const std::vector<Row> rows = {
      {"kept for the next file", {"h,s" + kKept + ",h,s" + kKept + ",w"}, 0, 1, 2},
      {"an HTTP/1.0 answer that says keep-alive",
       {"h,s" + Answer("HTTP/1.0 200 OK", "Content-Length: 5\r\nConnection: Keep-Alive\r\n") + ",h,s" + kKept + ",w"}, 0,
       1, 2},
      {"closed by the server while kept", {"h,s" + kKept + ",p100,c", next}, 800, 2, 1},
      {"closed when asked again", {"h,s" + kKept + ",h,c", next}, 0, 2, 2},
      {"reset when asked again", {"h,s" + kKept + ",h,x", next}, 0, 2, 2},
      {"an HTTP/1.0 answer without keep-alive", {"h,s" + Answer("HTTP/1.0 200 OK", "Content-Length: 5\r\n") + ",w", next},
       0, 2, 1},
      {"Connection: close", {"h,s" + Answer("HTTP/1.1 200 OK", "Content-Length: 5\r\nConnection: close\r\n") + ",w", next},
       0, 2, 1},
      {"bytes past the length",
       {"h,s" + Answer("HTTP/1.1 200 OK", "Content-Length: 5\r\n", kBody + "HTTP/1.1 200 OK\r\n\r\nXY") + ",w", next}, 0, 2,
       1},
      {"a chunked answer",
       {"h,s" + Answer("HTTP/1.1 200 OK", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n") + ",w", next}, 0, 2,
       1},
  };
  for (const Row& row : rows) {
    Peer scripted;
    CHILD_CHECK(scripted.StartScript("http_peer.py", row.scripts), scripted.error());
    TypeSpec type = {L"game", L"g", L"dl", true, L"    <param NoDataArriveTimeOut=\"5\"/>\n"};
    type.port = scripted.port();
    WriteTypes(scripted.port(), {type});
    CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
    DeleteFileW(HostPath(L"dl\\a.bin").c_str());
    DeleteFileW(HostPath(L"dl\\b.bin").c_str());
    EngineHost run;
    run.engine->SetMaxDownloadTasks(1);
    for (const wchar_t* name : {L"a.bin", L"b.bin"}) {
      if (name[0] == L'b') PumpFor(row.pauseMs);
      i32 id = run.engine->Download(L"game", name, 0xFFFFFFFF, 0, 4, 0);
      CHILD_CHECK(id > 0 && run.PumpUntilEnded(id, 30000), std::string(row.name) + ": ends");
      CHILD_CHECK(run.sink.Outcome(id) == "success", std::string(row.name) + ": " + run.sink.Outcome(id));
      CHILD_CHECK(ReadBytes(HostPath(std::wstring(L"dl\\") + name)) == kBody, std::string(row.name) + ": the file");
    }
    run.Release();
    size_t connections = static_cast<size_t>(atoi(scripted.ReadFile("count").c_str()));
    size_t requests = tasktest::CountOf(Widen(scripted.ReadFile("conn-0.bin")), L"GET ");
    CHILD_CHECK(connections == row.connections, std::string(row.name) + ": connections " + std::to_string(connections));
    CHILD_CHECK(requests == row.requestsOnFirst, std::string(row.name) + ": requests on the first " + std::to_string(requests));
  }
  return ChildFinish();
}

TEST(KeptConnections, KeptOnlyAfterACleanAnswerAndOpenedAnewWhenTheServerEndsIt) {
  ExpectScenarioPasses("engine_kept_connection_rows");
}

// A limit of 200 KB/s, a pause of 2.5 s and then 400 KB over the kept connection: the pause gives
// the next file no credit, it still takes its two seconds.
TEST_SCENARIO(engine_kept_connection_rate) {
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  CHILD_CHECK(ServeRandom(nginx, "g/a.bin", 100 * 1024), "served");
  CHILD_CHECK(ServeRandom(nginx, "g/b.bin", 400 * 1024), "served");
  WriteTypes(nginx.port(), {{L"game", L"g", L"dl", true, L"    <param BandWidth=\"200\"/>\n"}});
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  EngineHost run;
  run.engine->SetMaxDownloadTasks(1);
  DWORD took = 0;
  for (const wchar_t* name : {L"a.bin", L"b.bin"}) {
    if (name[0] == L'b') PumpFor(2500);
    DWORD start = GetTickCount();
    i32 id = run.engine->Download(L"game", name, 0xFFFFFFFF, 0, 4, 0);
    CHILD_CHECK(id > 0 && run.PumpUntilEnded(id), "ends");
    CHILD_CHECK(run.sink.Outcome(id) == "success", run.sink.Outcome(id));
    took = GetTickCount() - start;
  }
  CHILD_CHECK(Md5s(HostPath(L"dl")) == ServedMd5s(nginx, "g"), "both files as served");
  std::map<std::string, int> byConnection = RequestsByConnection(nginx);
  CHILD_CHECK(byConnection.size() == 1, "one connection: " + Describe(byConnection));
  CHILD_CHECK(took >= 1500, "400 KB at 200 KB/s took " + std::to_string(took) + " ms");
  return ChildFinish();
}

TEST(KeptConnections, TheRateLimitCountsFromEachRequest) { ExpectScenarioPasses("engine_kept_connection_rate"); }
