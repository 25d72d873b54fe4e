// Slot positions of the speed detector, link manager, connector manager and XML document
// interfaces, and the registry-path operation after each component's own operations.
#include <gtest/gtest.h>

#include <string>

#include "support/HostLibrary.h"
#include "support/Slots.h"
#include "vorel/IConnectorManager.h"
#include "vorel/INetSpeedDetector.h"
#include "vorel/IServerLinkManager.h"
#include "vorel/ITinyXMLParser.h"

using namespace Vorel;

TEST(ServersSlotOrder, InterfacesDeclareTheirSlots) {
  typedef i32 (INetSpeedDetector::*DetectTexts)(const IPAddressTextList*, u32);
  typedef i32 (INetSpeedDetector::*DetectPackets)(const IPPortPacketList*, u32);
  ExpectSlotOf({
      {"INetSpeedDetector::Initialize", SlotOf(&INetSpeedDetector::Initialize), 8},
      {"INetSpeedDetector::Finalize", SlotOf(&INetSpeedDetector::Finalize), 9},
      {"INetSpeedDetector::Detect(texts)", SlotOf(static_cast<DetectTexts>(&INetSpeedDetector::Detect)), 10},
      {"INetSpeedDetector::Detect(packets)", SlotOf(static_cast<DetectPackets>(&INetSpeedDetector::Detect)), 11},
      {"INetSpeedDetector::GetSortedIPArray", SlotOf(&INetSpeedDetector::GetSortedIPArray), 12},
      {"INetSpeedDetectorEvent::OnDetectReply", SlotOf(&INetSpeedDetectorEvent::OnDetectReply), 1},
      {"INetSpeedDetectorEvent::OnDetectTimeout", SlotOf(&INetSpeedDetectorEvent::OnDetectTimeout), 2},
      {"IServerLinkManager::SetServerList", SlotOf(&IServerLinkManager::SetServerList), 8},
      {"IServerLinkManager::SendData", SlotOf(&IServerLinkManager::SendData), 11},
      {"IServerLinkManager::GetCurrentServer", SlotOf(&IServerLinkManager::GetCurrentServer), 13},
      {"IServerLinkManagerEvent::OnConnectFail", SlotOf(&IServerLinkManagerEvent::OnConnectFail), 1},
      {"IServerLinkManagerEvent::OnDataArrive", SlotOf(&IServerLinkManagerEvent::OnDataArrive), 2},
      {"IServerLinkManagerEvent::OnClosed", SlotOf(&IServerLinkManagerEvent::OnClosed), 3},
      {"IConnectorManager::LoadServers", SlotOf(&IConnectorManager::LoadServers), 8},
      {"IConnectorManager::SetDetectSpeed", SlotOf(&IConnectorManager::SetDetectSpeed), 14},
      {"IConnectorManager::Connect", SlotOf(&IConnectorManager::Connect), 20},
      {"IConnectorManager::Send", SlotOf(&IConnectorManager::Send), 23},
      {"IConnectorManager::GetLastErrorCode", SlotOf(&IConnectorManager::GetLastErrorCode), 30},
      {"IConnectorManagerEvent::OnConnectSuccess", SlotOf(&IConnectorManagerEvent::OnConnectSuccess), 1},
      {"IConnectorManagerEvent::OnDataArrive", SlotOf(&IConnectorManagerEvent::OnDataArrive), 4},
      {"ITinyXMLParser::LoadFile", SlotOf(&ITinyXMLParser::LoadFile), 9},
      {"ITinyXMLParser::FindElement", SlotOf(&ITinyXMLParser::FindElement), 12},
      {"ITinyXMLParser::EnterElement", SlotOf(&ITinyXMLParser::EnterElement), 14},
      {"ITinyXMLParser::LeaveElement", SlotOf(&ITinyXMLParser::LeaveElement), 15},
      {"ITinyXMLParser::ResetLevel", SlotOf(&ITinyXMLParser::ResetLevel), 17},
      {"ITinyXMLParser::GetAttribute", SlotOf(&ITinyXMLParser::GetAttribute), 24},
  });
}

TEST(ServersSlotOrder, RegistryPathFollowsTheOwnOperationsAndComponentFinalize) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  struct {
    u32 id;
    unsigned slot;
  } components[] = {{39, 14}, {323, 15}, {324, 15}, {1131, 32}};
  for (auto& k : components) {
    IComponent* c = host.Create<IComponent>(k.id);
    ASSERT_NE(nullptr, c) << k.id;
    wchar_t out[16] = L"-";
    CallSlot<void>(c, k.slot, L"cfg\\a.ini", out, 16u);
    EXPECT_EQ(std::wstring(L"cfg\\a.ini"), out) << k.id;
    c->Release(0);
  }
}
