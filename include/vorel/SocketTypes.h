/*
 * Defines the plain records and constants that describe servers, addresses, proxies, socket
 * options and socket errors. The records hold fixed arrays in place of strings, so they can be
 * copied as raw bytes, and the assertions at the end stop the build when a field moves.
 * SocketParam is the exception: it holds a pointer, so its size follows the platform.
 */
#pragma once
#include <stddef.h>

#include "vorel/Types.h"

namespace Vorel {

// Records below cross interfaces and files by value: their layouts are fixed to the byte.

struct ServerInfo {
  u32 id;
  wchar_t ip[16];
  u16 port;
  wchar_t host[33];
};

// Takes 4 + 32 * 104 = 3332 bytes however many entries are in use. A reader must keep count within
// 32 before indexing.
struct ServerList {
  u32 count;
  ServerInfo servers[32];
};

struct IPPortPacket {
  wchar_t host[64];
  u32 ip;  // network byte order
  u32 port;
};

// The two u16 fields fill 4 bytes, so packets starts at 4 and the size is 4 + 64 * 136 = 8708.
struct IPPortPacketList {
  u16 count;
  u16 reserved;
  IPPortPacket packets[64];
};

enum : u32 { kProxyNone = 0, kProxySocks5 = 1, kProxyHttp = 3 };

struct ProxyInfo {
  u32 ProxyType;
  wchar_t ProxyIP[32];
  u16 ProxyPort;  // host byte order
  wchar_t UserName[260];
  wchar_t Password[260];
  wchar_t Domain[260];
  // Fills bytes 1630 and 1631, so that Spc falls on the 4-byte boundary at 1632.
  u16 Padding;
  i32 Spc;
  i32 Spa;
};

enum : u32 { kSocketTCP = 0, kSocketUDP = 1, kSocketSocks5 = 2, kSocketHttpProxy = 4 };

struct SocketParam {
  u32 SocketType;
  ProxyInfo* Proxy;
};

// Separate bits, so 3 carries both.
enum : u32 { kOptionByteValid = 1, kOptionValueValid = 2 };

struct SocketOptions {
  u32 Flags;
  // Three padding bytes follow, which puts OptionValue at 8.
  u8 OptionByte;    // delivery batch, in units of 1,000 bytes
  u32 OptionValue;  // receive-rate limit in KB/s
};

// Error codes of the socket layer.
enum : u32 {
  // The numbers have gaps, so give each new code an explicit value.
  kNetErrConnectFailed = 0x2C000001,
  kNetErrSocks5Reply = 0x2C000003,
  kNetErrProxyAuthMethod = 0x2C000007,
  kNetErrAlreadyCreated = 0x2C000008,
  kNetErrBadState = 0x2C000009,
  kNetErrNoSocket = 0x2C00000B,
  kNetErrStopping = 0x2C00000C,
  kNetErrNtlmInit = 0x2C00000E,
  kNetErrNtlmStep = 0x2C00000F,
  kNetErrProxyStatus = 0x2C000010,
  // The HTTP proxy answered CONNECT with 403 or 405: it refuses the tunnel, not the client.
  kNetErrProxyRefusedConnect = 0x2C000011,
  kNetErrLookupFailed = 0x2C000012,
  kNetErrUdpWindow = 0x2C000013,
  kNetErrUdpAddressTooLong = 0x2C000014,
};

// The sizes below count two bytes per character, and a 4-byte wchar_t would break them.
static_assert(sizeof(wchar_t) == 2, "records hold UTF-16");
static_assert(sizeof(ServerInfo) == 104 && offsetof(ServerInfo, ip) == 4 && offsetof(ServerInfo, port) == 36 &&
                  offsetof(ServerInfo, host) == 38, "ServerInfo layout");
static_assert(sizeof(ServerList) == 3332 && offsetof(ServerList, servers) == 4, "ServerList layout");
static_assert(sizeof(IPPortPacket) == 136 && offsetof(IPPortPacket, ip) == 128 && offsetof(IPPortPacket, port) == 132,
              "IPPortPacket layout");
static_assert(sizeof(IPPortPacketList) == 8708 && offsetof(IPPortPacketList, packets) == 4, "IPPortPacketList layout");
static_assert(sizeof(ProxyInfo) == 1640 && offsetof(ProxyInfo, ProxyIP) == 4 && offsetof(ProxyInfo, ProxyPort) == 68 &&
                  offsetof(ProxyInfo, UserName) == 70 && offsetof(ProxyInfo, Password) == 590 &&
                  offsetof(ProxyInfo, Domain) == 1110 && offsetof(ProxyInfo, Spc) == 1632 &&
                  offsetof(ProxyInfo, Spa) == 1636,
              "ProxyInfo layout");
static_assert(sizeof(void*) != 4 || sizeof(SocketParam) == 8, "SocketParam layout");
static_assert(offsetof(SocketOptions, OptionByte) == 4 && offsetof(SocketOptions, OptionValue) == 8 &&
                  sizeof(SocketOptions) == 12, "SocketOptions layout");

}  // namespace Vorel
