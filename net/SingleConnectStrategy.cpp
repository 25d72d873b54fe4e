/*
 * Walks a server list until one accepts, driven by a small state machine. Start from kIdle runs
 * TryNextServer, each failure reported by the connector fires either kTryNext or kNoneLeft, and a
 * success resets the machine to kConnected. next_ carries the position between those callbacks,
 * and the connector is reused for the whole pass.
 */
#include "net/SingleConnectStrategy.h"

namespace Vorel {

SingleConnectStrategy::SingleConnectStrategy() {
  AddTransition(kIdle, &SingleConnectStrategy::TryNextServer, kConnectingFirst);
  AddTransition(kTryNext, &SingleConnectStrategy::TryNextServer, kConnectingNext);
  AddTransition(kNoneLeft, &SingleConnectStrategy::ReportAllFailed, kAllFailed);
  Reset(kIdle);
}

SingleConnectStrategy::~SingleConnectStrategy() { ReleaseConnector(); }

void SingleConnectStrategy::SetPacketParam(u32 maxPacketLength, int16_t lengthWidth) {
  maxPacketLength_ = maxPacketLength;
  lengthWidth_ = lengthWidth;
  packetMode_ = 1;
}

i32 SingleConnectStrategy::Send(const char* data, i32 length) {
  return connector_ != nullptr ? connector_->Send(data, length) : 0;
}

// A pass that has no server to try, or no connector to try it with, fails at once: otherwise
// it would stay under way for ever and no later send could start another.
void SingleConnectStrategy::TryNextServer() {
  // Advanced before Connect, so a failure reported from inside that call already sees the next
  // position. While server 0 is being tried, next_ is 1.
  i32 i = next_++;
  if (i >= static_cast<i32>(ServerCount()) || !CreateConnector()) {
    Machine::Fire(kNoneLeft);
    return;
  }
  connector_->Connect(&list_.servers[i]);
}

void SingleConnectStrategy::ReportAllFailed() {
  // Cleared before the sinks hear of the failure, so a pass started from their callback begins at
  // the first server.
  next_ = 0;
  Reset(kIdle);
  Producer::Fire(&IConnectorEvent::OnConnectFail, static_cast<i32>(-1));
}

bool SingleConnectStrategy::CreateConnector() {
  // An existing connector keeps the settings it was created with; new packet or socket parameters
  // reach only the one created after a release.
  if (connector_ != nullptr) return true;
  if (!CreateComponent(&connector_) || connector_ == nullptr) return false;
  connector_->AddEventSink(static_cast<IConnectorEvent*>(this), 0);
  connector_->SetPacketMode(static_cast<i32>(packetMode_));
  connector_->InitBuffer(static_cast<i32>(maxPacketLength_), lengthWidth_, 0);
  connector_->SetSocketParam(&socketParam_);
  return true;
}

void SingleConnectStrategy::ReleaseConnector() {
  if (connector_ == nullptr) return;
  // The destructor also comes through here, so the sink must be gone before the connector is
  // released.
  connector_->RemoveEventSink(static_cast<IConnectorEvent*>(this));
  ReleaseComponent(&connector_);
  connector_ = nullptr;
}

void SingleConnectStrategy::DisconnectServer() {
  Reset(kIdle);
  next_ = 0;
  // If this call reports OnClosed at once, that handler releases the connector, and the null check
  // in ReleaseConnector makes the call below do nothing.
  if (connector_ != nullptr) connector_->Disconnect();
  ReleaseConnector();
}

bool SingleConnectStrategy::CurrentServer(ServerInfo* out) const {
  // The list can be replaced while connected. With next_ at 3 and a new list of two servers, 3 > 2
  // and the answer is false instead of a stale entry.
  if (out == nullptr || GetState() != kConnected || next_ < 1 || next_ > static_cast<i32>(ServerCount())) return false;
  *out = list_.servers[next_ - 1];
  return true;
}

void SingleConnectStrategy::OnConnectSuccess() {
  Reset(kConnected);
  Producer::Fire(&IConnectorEvent::OnConnectSuccess);
}

// With two servers that both refuse, the first failure finds 1 < 2 and fires kTryNext; the second
// finds 2 < 2 false and fires kNoneLeft, which reports -1.
void SingleConnectStrategy::OnConnectFail(i32) {
  if (!IsArmed()) return;
  Machine::Fire(next_ < static_cast<i32>(ServerCount()) ? kTryNext : kNoneLeft);
}

void SingleConnectStrategy::OnClosed(i32 error) {
  SetState(kIdle);
  next_ = 0;
  // Released before the event, so a pass that a sink starts from its callback gets a new connector
  // with the current settings.
  ReleaseConnector();
  Producer::Fire(&IConnectorEvent::OnClosed, error);
}

void SingleConnectStrategy::OnDataArrive(const char* data, i32 length) {
  Producer::Fire(&IConnectorEvent::OnDataArrive, data, length);
}

}  // namespace Vorel
