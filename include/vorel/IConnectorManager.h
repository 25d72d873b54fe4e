/*
 * Defines a connection whose server is chosen from a table: a host fills the table from a file
 * section or an address list, may steer the choice by catalog, priority and exclusion, then
 * connects. The packet and length-field setters have counterparts in IConnector. Outcomes and data
 * arrive through IConnectorManagerEvent, whose callbacks follow the order of IConnectorEvent.
 */
#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

enum : u32 { kConnectorManagerNoServerLeft = 0x2C00016A };

struct IConnectorManagerEvent : IEvent {
  virtual void OnConnectSuccess() = 0;                          // 1
  // The code is u32 here but i32 in IConnectorEvent, so a class implementing both interfaces needs
  // two overrides; the other three callbacks match and can share one.
  virtual void OnConnectFail(u32 error) = 0;                    // 2
  virtual void OnClosed(i32 error) = 0;                         // 3
  virtual void OnDataArrive(const char* data, i32 length) = 0;  // 4: valid only during the call
};

// Connects one connector to the best server of a table of up to 32 (component 1131).
struct IConnectorManager : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 1131 };
  virtual i32 LoadServers(const wchar_t* path, const wchar_t* section) = 0;       // 8
  virtual i32 SetCatalogID(u32 catalog) = 0;                                      // 9
  virtual i32 SetPriorityServers(i32 count, const u32* ids) = 0;                  // 10
  virtual i32 SetExcludeServers(i32 count, const u32* ids) = 0;                   // 11
  virtual i32 AddServers(const IPPortPacketList* list) = 0;                       // 12
  virtual void SetProxy(const ProxyInfo* proxy) = 0;                              // 13
  virtual void SetDetectSpeed(i32 detect) = 0;                                    // 14
  virtual i32 GetServerHost(wchar_t* out, i32 length) = 0;                        // 15
  virtual u32 GetServerPort() = 0;                                                // 16
  virtual void SetPacketMode(u32 mode) = 0;                                       // 17
  virtual void SetPacketParam(u32 maxPacketLength, u16 lengthWidth, u32 lengthOffset) = 0;  // 18
  virtual i32 ShuffleServers() = 0;                                               // 19
  virtual i32 Connect() = 0;                                                      // 20
  virtual i32 Disconnect() = 0;                                                   // 21
  virtual i32 ConnectNext() = 0;                                                  // 22
  // IConnector::Send takes an i32 length, so a value above 0x7FFFFFFF cannot reach it unchanged:
  // 0x80000000 would turn negative.
  virtual i32 Send(const char* data, u32 length) = 0;                             // 23
  virtual i32 GetSocket() = 0;                                                    // 24
  // A negative addend has to travel in unsigned form: -4 is passed as 0xFFFFFFFC, which is -4
  // again once converted to the i32 of IConnector::SetLengthAddend.
  virtual void SetLengthAddend(u32 addend) = 0;                                   // 25
  virtual void SetSecondLengthField(u16 width, u32 offset) = 0;                   // 26
  virtual void SetKeepSocket() = 0;                                               // 27
  virtual i32 GetCurrentIP(wchar_t* out, i32 length) = 0;                         // 28
  virtual u32* GetCurrentPort(u32* out) = 0;                                      // 29
  virtual u32* GetLastErrorCode(u32* out) = 0;                                    // 30
};

}  // namespace Vorel
