#pragma once
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileOperator.h"
#include "framework/LogClient.h"
#include "net/HttpProxyNtlm.h"
#include "vorel/ISocketObject.h"

namespace Vorel {

// Socket object that reaches its destination through an HTTP proxy with CONNECT. Methods are
// tried in the order none, Basic, NTLM, each on a new connection to the proxy; Basic and NTLM
// only once the proxy has offered them.
class CHttpProxy : public TComponentImpl<IHttpProxyObject, CHttpProxy, 55, 1, 0>,
                   public TLogHelp<CHttpProxy, 55>,
                   public FileOperator<CHttpProxy>,
                   public ISocketEvent {
 public:
  enum : i32 { AUTH_NONE = 1, AUTH_BASE = 2, AUTH_NTLM = 3 };
  enum : i32 { AUTH_NTLM_NOSTEP = 10, AUTH_NTLM_STEP1 = 11, AUTH_NTLM_STEP2 = 12 };

  CHttpProxy();
  ~CHttpProxy() override;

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

  i32 GetEventVersion() override { return 1; }
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnReceived(const char* data, i32 length) override;
  void OnClosed(i32 error) override;

  // A reply head larger than this is not a proxy's answer.
  enum : size_t { kMaxReplyHead = 16384 };

 private:
  ISocketObject* Self() { return this; }
  ISocketEvent* Sink() { return this; }
  void DeleteSocket();
  bool Allowed(i32 method) const;
  i32 NextMethod() const;
  bool SetAutoMethodAndPort();
  bool IsNeedContinueTry();
  bool SendConferInfo();
  bool AutoNoneSend();
  bool AutoBaseSend();
  bool AutoNtlmSend1();
  bool AutoNtlmSend2(const std::string& reply);
  bool NtlmInit();
  bool SendRequest(const std::string& request, const wchar_t* label, const std::string& shown);
  std::string HostText() const;
  bool IsValidOK(const std::string& reply);
  void NoteOffers(const std::string& reply);
  void JudgeReply(const std::string& head);
  void ContinueTry();
  void FireOnConnectSuccess();
  void FireOnConnectFail(i32 error);
  void FireOnReceived(const char* data, i32 length);
  void FireOnClosed(i32 error);

  wchar_t destHost_[32] = {};
  u16 destPort_ = 0;
  u16 requestPort_ = 0;
  ProxyInfo proxy_ = {};
  ITCPSocketObject* inner_ = nullptr;
  ISocketEvent* handler_ = nullptr;
  i32 m_iAuthMethod = 0;
  i32 m_iNtlmStep = AUTH_NTLM_NOSTEP;
  CHttpProxyNtlm ntlm_;
  i32 passThrough_ = 0;
  u32 lastError_ = 0;
  i32 workingMethod_ = -1;
  // Schemes named by the proxy's Proxy-Authenticate headers so far.
  u32 offered_ = 0;
  // Reply bytes not yet judged, and body bytes of a judged reply still to be skipped.
  std::string reply_;
  size_t skipBody_ = 0;
  u32 attempt_ = 0;
  // What the owner set on this socket, given again to every inner socket an attempt makes.
  SocketOptions options_ = {};
  bool keepSocket_ = false;
};

}  // namespace Vorel
