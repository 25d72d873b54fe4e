/*
 * Holds the settings of a download type and defines the interface that serves them. A host fills a
 * DownloadParamBlock and passes it to Init, then names each file with SetCurrentFile before
 * reading the values meant for it. The getters write through caller-supplied pointers or buffers.
 * The records have fixed layouts checked at compile time, because the address list is also read as
 * an IPPortPacketList.
 */
#pragma once
#include <stddef.h>

#include "vorel/IComponent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

// These sizes also shape DownloaderParam, so a change breaks the layout checks of both records.
// 4096 characters take 8192 bytes, which is why LocalPath starts there.
enum : i32 {
  kServerPathChars = 4096,
  kLocalPathChars = 260,
  kCommandListChars = 1024,
  kMaxServerAddresses = 64,
};

// The peer-to-peer server set of a download type; an empty TCPServerIP means none.
struct P2PParam {
  u32 customid;
  wchar_t TCPServerIP[32];
  u16 TCPServerPort;
  wchar_t UDPServerIP[32];
  u16 UDPServerPort;
  wchar_t STUNServerIP[32];
  u16 STUNServerPort;
  wchar_t P2PNetUDPSvrIP[256];
  u16 P2PNetUDPPort;
  wchar_t P2PNetTCPSvrIP[256];
  u16 P2PNetTCPPort;
  wchar_t OnlineServerIP[256];
  // Two ports share the one OnlineServerIP; each other address in this record has a single port.
  u16 OnlineServerUdpPort;
  u16 OnlineServerTcpPort;
  wchar_t Url2HashServerIP[256];
  u16 Url2HashServerPort;
  wchar_t Hash2UrlServerIP[256];
  u16 Hash2UrlServerPort;
  wchar_t StatServerIP[256];
  u16 StatServerPort;
  u32 P2PFlag;
  u32 Reserved;
};

// The parameters of one download type. IPPortPacketCount and IPPortPackets lie exactly as an
// IPPortPacketList, which GetIPPortPackets hands out.
struct DownloadParamBlock {
  wchar_t ServerPath[kServerPathChars];
  wchar_t LocalPath[kLocalPathChars];
  wchar_t SubstituteFilename[kLocalPathChars];
  u32 BandWidth;            // KB/s, 0: the downloader's default
  u32 UploadBandWidth;      // KB/s, 0: default
  // DownloaderParam keeps these two timeouts in the opposite order, so they must be copied by
  // name; a raw copy of the four u32 values would swap them.
  u32 TimeOut;              // seconds, 0: default
  u32 NoDataArriveTimeOut;  // seconds, 0: default
  // Nothing may come between the count and the array, and two padding bytes already separate them:
  // the count lies at 9248 and the first packet at 9252.
  u16 IPPortPacketCount;    // 0 to 64
  IPPortPacket IPPortPackets[kMaxServerAddresses];
  // DownloaderParam widens this to u32, where 0 means shuffling the addresses instead of probing
  // them.
  u16 DetectPort;
  // The type is qualified because the member has the same name, which would otherwise change the
  // meaning of P2PParam inside this struct.
  Vorel::P2PParam P2PParam;
  wchar_t CommandList[kCommandListChars];  // commands separated by ";"
};

// The numbers rely on 2-byte wchar_t: TCPServerIP starts at 4 and takes 64 bytes, which puts its
// port at 68.
static_assert(sizeof(P2PParam) == 3296 && offsetof(P2PParam, TCPServerIP) == 4 && offsetof(P2PParam, TCPServerPort) == 68 &&
                  offsetof(P2PParam, UDPServerIP) == 70 && offsetof(P2PParam, STUNServerIP) == 136 &&
                  offsetof(P2PParam, P2PNetUDPSvrIP) == 202 && offsetof(P2PParam, P2PNetTCPSvrIP) == 716 &&
                  offsetof(P2PParam, OnlineServerIP) == 1230 && offsetof(P2PParam, OnlineServerUdpPort) == 1742 &&
                  offsetof(P2PParam, OnlineServerTcpPort) == 1744 && offsetof(P2PParam, Url2HashServerIP) == 1746 &&
                  offsetof(P2PParam, Hash2UrlServerIP) == 2260 && offsetof(P2PParam, StatServerIP) == 2774 &&
                  offsetof(P2PParam, StatServerPort) == 3286 && offsetof(P2PParam, P2PFlag) == 3288 &&
                  offsetof(P2PParam, Reserved) == 3292,
              "P2PParam layout");
// The address list takes 8708 bytes, so DetectPort lies at 9248 + 8708 = 17956; two padding bytes
// after it bring P2PParam to 17960.
static_assert(sizeof(DownloadParamBlock) == 23304 && offsetof(DownloadParamBlock, LocalPath) == 8192 &&
                  offsetof(DownloadParamBlock, SubstituteFilename) == 8712 &&
                  offsetof(DownloadParamBlock, BandWidth) == 9232 &&
                  offsetof(DownloadParamBlock, NoDataArriveTimeOut) == 9244 &&
                  offsetof(DownloadParamBlock, IPPortPacketCount) == 9248 &&
                  offsetof(DownloadParamBlock, IPPortPackets) == 9248 + offsetof(IPPortPacketList, packets) &&
                  offsetof(DownloadParamBlock, DetectPort) == 9248 + sizeof(IPPortPacketList) &&
                  offsetof(DownloadParamBlock, P2PParam) == 17960 && offsetof(DownloadParamBlock, CommandList) == 21256,
              "DownloadParamBlock layout");

// Tells the upload overload of GetBandWidth apart; it lies as one u32.
struct UploadBandWidth {
  u32 KBps;
};
static_assert(sizeof(UploadBandWidth) == 4, "UploadBandWidth is passed where a u32* is expected");

// The download parameters of one download type, serving each of its files in turn (component 140).
struct IDownloadConfig : IComponent {
  enum : u32 { DefaultComponentID = 140 };
  virtual i32 Init(const DownloadParamBlock* block) = 0;                  // 8
  // The current file is state of the shared object, so users working on different files must not
  // interleave their calls.
  virtual i32 SetCurrentFile(const wchar_t* relativeName) = 0;           // 9
  virtual i32 GetBandWidth(u32* downloadKBps) = 0;                        // 10
  // The argument type alone selects this overload; passing a plain u32* asks for the download
  // limit instead.
  virtual i32 GetBandWidth(UploadBandWidth* upload) = 0;                  // 11
  virtual i32 GetTimeOut(u32* seconds) = 0;                               // 12
  virtual i32 GetNoDataArriveTimeOut(u32* seconds) = 0;                   // 13
  virtual i32 GetIPPortPackets(IPPortPacketList* out) = 0;                // 14
  virtual i32 GetDetectPort(u16* out) = 0;                                // 15
  virtual i32 GetP2PParam(P2PParam* out) = 0;                             // 16
  virtual i32 GetServerPath(wchar_t* out, i32 length) = 0;                // 17
  virtual i32 GetSaveFileName(wchar_t* out, i32 length) = 0;              // 18
  virtual i32 GetTempFilePath(wchar_t* out, i32 length) = 0;              // 19
  virtual i32 GetSubstituteFileName(wchar_t* out, i32 length) = 0;        // 20
  virtual i32 GetCommandList(wchar_t* out, i32 length) = 0;               // 21
  // DownloadParamBlock has no field for this value, so unlike the bandwidths it cannot be read
  // straight from a member of the block.
  virtual i32 GetDownloaderType(wchar_t* out, i32 length) = 0;            // 22
};

}  // namespace Vorel
