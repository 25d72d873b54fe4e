// The download engine's peer-to-peer side with a test center of this program, named in
// "updateconfig.cfg" as the engine's center: the no-rate rule counts per task and only for lists
// with a peer-to-peer file, fires once and ends the task; the speed limits reach the center.
#include <gtest/gtest.h>

#include <string.h>

#include "EngineTestSupport.h"
#include "TaskTestSupport.h"
#include "framework/ComponentRegistry.h"
#include "framework/EventImpl.h"
#include "support/Scenario.h"
#include "vorel/Exports.h"
#include "vorel/IP2PCenter.h"
#include "vorel/ITXMLConfig.h"

using namespace enginetest;

namespace {

const u32 kTestCenterId = 0x7E00F945;
const char kConfigKey[] = "4829305716482930";

// Accepts every download under ids from 900 and lets the test fire its events.
class TestCenter : public IEventProducerImpl<IP2PCenterEvent, tasktest::TTestComponent<IP2PCenter, kTestCenterId>> {
 public:
  i32 Download(P2PDownloadRequest* request) override {
    urls.push_back(request != nullptr ? request->Url : L"");
    return ++lastId;
  }
  i32 StopTask(i32) override { return 1; }
  i32 DeleteTask(i32) override { return 1; }
  i32 ApplySpeedLimit(i32, u32) override { return 0; }
  i32 SetTaskSpeedLimit(i32, u32) override { return 0; }
  i32 SetSpeedLimit(u32 down, u32 up, i32) override {
    limits = {down, up};
    return 1;
  }
  i32 SetTaskOption(i32, u32) override { return 0; }
  i32 SetProxy(ProxyInfo*) override { return 1; }
  void EnableSpeedLimit(i32 enable) override { enabled = enable; }
  void IsZRDownload(i32* out) override {
    if (out != nullptr) *out = 1;
  }
  i32 LoadP2PModule() override { return 1; }
  i32 ReleaseP2PModule() override { return 1; }
  void SetClientType(i32) override {}

  void Progress(i32 id, u32 rate, i32 size = 1000, u32 done = 10) {
    Fire(&IP2PCenterEvent::OnProgressChanged, id, size, done, rate, 0u);
  }
  void Success(i32 id) { Fire(&IP2PCenterEvent::OnTaskSuccess, id); }

  std::vector<std::wstring> urls;
  std::pair<u32, u32> limits;
  i32 enabled = -1;
  i32 lastId = 900;  // the first task is 901
};

TestCenter* g_center = nullptr;
IComponent* CreateTestCenter() { return g_center; }

// updateconfig.cfg naming the test center as the engine's peer-to-peer center.
bool NameTheCenter() {
  auto* config = static_cast<ITXMLConfig*>(::CreateComponent(0x2000011, 0));
  if (config == nullptr) return false;
  bool ok = config->Init(HostPath(L"config").c_str(), reinterpret_cast<const u8*>(kConfigKey), 16) != 0 &&
            config->SetInt(L"updateconfig.cfg", L"UpdateConfig\\DownloadComponent\\DownloadComponentID",
                           static_cast<i32>(kTestCenterId));
  config->Release(0);
  return ok;
}

const char kP2PSet[] =
    "  <p2p>\n    <swarm>\n      <peerserver><tcp ip=\"127.0.0.1\" port=\"7001\"/><udp ip=\"127.0.0.1\" port=\"7002\"/></peerserver>\n"
    "      <p2pnetserver><tcp ip=\"127.0.0.1\" port=\"7003\"/><udp ip=\"127.0.0.1\" port=\"7004\"/></p2pnetserver>\n"
    "      <onlineserver ip=\"127.0.0.1\" tcpport=\"7005\" udpport=\"7006\"/>\n"
    "      <stunserver ip=\"127.0.0.1\" port=\"7007\"/>\n      <url2hashserver ip=\"127.0.0.1\" port=\"7008\"/>\n"
    "      <hash2urlserver ip=\"127.0.0.1\" port=\"7009\"/>\n      <statserver ip=\"127.0.0.1\" port=\"7010\"/>\n"
    "    </swarm>\n  </p2p>\n";

}  // namespace

TEST_SCENARIO(engine_p2p_no_rate) {
  TestCenter center;
  g_center = &center;
  ForwardFactoryToThisProgram();
  StageComponentFactory(kTestCenterId, &CreateTestCenter);
  CHILD_CHECK(NameTheCenter(), "updateconfig.cfg written");
  Peer nginx;
  CHILD_CHECK(StartNginx(nginx), nginx.error());
  CHILD_CHECK(ServeRandom(nginx, "g/h.bin", 2000000), "served");
  TypeSpec p2p = {L"swarm", L"g", L"dl", true, L"    <P2P param=\"swarm\" customid=\"7\"/>\n"};
  TypeSpec http = {L"plain", L"g", L"dl", true, L"    <param BandWidth=\"300\"/>\n"};
  WriteTypes(nginx.port(), {p2p, http}, "127.0.0.1", kP2PSet);
  CreateDirectoryW(HostPath(L"dl").c_str(), nullptr);
  auto* engine = static_cast<IDownloadEngine*>(::CreateComponent(IDownloadEngine::DefaultComponentID, 0));
  CHILD_CHECK(engine != nullptr, "engine");
  if (engine == nullptr) return ChildFinish();
  EngineSink sink;
  engine->AddEventSink(&sink, 0);
  // Limits before the first one-file download reach no center.
  CHILD_CHECK(engine->SetP2PSpeedLimit(100, 50, 0) == 0, "no center yet");
  i32 a = engine->Download(L"swarm", L"a.bin", 0xFFFFFFFF, 0, 4, 1);
  i32 b = engine->Download(L"swarm", L"b.bin", 0xFFFFFFFF, 0, 4, 1);
  i32 h = engine->Download(L"plain", L"h.bin", 0xFFFFFFFF, 0, 4, 1);
  CHILD_CHECK(a > 0 && b > 0 && h > 0, "three tasks");
  CHILD_CHECK(center.urls.size() == 2, "the center got both peer-to-peer files");
  CHILD_CHECK(engine->SetP2PSpeedLimit(100, 50, 0) == 1 && center.limits == std::make_pair(100u, 50u), "limits");
  engine->EnableP2PSpeedLimit(1);
  CHILD_CHECK(center.enabled == 1, "enabled");
  i32 zr = 0;
  engine->IsZRDownload(&zr);
  CHILD_CHECK(zr == 1, "IsZRDownload asks the center");
  auto count = [&](i32 id, EngineEvent::Kind kind) {
    int n = 0;
    for (const EngineEvent& e : sink.events) n += e.taskId == id && e.kind == kind ? 1 : 0;
    return n;
  };
  // Task a: 179 silent events, one with a rate, then 179 silent again: all passed on.
  for (int i = 0; i < 179; ++i) center.Progress(901, 0);
  center.Progress(901, 5000);
  for (int i = 0; i < 179; ++i) center.Progress(901, 0);
  CHILD_CHECK(count(a, EngineEvent::kProgress) == 359 && !sink.Ended(a), "a rate restarts the count");
  // Task b's silence is its own: the 180th ends it once, with nothing after.
  for (int i = 0; i < 185; ++i) center.Progress(902, 0);
  CHILD_CHECK(count(b, EngineEvent::kProgress) == 179, "179 passed on: " + std::to_string(count(b, EngineEvent::kProgress)));
  CHILD_CHECK(sink.Outcome(b) == "error 0x2C000155" && sink.Ends(b) == 1 && !sink.EventAfterEnd(b), sink.Outcome(b));
  CHILD_CHECK(!sink.Ended(a), "a goes on");
  // The HTTP list's progress carries no rate and is never counted.
  CHILD_CHECK(PumpUntil([&] { return sink.Ended(h); }, 60000), "the HTTP list ends");
  CHILD_CHECK(sink.Outcome(h) == "success", sink.Outcome(h));
  CHILD_CHECK(count(h, EngineEvent::kProgress) > 0, "HTTP progress passed on");
  center.Success(901);
  CHILD_CHECK(PumpUntil([&] { return sink.Ended(a); }, 10000), "a ends");
  // Three files of nearly 2 GiB: the sums pass 4 GiB and stay at the top instead of wrapping.
  DownloadFileList large = MakeList(L"swarm", {L"x.bin", L"y.bin", L"z.bin"});
  i32 c = engine->Download(&large, 0, 1);
  CHILD_CHECK(c > 0 && center.lastId == 905, "three more center tasks");
  const i32 kNearly2GiB = 2000000000;
  center.Progress(903, 1, kNearly2GiB, 1500000000u);
  center.Progress(904, 1, kNearly2GiB, 1500000000u);
  center.Progress(905, 1, kNearly2GiB, 1500000000u);
  std::vector<std::pair<u32, u32>> seen;
  for (const EngineEvent& e : sink.events) {
    if (e.taskId == c && e.kind == EngineEvent::kProgress) seen.push_back({e.a, e.b});
  }
  CHILD_CHECK(seen.size() == 3, "three progress events");
  if (seen.size() == 3) {
    CHILD_CHECK(seen[1] == std::make_pair(4000000000u, 3000000000u), "below 4 GiB the sums are exact");
    CHILD_CHECK(seen[2] == std::make_pair(0xFFFFFFFFu, 0xFFFFFFFFu),
                "saturated: " + std::to_string(seen[2].first) + "/" + std::to_string(seen[2].second));
  }
  engine->Stop(c);
  engine->RemoveEventSink(&sink);
  engine->Release(0);
  return ChildFinish();
}

TEST(DownloadEngineP2P, SilentPeerToPeerTasksEndOnceEachAndHttpIsNeverCounted) {
  ExpectScenarioPasses("engine_p2p_no_rate");
}
