/*
 * Declares a connector that runs one connection to a server through a socket component picked by
 * type. The class is at once the sink for socket and host look-up events and the producer of
 * IConnectorEvent, so results come back through callbacks rather than from Connect. A state
 * machine and a timer belong to the connect path; a CConnectorBuffer and a window belong to the
 * receive path.
 */
#pragma once
#include <windows.h>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FiniteStateMachine.h"
#include "framework/LogClient.h"
#include "framework/TimerHelper.h"
#include "net/ConnectorBuffer.h"
#include "vorel/IConnector.h"
#include "vorel/IHostLookUp.h"
#include "vorel/ISocketObject.h"

namespace Vorel {

// Socket type -> socket component: 0 TCP (53), 1 UDP (54), 2 SOCKS5 (56), 4 HTTP proxy (55).
template <class C>
class ISocketObjectFactory {
 public:
  ISocketObject* CreateSocketObject(u32 socketType) {
    switch (socketType) {
      case kSocketTCP: return Make<ITCPSocketObject>();
      case kSocketUDP: return Make<IUDPSocketObject>();
      case kSocketSocks5: return Make<ISock5TCPProxyObject>();
      case kSocketHttpProxy: return Make<IHttpProxyObject>();
      // An unknown type gives null, as does a failed creation, so callers have to test the result.
      default: return nullptr;
    }
  }

 private:
  template <class I>
  ISocketObject* Make() {
    I* object = nullptr;
    if (!static_cast<C*>(this)->CreateComponent(&object)) return nullptr;
    return object;
  }
};

// Both message numbers lie between WM_USER (1024) and 0x7FFF, the range for private window
// messages, so they do not collide with system messages. With the defaults, the manager's 60000 ms
// attempt limit passes before this 120000 ms one.
enum : u32 {
  kConnectTimeoutMs = 120000,
  WM_CONNECTOR_DATA = 1492,
  WM_CONNECTOR_CLOSE = 1493,
  // Close error of a stream whose framing can no longer be followed.
  kConnectorBadStream = ERROR_INVALID_DATA,
};

// Internal test hook: the connect time-out in milliseconds (0 restores the default).
void SetConnectTimeoutForTest(u32 ms);

class CConnector
    : public IEventProducerImpl<IConnectorEvent, TComponentImpl<IConnector, CConnector, 322, 1, 0>>,
      public ISocketObjectFactory<CConnector>,
      public TFiniteStateMachine<CConnector>,
      public TTimerHelper<CConnector, 0>,
      public TLogHelp<CConnector, 322>,
      public IEventImpl<ISocketEvent, 1>,
      public IEventImpl<IHostLookUpEvent, 1> {
 public:
  enum : i32 {
    // kIdle and kInConnectIP are both 1, so one switch cannot have a case for each.
    kIdle = 1, kInConnectIP = 1, kConnectingIP = 2, kInLookUpHost = 3, kLookingUp = 4, kNoNewAddress = 5, kNewAddress = 6,
    kLookupFailed = 7, kConnectingLookedUp = 8, kSecondFailed = 9, kTimedOut = 10, kFailed = 11,
    kConnected = 13,
  };

  CConnector();
  ~CConnector() override;

  i32 SetSocketParam(const SocketParam* param) override;
  void SetPacketMode(i32 framed) override;
  void InitBuffer(i32 maxPacketLength, int16_t lengthWidth, u32 lengthOffset) override;
  void Connect(const ServerInfo* server) override;
  void Disconnect() override;
  // CConnectorManager treats a result above 0 as sent and anything else as not sent.
  i32 Send(const char* data, i32 length) override;
  void SetOptionValue(u32 value) override;
  void SetOptionByte(u8 value) override;
  void SetLengthAddend(i32 addend) override;
  void SetSecondLengthField(int16_t width, u32 offset) override;
  void SetSyncDispatch(i32 sync) override;
  i32 GetSocket() override;
  void SetKeepSocket() override;
  void ComponentFinalize() override;

  // ISocketEvent
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnReceived(const char* data, i32 length) override;
  void OnClosed(i32 error) override;
  // IHostLookUpEvent
  void OnHostLookupSuccess(const u32* addresses, i32 count) override;
  void OnHostLookupFail(i32 code) override;

 private:
  typedef TFiniteStateMachine<CConnector> Machine;
  // Repeats the first base of the class, so the two have to change together.
  typedef IEventProducerImpl<IConnectorEvent, TComponentImpl<IConnector, CConnector, 322, 1, 0>> Producer;

  // Connect path.
  void BuildTransitions();
  void ConnectServer();
  void CreateSocket();
  void DropSocket();
  void LookUpHost();
  void ConnectFail();
  void OnConnectTimeout(u32 param);
  void ArmConnectTimeout();

  // Receive path.
  void CutPackets();
  void AbortStream();
  void DispatchPacket(const char* data, i32 length, i32 direct);
  void NotifyClose(i32 error, i32 direct);
  void NotifyPendingClose();
  void ResetReceiveState();
  void CreateTransferWindow();
  void DeliverPosted(char* copy, i32 length);
  void DeliverClose(i32 error);
  // Static because a window procedure receives no this pointer; the instance must be found from
  // the window or the message.
  static LRESULT CALLBACK TransferWindowWinProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // Starts at 1, while the manager's own mode starts at 0 and replaces this one through
  // SetPacketMode before connecting.
  i32 packetMode_ = 1;
  i32 busy_ = 0;
  i32 syncDispatch_ = 0;
  i32 pendingClose_ = 0;
  i32 pendingCloseError_ = 0;
  i32 keepSocket_ = 0;
  // Held by value: its destructor gives blocks back to the allocator, which must therefore outlive
  // the connector.
  CConnectorBuffer buffer_;
  bool bufferHasMemory_ = false;
  u32 lastError_ = 0;
  u32 receivedBytes_ = 0;
  HWND window_ = nullptr;
  u32 optionValue_ = 0;
  u8 optionByte_ = 0;
  // Held by value because the manager passes Connect a ServerInfo from its own stack, which is
  // gone once the calling function returns.
  ServerInfo server_;
  u32 socketType_ = 0;
  ProxyInfo* proxy_ = nullptr;
  ISocketObject* socket_ = nullptr;
  IHostLookUp* lookup_ = nullptr;
  WNDPROC previousProc_ = nullptr;
};

}  // namespace Vorel
