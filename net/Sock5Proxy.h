#pragma once
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "framework/LogClient.h"
#include "net/HostLookUpImpl.h"
#include "vorel/ISocketObject.h"

namespace Vorel {

// Socket object that reaches its target through a SOCKS5 proxy over an inner TCP client. The
// first attempt offers one method; any failure of it reconnects once offering two.
class CSock5Proxy : public THostLookUpImpl<ISock5TCPProxyObject, CSock5Proxy, 56, 1, 0>,
                    public TLogHelp<CSock5Proxy, 56>,
                    public ISocketEvent {
 public:
  enum : u32 { kStepCreated = 0, kStepGreeting = 1, kStepAuth = 2, kStepRequest = 3, kStepOpen = 4 };

  CSock5Proxy();
  ~CSock5Proxy() override;

  i32 Create(ProxyInfo* proxy, ISocketEvent* handler) override;
  i32 ConnectIP(u32 address, u16 port) override;
  i32 Connect(const wchar_t* host, u16 port) override;
  i32 Disconnect() override;
  i32 Send(const char* data, i32 length) override;
  void SetOptionValue(u32 value) override;
  void SetOptionByte(u8 value) override;
  void SetOptions(const SocketOptions* options) override;
  i32 GetSocket() override;
  void SetKeepSocket() override;
  void ComponentFinalize() override;

  // Both sinks (host lookup and inner socket) answer version 1.
  i32 GetEventVersion() override { return 1; }
  void OnHostLookupSuccess(const u32* addresses, i32 count) override;
  void OnHostLookupFail(i32 code) override;
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnReceived(const char* data, i32 length) override;
  void OnClosed(i32 error) override;

 private:
  ISocketObject* Self() { return this; }
  ISocketEvent* Sink() { return this; }
  void ReleaseInner();
  void SendConferInfo();
  bool SendCProxyConferInfo();
  bool SendSuperProxyConferInfo();
  bool SendUserPassword();
  bool SendSubConferInfo(u32 address);
  int GoToTarget();
  size_t NextReplyLength() const;
  void OnCProxyReceived(const std::string& reply);
  void OnSuperProxyReceived(const std::string& reply);
  bool ExtractRequestReply(const std::string& reply, bool anyAddressType);
  void OpenTunnel();
  void FailFirstAttempt();
  void FailSecondAttempt(i32 code);
  void ContinueTry();
  void FireOnConnectSuccess();
  void FireOnConnectFail(i32 code);
  void FireOnClosed(i32 code);

  wchar_t target_[20] = {};
  u16 targetPort_ = 0;
  ProxyInfo proxy_ = {};
  ITCPSocketObject* inner_ = nullptr;
  ISocketEvent* handler_ = nullptr;
  u8 offeredMethod_ = 0;
  u32 step_ = kStepCreated;
  u32 lastFailure_ = 0;
  u32 mode_ = 1;
  u32 tunnelOpen_ = 0;
  // Handshake bytes not yet judged: a reply may arrive split or joined with the next one.
  std::string pending_;
  bool lookupPending_ = false;
  u32 attempt_ = 0;  // bumped whenever an attempt ends, so that its leftover bytes are not judged
};

}  // namespace Vorel
