// The peer launcher that the networking tests share, driven with the TCP client as the other end.
#include <gtest/gtest.h>

#include "NetTestSupport.h"

using namespace nettest;

namespace {
const u32 kLoopback = 0x0100007F;

// Connects a client, sends request, and waits for at least want bytes or the close.
std::string Exchange(NetHost& net, u16 port, const std::string& request, size_t want) {
  RecordingSink sink;
  ITCPSocketObject* client = net.NewClient(&sink);
  if (client == nullptr) return "";
  client->ConnectIP(kLoopback, port);
  if (WaitConnected(sink)) {
    client->Send(request.data(), static_cast<i32>(request.size()));
    // A close also ends the wait, so a peer that sends less than want and hangs up does not cost
    // the full five seconds.
    PumpUntil([&] { return sink.data.size() >= want || sink.closes > 0; }, 5000);
  }
  // Released before the return, while the sink that receives its callbacks is still in scope.
  client->Release(0);
  return sink.data;
}

bool Refused(NetHost& net, u16 port) {
  RecordingSink sink;
  ITCPSocketObject* client = net.NewClient(&sink);
  client->ConnectIP(kLoopback, port);
  // Waits for the first event of whatever kind; an accepted connection therefore ends the wait too
  // and makes the result false.
  PumpUntil([&] { return sink.calls > 0; }, 5000);
  client->Release(0);
  return sink.fails == 1;
}
}  // namespace

TEST(Peer, ScriptedPeerServesUntilStopped) {
  NetHost net;
  Peer peer;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  u16 port = peer.port();
  EXPECT_EQ("ping", Exchange(net, port, "ping", 4));
  // Taken while the peer runs, so that the last check can show that Stop removed this folder.
  std::wstring folder = peer.WinPath("");
  peer.Stop();
  EXPECT_TRUE(Refused(net, port)) << "the port is let go of";
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(folder.c_str()));
}

TEST(Peer, PeerEndsByItselfAfterItsLifetime) {
  NetHost net;
  Peer peer;
  peer.lifetimeSeconds = 1;
  ASSERT_TRUE(StartTcpPeer(peer, "echo"));
  std::wstring done = peer.WinPath("done");
  // The one-second lifetime has to pass first; the 4000 ms limit leaves room for the end of the
  // process and for the file to appear.
  EXPECT_TRUE(PumpUntil([&] { return GetFileAttributesW(done.c_str()) != INVALID_FILE_ATTRIBUTES; }, 4000));
  EXPECT_TRUE(Refused(net, peer.port()));
}

TEST(Peer, DebianServersRunOnAFreeLoopbackPort) {
  NetHost net;
  struct Case {
    const char* package;
    std::vector<std::string> command;
    const char* configTemplate;
    // Requests and replies with a zero byte are built with an explicit length, since a plain
    // literal would end at that byte. The expected text is only the start of the reply: the
    // tinyproxy request aims at port 1, so any HTTP status line will do there.
    std::string request, replyStart;
  } cases[] = {
      {"microsocks", {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "{port}"}, "", std::string("\x05\x01\x00", 3),
       std::string("\x05\x00", 2)},
      {"dante-server", {"/usr/sbin/danted", "-f", "{dir}/danted.conf", "-p", "{dir}/danted.pid", "-N", "1"},
       "danted.conf.in", std::string("\x05\x01\x00", 3), std::string("\x05\x00", 2)},
      {"tinyproxy", {"/usr/bin/tinyproxy", "-d", "-c", "{dir}/tinyproxy.conf"}, "tinyproxy.conf.in",
       "GET http://127.0.0.1:1/ HTTP/1.0\r\n\r\n", "HTTP/1."},
      {"nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"}, "nginx.conf.in",
       "GET /a.txt HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (auto& c : cases) {
    Peer peer;
    ASSERT_TRUE(peer.StartProgram(c.package, c.command, c.configTemplate)) << peer.error();
    CreateDirectoryW(peer.WinPath("www").c_str(), nullptr);
    // The file is written for every case, but only the nginx request, GET /a.txt, asks for it. Its
    // handle is closed before the request because it was opened without sharing.
    HANDLE f = CreateFileW(peer.WinPath("www\\a.txt").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(f, "peer file", 9, &written, nullptr);
    CloseHandle(f);
    std::string reply = Exchange(net, peer.port(), c.request, c.replyStart.size());
    EXPECT_EQ(c.replyStart, reply.substr(0, c.replyStart.size())) << c.package << ": " << reply << "\n" << peer.Output();
    // The port is kept before Stop, and the refused connection afterwards shows that the server
    // itself has ended and not just its launcher.
    u16 port = peer.port();
    peer.Stop();
    EXPECT_TRUE(Refused(net, port)) << c.package;
  }
}

TEST(Peer, MissingProgramNamesItsPackage) {
  Peer peer;
  EXPECT_FALSE(peer.StartProgram("no-such-package", {"/usr/sbin/no-such-server"}));
  EXPECT_NE(std::string::npos, peer.error().find("no-such-package")) << peer.error();
}
