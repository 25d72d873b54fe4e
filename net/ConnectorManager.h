/*
 * Declares the manager that picks a server from a table, connects to it through an IConnector and
 * passes that connector's events on as its own. It listens to both the connector and the speed
 * detector, whose callbacks move the search forward together with a one-second interval. Setters
 * store values in the fields below, and these are handed to a new connector for each attempt. The
 * table functions and the attempt functions share the server table, the position and the counts.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "framework/TimerHelper.h"
#include "net/NetManipulate.h"
#include "vorel/IConnector.h"
#include "vorel/IConnectorManager.h"
#include "vorel/INetSpeedDetector.h"
#include "vorel/ITinyXMLParser.h"

namespace Vorel {

// With these values at most four attempts can end by their own limit; when a fifth would, the
// total limit has passed too and is tested first.
enum : u32 { kDefaultAttemptTimeoutMs = 60000, kDefaultTotalTimeoutMs = 300000 };

// Internal test hooks: the defaults a new connector manager takes (0 restores them).
void SetAttemptTimeoutForTest(u32 ms);
void SetTotalTimeoutForTest(u32 ms);

struct ServerEntry {
  u32 valid;
  u32 id;
  u32 catalog;
  u32 address;
  // Holds a dotted address or a host name of up to 31 characters plus the terminator.
  wchar_t host[32];
  // Indexed by portIndex_; a 0 makes PortOf fall back to kDefaultPort.
  u32 ports[10];
};
// Four u32 fields take 16 bytes, 32 two-byte characters 64 and ten ports 40, together 120.
static_assert(sizeof(ServerEntry) == 120, "ServerEntry layout");

class CConnectorManager
    : public IEventProducerImpl<IConnectorManagerEvent, TComponentImpl<IConnectorManager, CConnectorManager, 1131, 1, 0>>,
      public IEventImpl<IConnectorEvent, 1>,
      public IEventImpl<INetSpeedDetectorEvent, 1>,
      public FileOperator<CConnectorManager>,
      public TTimerHelper<CConnectorManager, 0>,
      public TNetManipulate<CConnectorManager>,
      public StringManipulate<CConnectorManager>,
      public TLogHelp<CConnectorManager, 1131> {
 public:
  // Time limits are checked once per kIntervalMs, so an attempt can overrun its limit by about a
  // second. kMaxPorts has to match the size of ServerEntry::ports.
  enum : u32 { kMaxServers = 32, kMaxPorts = 10, kDefaultPort = 443, kIntervalMs = 1000, kDetectTimeoutMs = 200 };

  CConnectorManager();
  ~CConnectorManager() override;

  i32 LoadServers(const wchar_t* path, const wchar_t* section) override;
  i32 SetCatalogID(u32 catalog) override;
  i32 SetPriorityServers(i32 count, const u32* ids) override;
  i32 SetExcludeServers(i32 count, const u32* ids) override;
  i32 AddServers(const IPPortPacketList* list) override;
  void SetProxy(const ProxyInfo* proxy) override;
  void SetDetectSpeed(i32 detect) override;
  i32 GetServerHost(wchar_t* out, i32 length) override;
  u32 GetServerPort() override;
  void SetPacketMode(u32 mode) override;
  void SetPacketParam(u32 maxPacketLength, u16 lengthWidth, u32 lengthOffset) override;
  i32 ShuffleServers() override;
  // A result of 1 means the search has begun; its outcome arrives as OnConnectSuccess or
  // OnConnectFail.
  i32 Connect() override;
  i32 Disconnect() override;
  i32 ConnectNext() override;
  i32 Send(const char* data, u32 length) override;
  i32 GetSocket() override;
  void SetLengthAddend(u32 addend) override;
  void SetSecondLengthField(u16 width, u32 offset) override;
  void SetKeepSocket() override;
  i32 GetCurrentIP(wchar_t* out, i32 length) override;
  u32* GetCurrentPort(u32* out) override;
  u32* GetLastErrorCode(u32* out) override;
  void ComponentFinalize() override;

  // IConnectorEvent
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnClosed(i32 error) override;
  void OnDataArrive(const char* data, i32 length) override;
  // INetSpeedDetectorEvent
  void OnDetectReply(const wchar_t* ip, u16 port, u32 delay) override;
  void OnDetectTimeout() override;
  // The 1000 ms interval.
  void OnInterval(u32 param) override;

 private:
  // Server table (ConnectorServerTable.cpp).
  bool ReadServerFile();
  bool ReadDocument();
  void ReadServers(i32 count);
  void ReadPortList();
  bool Attribute(const wchar_t* name, wchar_t* out);
  void ApplyServerOrder();
  bool ReadLastSuccessServer(u32* id, u32* port);
  void WriteLastSuccessServer(u32 id, u32 port);
  void BuildDynamicIniPath();
  void SwapEntries(i32 a, i32 b);
  i32 FindValidEntry(u32 id) const;
  bool IsServerUsable(const ServerEntry& entry) const;
  bool IsPriorityId(u32 id) const;
  void Dump();

  // Connection attempts.
  i32 StartSpeedDetect();
  i32 ConnectCurrent();
  bool CreateConnector();
  void ReleaseConnector();
  bool SwitchToNextServer();
  void RerankBySpeed();
  bool ConnectNextOrFail();
  void ReportConnectFail(u32 code);
  void ArmInterval();
  void StopInterval();
  u32 PortOf(const ServerEntry& entry) const;

  u32 catalogId_ = 0;
  // Index into table_ during a search: -1 stands before the first entry, and serverCount_ means
  // that all have been used.
  i32 currentPosition_ = 0;
  // Port column shared by the whole table; -1 makes the first switch land on column 0.
  i32 portIndex_ = -1;
  i32 serverCount_ = 0;
  i32 portCount_ = 0;
  // Zero makes OnInterval return without checking any limit.
  u32 startTick_ = 0;
  u32 lastAttemptTick_ = 0;
  // Has no initializer here, like the total limit below; the constructor copies both from the
  // current defaults.
  u32 attemptTimeoutMs_;
  u32 totalTimeoutMs_;
  u32 intervalArmed_ = 0;
  u32 detectSpeed_ = 0;
  u32 detectorReplied_ = 0;
  // Stays set after a failed attempt, so that late detector replies do not start a second attempt
  // beside the running search.
  u32 attemptRunning_ = 0;
  u32 keepSocket_ = 0;
  u32 detectPort_ = 0;
  u32 lengthAddend_ = 0;
  wchar_t documentPath_[520] = {};
  wchar_t dynamicIniPath_[520] = {};
  wchar_t section_[260] = {};
  u32 priorityIds_[kMaxServers] = {};
  u32 excludedIds_[kMaxServers] = {};
  ServerEntry table_[kMaxServers] = {};
  // Number of entries at the front of table_ that ranking by speed leaves in place.
  i32 priorityCount_ = 0;
  // socketParam_ points at this member after SetProxy, so it must live as long as connectors use
  // that parameter.
  ProxyInfo proxy_ = {};
  SocketParam socketParam_ = {};
  u32 packetMode_ = 0;
  u32 maxPacketLength_ = 0;
  u16 lengthWidth_ = 0;
  u32 lengthOffset_ = 0;
  u16 secondWidth_ = 0;
  u32 secondOffset_ = 0;
  // Replaced for each attempt and null between them, so code that runs from a callback has to test
  // it.
  IConnector* connector_ = nullptr;
  INetSpeedDetector* detector_ = nullptr;
  ITinyXMLParser* document_ = nullptr;
  u32 lastErrorCode_ = 0;
  wchar_t currentIp_[260] = {};
  u32 currentPort_ = 0;
};

}  // namespace Vorel
