#pragma once
#include <string>
#include <vector>

// A server run as a native Linux process on a free loopback port for the length of one test:
// a scripted peer from tests/support/peers/ or a Debian server program under peers/program.py.
// The peer reports its port through a ready file, ends when the Peer object goes (stop file)
// and by itself after its lifetime.
//
//   Peer peer;
//   ASSERT_TRUE(peer.StartScript("tcp_peer.py", {"echo"})) << peer.error();
//   ASSERT_TRUE(peer.StartProgram("nginx-light", {"/usr/sbin/nginx", "-p", "{dir}", "-c", "{dir}/nginx.conf"},
//                                 "nginx.conf.in")) << peer.error();
// Templates under peers/: nginx.conf.in (files from {dir}/www), tinyproxy.conf.in, danted.conf.in,
// squid/ (started through squid/run.sh);
// microsocks needs none ({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", "{port}"}).
class Peer {
 public:
  Peer() = default;
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // tests/support/peers/<script> with its own arguments.
  bool StartScript(const std::string& script, const std::vector<std::string>& args = {});
  // A Debian program given by its absolute path; "{port}" and "{dir}" in args and in the
  // template (a file under peers/) are replaced. package names what to install when missing.
  bool StartProgram(const std::string& package, const std::vector<std::string>& command,
                    const std::string& configTemplate = "");
  // The same with several templates (a configuration and the files it names).
  bool StartProgram(const std::string& package, const std::vector<std::string>& command,
                    const std::vector<std::string>& templates);
  // squid with the access rules of peers/squid/<rules>.rules.in ("basic", "stock",
  // "stock-basic"; the user of "basic" is kSquidUser).
  bool StartSquid(const std::string& rules);
  void Stop();

  unsigned short port() const { return port_; }
  // Why Start failed, with the peer's own output.
  const std::string& error() const { return error_; }
  std::string Output() const;
  // A file the peer wrote into its folder ("" when missing).
  std::string ReadFile(const std::string& name) const;
  std::wstring WinPath(const std::string& name) const;

  unsigned lifetimeSeconds = 60;
  unsigned long readyTimeoutMs = 70000;  // beyond the script's three starts of a slow program

 private:
  bool Launch(const std::vector<std::string>& argv);

  std::string unixDir_;
  std::wstring winDir_;
  unsigned short port_ = 0;
  std::string error_;
  bool running_ = false;
};

const wchar_t kSquidUser[] = L"proxyuser";
const wchar_t kSquidPassword[] = L"s3cret-pass";

// Percent-encodes bytes for a "s" step of the scripted peers.
std::string PeerPct(const std::string& bytes);

// Path of a file under tests/support/peers/ as the Linux side sees it.
std::string PeerSourcePath(const std::string& name);
