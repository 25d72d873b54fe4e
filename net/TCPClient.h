/*
 * Declares a socket object that turns the results of a connection thread into calls on an
 * ISocketEvent handler. The public methods drive the thread, whose records come back through the
 * static window procedure to the private event methods. The state decides which calls are
 * accepted, and the window must exist before Create passes it to the thread.
 */
#pragma once
#include <winsock2.h>
#include <windows.h>

#include "framework/LogClient.h"
#include "net/HostLookUpImpl.h"
#include "net/SocketLibLockControl.h"
#include "net/TCPSocketThread.h"
#include "vorel/ISocketObject.h"

namespace Vorel {

// Plain TCP socket object: one connection thread per attempt; results reach the handler on the
// creating thread through the hidden window "TCPModuleWindow".
class CTCPClient : public THostLookUpImpl<ITCPSocketObject, CTCPClient, 53, 1, 0>,
                   public TLogHelp<CTCPClient, 53>,
                   public CSocketLibLockControl {
 public:
  // A failed connect returns from kStateConnecting to kStateCreated; Connect is refused in
  // kStateClosed.
  enum : u32 { kStateNone = 0, kStateCreated = 1, kStateConnecting = 2, kStateConnected = 3, kStateClosed = 4 };

  CTCPClient();
  ~CTCPClient() override;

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

  void OnHostLookupSuccess(const u32* addresses, i32 count) override;
  void OnHostLookupFail(i32 code) override;

 private:
  static LRESULT CALLBACK TCPModuleWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static void OnSocketMessage(SocketThreadMessage* record);
  void Deliver(const SocketThreadMessage& record);
  void CreateTCPWindow();
  void OnConnect(bool failed);
  void OnRead(const char* data, u32 length);
  void OnClose(i32 error);
  void FireOnConnectFail(i32 error);
  void FireOnDisconnect(i32 error);
  void CloseSocket();
  void CleanUp();
  ITCPSocketObject* Self() { return this; }

  // Not owned; null after Disconnect or clean-up, which silences the callbacks.
  ISocketEvent* handler_ = nullptr;
  u32 state_ = kStateNone;
  u32 address_ = 0;
  // Host byte order, unlike address_: the thread applies htons to the port only.
  u16 port_ = 0;
  CTCPSocketThread thread_;
  HWND window_ = nullptr;
  // Needed again when the window goes back to the pool.
  WNDPROC previousProc_ = nullptr;
  u32 lastError_ = 0;
};

}  // namespace Vorel
