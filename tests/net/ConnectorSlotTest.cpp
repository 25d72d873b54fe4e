// Hosts and the other libraries call the connector and its events by slot number.
#include <gtest/gtest.h>

#include "net/Connector.h"
#include "support/Slots.h"

using namespace Vorel;

namespace {

// Slots 8 to 20 belong to IConnector, and CConnector's own methods follow directly at 21 and 22,
// so a virtual method added to the interface shifts those too. One inserted before Connect, for
// example, would move it from 11 to 12, and a caller using slot 12 for Disconnect would reach
// Connect instead.
TEST(ConnectorInterfaces, OperationsStandInTheirSlots) {
  struct Case {
    const char* name;
    unsigned slot, expected;
  } cases[] = {
      {"SetSocketParam", SlotOf(&IConnector::SetSocketParam), 8},
      {"SetPacketMode", SlotOf(&IConnector::SetPacketMode), 9},
      {"InitBuffer", SlotOf(&IConnector::InitBuffer), 10},
      {"Connect", SlotOf(&IConnector::Connect), 11},
      {"Disconnect", SlotOf(&IConnector::Disconnect), 12},
      {"Send", SlotOf(&IConnector::Send), 13},
      {"SetOptionValue", SlotOf(&IConnector::SetOptionValue), 14},
      {"SetOptionByte", SlotOf(&IConnector::SetOptionByte), 15},
      {"SetLengthAddend", SlotOf(&IConnector::SetLengthAddend), 16},
      {"SetSecondLengthField", SlotOf(&IConnector::SetSecondLengthField), 17},
      {"SetSyncDispatch", SlotOf(&IConnector::SetSyncDispatch), 18},
      {"GetSocket", SlotOf(&IConnector::GetSocket), 19},
      {"SetKeepSocket", SlotOf(&IConnector::SetKeepSocket), 20},
      {"CConnector::ComponentFinalize", SlotOf(&CConnector::ComponentFinalize), 21},
      {"CConnector::GetRegistryPath", SlotOf(&CConnector::GetRegistryPath), 22},
      {"OnConnectSuccess", SlotOf(&IConnectorEvent::OnConnectSuccess), 1},
      {"OnConnectFail", SlotOf(&IConnectorEvent::OnConnectFail), 2},
      {"OnClosed", SlotOf(&IConnectorEvent::OnClosed), 3},
      {"OnDataArrive", SlotOf(&IConnectorEvent::OnDataArrive), 4},
      {"AddEventSink", SlotOf(&IEventProducer::AddEventSink), 0},
      {"RemoveEventSink", SlotOf(&IEventProducer::RemoveEventSink), 1},
  };
  // EXPECT lets the remaining rows run after a mismatch; a series of rows off by one points to the
  // first of them as the place of the change.
  for (auto& c : cases) EXPECT_EQ(c.expected, c.slot) << c.name;
}

}  // namespace
