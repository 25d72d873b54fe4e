#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

// The one handler of a socket object; every callback runs on the object's creating thread.
struct ISocketEvent : IEvent {
  virtual void OnConnectSuccess() = 0;                      // 1
  virtual void OnConnectFail(i32 error) = 0;                // 2
  virtual void OnReceived(const char* data, i32 length) = 0;  // 3: the buffer is valid only during the call
  virtual void OnClosed(i32 error) = 0;                     // 4
};

// Shared by every socket object; the connector creates one by explicit component id.
struct ISocketObject : IComponent {
  enum : u32 { DefaultComponentID = 0 };
  virtual i32 Create(ProxyInfo* proxy, ISocketEvent* handler) = 0;  // 8
  virtual i32 ConnectIP(u32 address, u16 port) = 0;                 // 9: address in network byte order
  virtual i32 Connect(const wchar_t* host, u16 port) = 0;           // 10
  virtual i32 Disconnect() = 0;                                     // 11
  virtual i32 Send(const char* data, i32 length) = 0;               // 12
  virtual void SetOptionValue(u32 value) = 0;                       // 13
  virtual void SetOptionByte(u8 value) = 0;                         // 14
  virtual void SetOptions(const SocketOptions* options) = 0;        // 15
  virtual i32 GetSocket() = 0;                                      // 16: -1 when there is none
  virtual void SetKeepSocket() = 0;                                 // 17
};

struct ITCPSocketObject : ISocketObject {
  enum : u32 { DefaultComponentID = 53 };
};
struct IUDPSocketObject : ISocketObject {
  enum : u32 { DefaultComponentID = 54 };
};
struct IHttpProxyObject : ISocketObject {
  enum : u32 { DefaultComponentID = 55 };
};
struct ISock5TCPProxyObject : ISocketObject {
  enum : u32 { DefaultComponentID = 56 };
};

}  // namespace Vorel
