/*
 * Holds outgoing data back until a server link stands, then sends it, and passes link events on to
 * the owner's sinks. SendData either writes through strategy_ or puts a copy in waitList_ and
 * starts a connection pass; OnConnectSuccess drains that list, while failure, closure and
 * finalization free it unsent. The template bodies are visible only here, so the two explicit
 * instantiations at the end supply the code for other units, and a new configuration needs its own
 * line there.
 */
#include "net/ServerLinkManager.h"

#include <string.h>

namespace Vorel {

template <class Config>
CServerLinkManager<Config>::CServerLinkManager() {
  // Paired with RemoveEventSink in ComponentFinalize; both cast to the same base so that they pass
  // the same pointer.
  strategy_.AddEventSink(static_cast<IConnectorEvent*>(this), 0);
}

template <class Config>
CServerLinkManager<Config>::~CServerLinkManager() = default;

template <class Config>
i32 CServerLinkManager<Config>::SetServerList(const ServerList* list) {
  VOREL_CALL_GUARD();
  if (list == nullptr) return 0;
  Log::LogInfo(L"Set Server List Info, Count(%d)", static_cast<i32>(list->count));
  strategy_.SetServerList(*list);
  return 1;
}

template <class Config>
i32 CServerLinkManager<Config>::SetSocketParam(const SocketParam* param) {
  VOREL_CALL_GUARD();
  if (param == nullptr) return 0;
  Log::LogInfo(L"Set Socket Param, SocketType(%d)", static_cast<i32>(param->SocketType));
  strategy_.SetSocketParam(*param);
  return 1;
}

template <class Config>
void CServerLinkManager<Config>::SetPacketParam(i32 maxPacketLength, int16_t lengthWidth) {
  VOREL_CALL_GUARD();
  Log::LogInfo(L"Set Packet Param, MaxPacketLength(%d), LengthField(%d)", maxPacketLength,
               static_cast<i32>(lengthWidth));
  strategy_.SetPacketParam(static_cast<u32>(maxPacketLength), lengthWidth);
}

template <class Config>
void CServerLinkManager<Config>::SendData(const char* data, u32 length) {
  VOREL_CALL_GUARD();
  if (strategy_.GetState() == SingleConnectStrategy::kConnected) {
    Log::LogInfo(L"Server Connected, Send Data to Server, Length(%d)", static_cast<i32>(length));
    strategy_.Send(data, static_cast<i32>(length));
    return;
  }
  Log::LogInfo(L"Server not Connected, Add to wait list, Length(%d)", static_cast<i32>(length));
  char* copy = nullptr;
  // The caller keeps its buffer, so waiting data needs a copy. Null or empty data and a failed
  // allocation queue nothing, yet the pass below is still started.
  if (data != nullptr && length > 0 && this->Alloc(&copy, length, 1, Config::ComponentID)) {
    memcpy(copy, data, length);
    waitList_.push_back(Waiting{length, copy});
  }
  // Only an idle strategy is started: of three sends made before the link is up, the first starts
  // the pass and the others just queue. Queuing comes first so that a success reported from within
  // Start already finds the data.
  if (strategy_.GetState() == SingleConnectStrategy::kIdle) strategy_.Start(SingleConnectStrategy::kIdle);
}

template <class Config>
void CServerLinkManager<Config>::Disconnect() {
  VOREL_CALL_GUARD();
  DisconnectNow();
}

// Does nothing unless connected, so a pass that is still trying servers carries on. It is separate
// from Disconnect so that ComponentFinalize can use it too.
template <class Config>
void CServerLinkManager<Config>::DisconnectNow() {
  if (strategy_.GetState() != SingleConnectStrategy::kConnected) {
    Log::LogInfo(L"Server Already Disconnected");
    return;
  }
  Log::LogInfo(L"Disconnect Server");
  strategy_.DisconnectServer();
}

// Gives 0 and leaves the output untouched when it is null or no server is connected.
template <class Config>
i32 CServerLinkManager<Config>::GetCurrentServer(ServerInfo* out) {
  return strategy_.CurrentServer(out) ? 1 : 0;
}

template <class Config>
void CServerLinkManager<Config>::ComponentFinalize() {
  // The sink goes first, so that nothing the disconnect raises comes back into an object being
  // torn down.
  strategy_.RemoveEventSink(static_cast<IConnectorEvent*>(this));
  FreeWaitList();
  DisconnectNow();
}

template <class Config>
void CServerLinkManager<Config>::FreeWaitList() {
  std::list<Waiting> waiting;
  // The swap empties the member before a buffer is freed, so waitList_ never holds a freed
  // pointer.
  waiting.swap(waitList_);
  for (Waiting& w : waiting) this->Free(w.buffer);
}

template <class Config>
void CServerLinkManager<Config>::OnConnectSuccess() {
  VOREL_CALL_GUARD();
  Log::LogInfo(L"Connect Server Successful!");
  std::list<Waiting> waiting;
  // The strategy is already in kConnected here, so a SendData made during this loop goes straight
  // out and does not touch the list being walked. Each buffer is freed whatever Send returns.
  waiting.swap(waitList_);
  for (Waiting& w : waiting) {
    strategy_.Send(w.buffer, static_cast<i32>(w.length));
    this->Free(w.buffer);
  }
}

template <class Config>
void CServerLinkManager<Config>::OnConnectFail(i32 error) {
  VOREL_CALL_GUARD();
  Log::LogInfo(L"Connect Server Failure(%d)!", error);
  // Freed before the event fires: data that a sink sends from its callback is queued afresh and
  // must not be dropped with the old entries.
  FreeWaitList();
  this->Fire(&IServerLinkManagerEvent::OnConnectFail, error);
}

template <class Config>
void CServerLinkManager<Config>::OnClosed(i32 error) {
  VOREL_CALL_GUARD();
  Log::LogInfo(L"Connect Close(%d)", error);
  // As in OnConnectFail, old entries go before the sinks can queue new ones.
  FreeWaitList();
  this->Fire(&IServerLinkManagerEvent::OnClosed, error);
}

template <class Config>
void CServerLinkManager<Config>::OnDataArrive(const char* data, i32 length) {
  VOREL_CALL_GUARD();
  this->Fire(&IServerLinkManagerEvent::OnDataArrive, data, static_cast<u32>(length));
}

template class CServerLinkManager<ServerLinkConfig<IShortLinkManager, 323, 0, 0>>;
template class CServerLinkManager<ServerLinkConfig<ILongLinkManager, 324, 1, 0>>;

VOREL_REGISTER_COMPONENT(CShortLinkManager);
VOREL_REGISTER_COMPONENT(CLongLinkManager);

}  // namespace Vorel
