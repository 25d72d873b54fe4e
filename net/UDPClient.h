/*
 * Declares a datagram client that offers the general socket interface, and the small observer
 * interface through which its window procedure reaches it. Callers go through Create, then
 * Connect, then Send; received data and connect results come back through the ISocketEvent handler
 * given to Create.
 */
#pragma once
#include <winsock2.h>
#include <windows.h>

#include "framework/ComponentImpl.h"
#include "framework/LogClient.h"
#include "net/SocketLibLockControl.h"
#include "vorel/ISocketObject.h"

namespace Vorel {

// The window procedure's view of a UDP client.
struct ISocketObjectImplObserver {
  virtual void OnRead(SOCKET socket, i32 error) = 0;
  virtual void OnClose(SOCKET socket, i32 error) = 0;
  virtual void OnConnect(SOCKET socket, i32 error) = 0;
};

// Datagram socket object: one non-blocking UDP socket whose arrivals are announced to a hidden
// window of the creating thread; Connect only fixes the remote address.
class CUDPClient : public TComponentImpl<IUDPSocketObject, CUDPClient, 54, 1, 0>,
                   public TLogHelp<CUDPClient, 54>,
                   public CSocketLibLockControl,
                   public ISocketObjectImplObserver {
 public:
  // Create leads from None to Created, Connect to Connected and Disconnect to Disconnected, from
  // where Connect may follow again. A failed Connect falls back to Created, and CleanUp returns to
  // None.
  enum : u32 { kStateNone = 0, kStateCreated = 1, kStateConnected = 3, kStateDisconnected = 4 };
  enum : UINT { kNotifyMessage = 13124 };

  CUDPClient();
  ~CUDPClient() override;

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

  void OnRead(SOCKET socket, i32 error) override;
  void OnClose(SOCKET socket, i32 error) override;
  void OnConnect(SOCKET socket, i32 error) override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  bool MakeWindow();
  bool MakeSocket();
  u32 ResolveAddress(const wchar_t* host, u32* address);
  void Fail(u32 code);
  void CleanUp();

  u32 lastError_ = 0;
  SOCKET socket_ = INVALID_SOCKET;
  HWND window_ = nullptr;
  // Not owned: it must outlive its use here, as CleanUp does not reset it.
  ISocketEvent* handler_ = nullptr;
  u32 receiveSize_ = 1024;
  u32 sendChunk_ = 1024;
  char* receiveBuffer_ = nullptr;
  // Dotted text with its terminator; empty means no remote is set, and OnRead then drops what
  // arrives.
  wchar_t remoteAddress_[16] = {};
  // In host byte order; Send converts it.
  u16 remotePort_ = 0;
  u32 state_ = kStateNone;
};

}  // namespace Vorel
