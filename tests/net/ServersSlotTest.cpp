// Slot positions of the speed detector, link manager, connector manager and XML document
// interfaces, and the registry-path operation after each networking component's own operations.
#include <gtest/gtest.h>

#include <string>

#include "support/HostLibrary.h"
#include "support/Slots.h"
#include "vorel/IConnectorManager.h"
#include "vorel/INetSpeedDetector.h"
#include "vorel/IServerLinkManager.h"
#include "vorel/ITinyXMLParser.h"

using namespace Vorel;

// Callers built separately reach these methods by their position in the virtual table, so a
// virtual method that is inserted, removed or moved shifts those behind it and makes such callers
// run the wrong one. In the detector, link manager and connector manager interfaces the first own
// method sits in slot 8, behind the inherited slots 0 to 7; in the event interfaces the first
// listed method sits in slot 1.
TEST(ServersSlotOrder, InterfacesDeclareTheirSlots) {
  // Detect is overloaded, so its plain address is ambiguous; casting to one of these types picks
  // the overload. Each has a slot of its own, 10 and 11, and if they changed places a list of
  // texts would reach the code that expects packets.
  typedef i32 (INetSpeedDetector::*DetectTexts)(const IPAddressTextList*, u32);
  typedef i32 (INetSpeedDetector::*DetectPackets)(const IPPortPacketList*, u32);
  // Each row holds a label for the failure message, the slot found and the slot required. The
  // ITinyXMLParser rows leave gaps, for example between 9 and 12, so a change in the unlisted
  // slots shows up only when it moves a listed method.
  ExpectSlotOf({
      {"INetSpeedDetector::Initialize", SlotOf(&INetSpeedDetector::Initialize), 8},
      {"INetSpeedDetector::Finalize", SlotOf(&INetSpeedDetector::Finalize), 9},
      {"INetSpeedDetector::Detect(texts)", SlotOf(static_cast<DetectTexts>(&INetSpeedDetector::Detect)), 10},
      {"INetSpeedDetector::Detect(packets)", SlotOf(static_cast<DetectPackets>(&INetSpeedDetector::Detect)), 11},
      {"INetSpeedDetector::GetSortedIPArray", SlotOf(&INetSpeedDetector::GetSortedIPArray), 12},
      {"INetSpeedDetectorEvent::OnDetectReply", SlotOf(&INetSpeedDetectorEvent::OnDetectReply), 1},
      {"INetSpeedDetectorEvent::OnDetectTimeout", SlotOf(&INetSpeedDetectorEvent::OnDetectTimeout), 2},
      {"IServerLinkManager::SetServerList", SlotOf(&IServerLinkManager::SetServerList), 8},
      {"IServerLinkManager::SetSocketParam", SlotOf(&IServerLinkManager::SetSocketParam), 9},
      {"IServerLinkManager::SetPacketParam", SlotOf(&IServerLinkManager::SetPacketParam), 10},
      {"IServerLinkManager::SendData", SlotOf(&IServerLinkManager::SendData), 11},
      {"IServerLinkManager::Disconnect", SlotOf(&IServerLinkManager::Disconnect), 12},
      {"IServerLinkManager::GetCurrentServer", SlotOf(&IServerLinkManager::GetCurrentServer), 13},
      {"IServerLinkManagerEvent::OnConnectFail", SlotOf(&IServerLinkManagerEvent::OnConnectFail), 1},
      {"IServerLinkManagerEvent::OnDataArrive", SlotOf(&IServerLinkManagerEvent::OnDataArrive), 2},
      {"IServerLinkManagerEvent::OnClosed", SlotOf(&IServerLinkManagerEvent::OnClosed), 3},
      {"IConnectorManager::LoadServers", SlotOf(&IConnectorManager::LoadServers), 8},
      {"IConnectorManager::SetCatalogID", SlotOf(&IConnectorManager::SetCatalogID), 9},
      {"IConnectorManager::SetPriorityServers", SlotOf(&IConnectorManager::SetPriorityServers), 10},
      {"IConnectorManager::SetExcludeServers", SlotOf(&IConnectorManager::SetExcludeServers), 11},
      {"IConnectorManager::AddServers", SlotOf(&IConnectorManager::AddServers), 12},
      {"IConnectorManager::SetProxy", SlotOf(&IConnectorManager::SetProxy), 13},
      {"IConnectorManager::SetDetectSpeed", SlotOf(&IConnectorManager::SetDetectSpeed), 14},
      {"IConnectorManager::GetServerHost", SlotOf(&IConnectorManager::GetServerHost), 15},
      {"IConnectorManager::GetServerPort", SlotOf(&IConnectorManager::GetServerPort), 16},
      {"IConnectorManager::SetPacketMode", SlotOf(&IConnectorManager::SetPacketMode), 17},
      {"IConnectorManager::SetPacketParam", SlotOf(&IConnectorManager::SetPacketParam), 18},
      {"IConnectorManager::ShuffleServers", SlotOf(&IConnectorManager::ShuffleServers), 19},
      {"IConnectorManager::Connect", SlotOf(&IConnectorManager::Connect), 20},
      {"IConnectorManager::Disconnect", SlotOf(&IConnectorManager::Disconnect), 21},
      {"IConnectorManager::ConnectNext", SlotOf(&IConnectorManager::ConnectNext), 22},
      {"IConnectorManager::Send", SlotOf(&IConnectorManager::Send), 23},
      {"IConnectorManager::GetSocket", SlotOf(&IConnectorManager::GetSocket), 24},
      {"IConnectorManager::SetLengthAddend", SlotOf(&IConnectorManager::SetLengthAddend), 25},
      {"IConnectorManager::SetSecondLengthField", SlotOf(&IConnectorManager::SetSecondLengthField), 26},
      {"IConnectorManager::SetKeepSocket", SlotOf(&IConnectorManager::SetKeepSocket), 27},
      {"IConnectorManager::GetCurrentIP", SlotOf(&IConnectorManager::GetCurrentIP), 28},
      {"IConnectorManager::GetCurrentPort", SlotOf(&IConnectorManager::GetCurrentPort), 29},
      {"IConnectorManager::GetLastErrorCode", SlotOf(&IConnectorManager::GetLastErrorCode), 30},
      {"IConnectorManagerEvent::OnConnectSuccess", SlotOf(&IConnectorManagerEvent::OnConnectSuccess), 1},
      {"IConnectorManagerEvent::OnConnectFail", SlotOf(&IConnectorManagerEvent::OnConnectFail), 2},
      {"IConnectorManagerEvent::OnClosed", SlotOf(&IConnectorManagerEvent::OnClosed), 3},
      {"IConnectorManagerEvent::OnDataArrive", SlotOf(&IConnectorManagerEvent::OnDataArrive), 4},
      {"ITinyXMLParser::LoadFile", SlotOf(&ITinyXMLParser::LoadFile), 9},
      {"ITinyXMLParser::FindElement", SlotOf(&ITinyXMLParser::FindElement), 12},
      {"ITinyXMLParser::EnterElement", SlotOf(&ITinyXMLParser::EnterElement), 14},
      {"ITinyXMLParser::LeaveElement", SlotOf(&ITinyXMLParser::LeaveElement), 15},
      {"ITinyXMLParser::ResetLevel", SlotOf(&ITinyXMLParser::ResetLevel), 17},
      {"ITinyXMLParser::GetAttribute", SlotOf(&ITinyXMLParser::GetAttribute), 24},
  });
}

// Calls the operation that sits behind each component's own methods and looks at its effect, as it
// is reached by number and not by a declared name. As the test name puts it, ComponentFinalize
// lies in between: own methods that end in slot 12 put ComponentFinalize in 13 and this operation
// in 14.
TEST(ServersSlotOrder, RegistryPathFollowsTheOwnOperationsAndComponentFinalize) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  // A method added to one of these components' interfaces pushes the operation back, so its slot
  // number here has to change with it. Components 53 to 56 share slot 19; the tests use 53 and 56
  // as socket objects.
  struct {
    u32 id;
    unsigned slot;
  } components[] = {{53, 19}, {54, 19}, {55, 19}, {56, 19}, {66, 10},   {322, 22},
                    {39, 14}, {323, 15}, {324, 15}, {1131, 32}};
  for (auto& k : components) {
    // IComponent serves as the common type for all ids; the slot call needs only the object's
    // virtual table, not the component's real interface.
    IComponent* c = host.Create<IComponent>(k.id);
    ASSERT_NE(nullptr, c) << k.id;
    // The dash makes a call that writes nothing fail the comparison. The expected path has 9
    // characters and a terminator, so it fits in the 16 that are passed as the size.
    wchar_t out[16] = L"-";
    // The compiler cannot check this call: with a wrong slot number another method would run with
    // these arguments, which may crash the test instead of failing it.
    CallSlot<void>(c, k.slot, L"cfg\\a.ini", out, 16u);
    // A relative path is expected to come back unchanged.
    EXPECT_EQ(std::wstring(L"cfg\\a.ini"), out) << k.id;
    c->Release(0);
  }
}
