/*
 * Declares the connection strategy, which is both a sink of its connector and a producer of the
 * same event interface for its owner. The settings are kept here by value and handed over when a
 * connector is created.
 */
#pragma once
#include "framework/EventImpl.h"
#include "framework/FiniteStateMachine.h"
#include "framework/VorelPtr.h"
#include "vorel/IConnector.h"

namespace Vorel {

// Tries the servers of a list one after another through one connector and re-fires the
// connector's events to its own sinks.
class SingleConnectStrategy : public TVorel<SingleConnectStrategy>,
                              public TFiniteStateMachine<SingleConnectStrategy>,
                              public IEventProducerImpl<IConnectorEvent, IEventProducer>,
                              public IEventImpl<IConnectorEvent, 1> {
 public:
  enum : i32 {
    kIdle = 1, kConnectingFirst = 2, kConnected = 3, kTryNext = 4, kConnectingNext = 5, kNoneLeft = 6, kAllFailed = 7,
  };
  enum : u32 { kMaxServers = 32 };

  SingleConnectStrategy();
  ~SingleConnectStrategy() override;

  // Replaces the list but not next_, so a pass under way goes on in the new list from its current
  // position.
  void SetServerList(const ServerList& list) { list_ = list; }
  void SetSocketParam(const SocketParam& param) { socketParam_ = param; }
  void SetPacketParam(u32 maxPacketLength, int16_t lengthWidth);
  i32 Send(const char* data, i32 length);
  void DisconnectServer();
  bool CurrentServer(ServerInfo* out) const;

  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnClosed(i32 error) override;
  void OnDataArrive(const char* data, i32 length) override;

 private:
  // Both bases supply a Fire, so calls name the base: Machine drives the states, Producer informs
  // the sinks.
  typedef TFiniteStateMachine<SingleConnectStrategy> Machine;
  typedef IEventProducerImpl<IConnectorEvent, IEventProducer> Producer;

  // Caps the count given by the caller: a list that claims 40 servers is walked as 32, and the
  // index stays at 31 or below.
  u32 ServerCount() const { return list_.count < kMaxServers ? list_.count : kMaxServers; }
  void TryNextServer();
  void ReportAllFailed();
  bool CreateConnector();
  void ReleaseConnector();

  ServerList list_ = {};
  // Index of the server to try next, so the current one is at next_ - 1.
  i32 next_ = 0;
  SocketParam socketParam_ = {};
  u32 maxPacketLength_ = 0;
  int16_t lengthWidth_ = 0;
  // Stays 0 until SetPacketParam is called, and nothing sets it back.
  u32 packetMode_ = 0;
  IConnector* connector_ = nullptr;
};

}  // namespace Vorel
