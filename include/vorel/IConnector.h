/*
 * Defines the contract for one client connection: a host adds an IConnectorEvent sink, sets the
 * socket and packet format, then calls Connect. Connect returns nothing, so its outcome reaches
 * the host through the sink, as do arriving data and the close. Send and Disconnect work on that
 * same connection.
 */
#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

// Fired on the thread that created the connector.
struct IConnectorEvent : IEvent {
  virtual void OnConnectSuccess() = 0;                          // 1
  virtual void OnConnectFail(i32 error) = 0;                    // 2
  virtual void OnClosed(i32 error) = 0;                         // 3
  // A sink that needs the bytes later must copy them before it returns.
  virtual void OnDataArrive(const char* data, i32 length) = 0;  // 4: valid only during the call
};

// One client connection to one server, with raw or length-prefixed delivery (component 322).
struct IConnector : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 322 };
  // Slots start at 8 because IComponent fills 0 to 7, while IEventProducer has a table of its own;
  // a method inserted here would shift every later slot.
  virtual i32 SetSocketParam(const SocketParam* param) = 0;                  // 8
  virtual void SetPacketMode(i32 framed) = 0;                                // 9
  virtual void InitBuffer(i32 maxPacketLength, int16_t lengthWidth, u32 lengthOffset) = 0;  // 10
  virtual void Connect(const ServerInfo* server) = 0;                        // 11
  virtual void Disconnect() = 0;                                             // 12
  virtual i32 Send(const char* data, i32 length) = 0;                        // 13
  virtual void SetOptionValue(u32 value) = 0;                                // 14
  virtual void SetOptionByte(u8 value) = 0;                                  // 15
  virtual void SetLengthAddend(i32 addend) = 0;                              // 16
  virtual void SetSecondLengthField(int16_t width, u32 offset) = 0;              // 17
  virtual void SetSyncDispatch(i32 sync) = 0;                                // 18
  virtual i32 GetSocket() = 0;                                               // 19
  virtual void SetKeepSocket() = 0;                                          // 20
};

}  // namespace Vorel
