#pragma once
// The records the COM center hands the COM engine (docs/p2p-com-records.md): packed,
// little-endian, every byte not named zero. They are byte arrays written at their offsets,
// since the engine knows them only by offset.
#include <string.h>

#include <string>

#include "vorel/Types.h"

namespace Vorel {

template <size_t N>
struct TP2PComRecord {
  enum : size_t { kBytes = N };
  u8 bytes[N] = {};

  void PutU8(size_t at, u8 v) { bytes[at] = v; }
  void PutU16(size_t at, u16 v) { memcpy(bytes + at, &v, sizeof v); }
  void PutU32(size_t at, u32 v) { memcpy(bytes + at, &v, sizeof v); }
  // At most maxCopy bytes of the text; the field's rest stays zero.
  void PutText(size_t at, const std::string& text, size_t maxCopy) {
    memcpy(bytes + at, text.data(), text.size() < maxCopy ? text.size() : maxCopy);
  }
};

struct P2PComInitRecord : TP2PComRecord<2920> {
  enum : size_t {
    kCallback = 0x012,
    kLocalAddressA = 0x22A, kPortA = 0x22E, kLocalAddressB = 0x230, kPortB = 0x234,
    kUDPServer = 0x236, kUDPPort = 0x336, kTCPServer = 0x338, kTCPPort = 0x438,
    kSTUNServer = 0x43B, kSTUNPort = 0x53B, kNetUDPServer = 0x53D, kNetUDPPort = 0x63D,
    kNetTCPServer = 0x63F, kNetTCPPort = 0x73F, kOnlineServer = 0x741, kOnlineUdpPort = 0x841,
    kOnlineTcpPort = 0x843, kUrl2HashServer = 0x845, kUrl2HashPort = 0x945, kHash2UrlServer = 0x947,
    kHash2UrlPort = 0xA47, kStatServer = 0xA49, kStatPort = 0xB49,
    kServerCopyChars = 128,
  };
};

struct P2PComParams : TP2PComRecord<52> {};

struct P2PComTaskRecord : TP2PComRecord<12793> {
  enum : size_t { kUrl = 0x0004, kUrlCopy = 4099, kSavePath = 0x1008, kSavePathCopy = 259, kP2PFlag = 0x3168,
                  kCustomId = 0x3179 };
};

struct P2PComProxyRecord : TP2PComRecord<4426> {
  enum : size_t { kType = 0x0000, kHost = 0x0004, kHostCopy = 4099, kPort = 0x1008, kUser = 0x100A,
                  kPassword = 0x102A, kNameCopy = 31, kDomain = 0x104A, kDomainCopy = 255 };
};

}  // namespace Vorel
