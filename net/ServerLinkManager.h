/*
 * Declares one link manager template from which both the short and the long link manager are made.
 * The configuration supplies the interface and component id, the manager owns a
 * SingleConnectStrategy that does the connecting, and it listens to that strategy as an
 * IConnectorEvent sink while producing IServerLinkManagerEvent for its own sinks.
 */
#pragma once
#include <list>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "net/SingleConnectStrategy.h"
#include "vorel/IServerLinkManager.h"

namespace Vorel {

// Bundles what differs between the managers. flag and reserved are not read here; they only become
// part of the type.
template <class I, u32 id, int flag, int reserved>
struct ServerLinkConfig {
  typedef I Interface;
  enum : u32 { ComponentID = id };
};

// The short and the long link manager: data sent while no link exists waits, and starts a pass
// over the server list; it goes out in order once a server accepts.
template <class Config>
class CServerLinkManager
    : public IEventProducerImpl<IServerLinkManagerEvent,
                                TComponentImpl<typename Config::Interface, CServerLinkManager<Config>,
                                               Config::ComponentID, 1, 0>>,
      public TLogHelp<CServerLinkManager<Config>, Config::ComponentID>,
      public IEventImpl<IConnectorEvent, 1> {
 public:
  CServerLinkManager();
  ~CServerLinkManager() override;

  i32 SetServerList(const ServerList* list) override;
  i32 SetSocketParam(const SocketParam* param) override;
  void SetPacketParam(i32 maxPacketLength, int16_t lengthWidth) override;
  void SendData(const char* data, u32 length) override;
  void Disconnect() override;
  i32 GetCurrentServer(ServerInfo* out) override;
  void ComponentFinalize() override;

  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnClosed(i32 error) override;
  void OnDataArrive(const char* data, i32 length) override;

 private:
  typedef TLogHelp<CServerLinkManager<Config>, Config::ComponentID> Log;
  typedef TComponentImpl<typename Config::Interface, CServerLinkManager<Config>, Config::ComponentID, 1, 0> Component;
  // Unqualified lookup does not search a base that depends on a template parameter, so the name
  // has to be brought in by hand.
  typedef typename Component::_CallStackCounter _CallStackCounter;
  // An entry owns its buffer, which came from Alloc. There is no destructor, so whoever removes an
  // entry must call Free on the buffer.
  struct Waiting {
    u32 length;
    char* buffer;
  };

  void DisconnectNow();
  void FreeWaitList();

  SingleConnectStrategy strategy_;
  std::list<Waiting> waitList_;
};

typedef CServerLinkManager<ServerLinkConfig<IShortLinkManager, 323, 0, 0>> CShortLinkManager;
typedef CServerLinkManager<ServerLinkConfig<ILongLinkManager, 324, 1, 0>> CLongLinkManager;

}  // namespace Vorel
