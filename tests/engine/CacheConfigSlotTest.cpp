// Slot positions of the cache manager, the download configuration and the XML document slots
// they call, and every operation of 972 and 140 reached by its slot number through DruBase.dll
// in a child with its own host folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DownloadBlocks.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/ICacheManager.h"
#include "vorel/IDownloadConfig.h"
#include "vorel/ITinyXMLParser.h"

using namespace Vorel;

// Checks the slot numbers of three interfaces in two ways. The first test compares the slot that
// each listed method has in its declaration with a literal number. The second starts a child
// process that holds the two components as plain IComponent pointers and calls them by those
// numbers, so the typed declarations play no part in the calls. The rows of the child run in list
// order and share state: a record must be stored before it is queried, and the download
// configuration must be initialised and given a file before its paths are read.
TEST(CacheConfigSlotOrder, InterfacesDeclareTheirSlots) {
  // GetBandWidth is overloaded, so its address is ambiguous until a cast names one signature.
  // These two types pick the download and the upload form.
  typedef i32 (IDownloadConfig::*DownloadLimit)(u32*);
  typedef i32 (IDownloadConfig::*UploadLimit)(UploadBandWidth*);
  ExpectSlotOf({
      {"ICacheManager::IsCacheValid", SlotOf(&ICacheManager::IsCacheValid), 8},
      {"ICacheManager::GetCacheSize", SlotOf(&ICacheManager::GetCacheSize), 9},
      {"ICacheManager::UpdateCache", SlotOf(&ICacheManager::UpdateCache), 10},
      {"ICacheManager::QueryCache", SlotOf(&ICacheManager::QueryCache), 11},
      {"ICacheManager::DeleteCache", SlotOf(&ICacheManager::DeleteCache), 12},
      {"IDownloadConfig::Init", SlotOf(&IDownloadConfig::Init), 8},
      {"IDownloadConfig::SetCurrentFile", SlotOf(&IDownloadConfig::SetCurrentFile), 9},
      {"IDownloadConfig::GetBandWidth(download)", SlotOf(static_cast<DownloadLimit>(&IDownloadConfig::GetBandWidth)), 10},
      {"IDownloadConfig::GetBandWidth(upload)", SlotOf(static_cast<UploadLimit>(&IDownloadConfig::GetBandWidth)), 11},
      {"IDownloadConfig::GetTimeOut", SlotOf(&IDownloadConfig::GetTimeOut), 12},
      {"IDownloadConfig::GetNoDataArriveTimeOut", SlotOf(&IDownloadConfig::GetNoDataArriveTimeOut), 13},
      {"IDownloadConfig::GetIPPortPackets", SlotOf(&IDownloadConfig::GetIPPortPackets), 14},
      {"IDownloadConfig::GetDetectPort", SlotOf(&IDownloadConfig::GetDetectPort), 15},
      {"IDownloadConfig::GetP2PParam", SlotOf(&IDownloadConfig::GetP2PParam), 16},
      {"IDownloadConfig::GetServerPath", SlotOf(&IDownloadConfig::GetServerPath), 17},
      {"IDownloadConfig::GetSaveFileName", SlotOf(&IDownloadConfig::GetSaveFileName), 18},
      {"IDownloadConfig::GetTempFilePath", SlotOf(&IDownloadConfig::GetTempFilePath), 19},
      {"IDownloadConfig::GetSubstituteFileName", SlotOf(&IDownloadConfig::GetSubstituteFileName), 20},
      {"IDownloadConfig::GetCommandList", SlotOf(&IDownloadConfig::GetCommandList), 21},
      {"IDownloadConfig::GetDownloaderType", SlotOf(&IDownloadConfig::GetDownloaderType), 22},
      {"ITinyXMLParser::LoadFile", SlotOf(&ITinyXMLParser::LoadFile), 9},
      {"ITinyXMLParser::FindElement", SlotOf(&ITinyXMLParser::FindElement), 12},
      {"ITinyXMLParser::EnterElement", SlotOf(&ITinyXMLParser::EnterElement), 14},
      {"ITinyXMLParser::LeaveElement", SlotOf(&ITinyXMLParser::LeaveElement), 15},
      {"ITinyXMLParser::GetElementName", SlotOf(&ITinyXMLParser::GetElementName), 16},
      {"ITinyXMLParser::ResetToTop", SlotOf(&ITinyXMLParser::ResetToTop), 18},
      {"ITinyXMLParser::GetAttribute", SlotOf(&ITinyXMLParser::GetAttribute), 24},
      {"ITinyXMLParser::SaveFile", SlotOf(&ITinyXMLParser::SaveFile), 28},
      {"ITinyXMLParser::AddElement", SlotOf(&ITinyXMLParser::AddElement), 29},
      {"ITinyXMLParser::AddAttributeText", SlotOf(&ITinyXMLParser::AddAttributeText), 31},
      {"ITinyXMLParser::SetAttributeText", SlotOf(&ITinyXMLParser::SetAttributeText), 32},
      {"ITinyXMLParser::AddNode", SlotOf(&ITinyXMLParser::AddNode), 33},
      {"ITinyXMLParser::RemoveElement", SlotOf(&ITinyXMLParser::RemoveElement), 34},
  });
}

namespace {

// The number is handed to the callback rather than repeated inside it, so the slot named in a
// failure message is the slot that was called.
struct NumberedSlot {
  unsigned slot;
  const char* operation;
  std::function<bool(unsigned)> answered;
};

// Runs the rows in the order of the list, not by slot number, which lets a row rely on what the
// rows above it did.
void CallEach(const char* family, const std::vector<NumberedSlot>& slots) {
  for (const NumberedSlot& s : slots) {
    CHILD_CHECK(s.answered(s.slot), std::string(family) + " slot " + std::to_string(s.slot) + " " + s.operation);
  }
}

// Makes a string object so that == compares characters; two raw pointers would be compared by
// address.
std::wstring Text(const wchar_t* s) { return s; }

}  // namespace

// Exit code 100 means the library did not load and 101 that a component could not be created,
// which keeps setup failures apart from failed checks.
TEST_SCENARIO(cache_config_slots) {
  HostLibrary host;
  if (!host.Load()) return 100;
  std::wstring folder = ChildArgument();
  std::wstring file = folder + L"\\dl.bin";
  IComponent* cache = host.CreateComponent(972, 0);
  IComponent* config = host.CreateComponent(140, 0);
  if (cache == nullptr || config == nullptr) return 101;
  // Five bytes go into the file because slot 9 is expected to answer 5.
  HANDLE f = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD n = 0;
  WriteFile(f, "12345", 5, &n, nullptr);
  // The file was opened with share mode 0, so the handle must be closed before slot 12 can delete
  // it.
  CloseHandle(f);

  // copy() writes no terminator. The zeroed record supplies it, and the limit of 259 leaves the
  // last element of the name untouched.
  CacheFileRecord record = {};
  file.copy(record.name, 259);
  record.version = 7;
  record.size = 5;
  // The order matters: 10 stores the entry that 11 and 8 read, and 12 comes after 9 because it
  // removes the file whose size 9 reports.
  CallEach("ICacheManager", {
      {9, "GetCacheSize", [&](unsigned s) { return CallSlot<u32>(cache, s, file.c_str()) == 5; }},
      {10, "UpdateCache", [&](unsigned s) { return CallSlot<i32>(cache, s, &record) == 1; }},
      {11, "QueryCache",
       [&](unsigned s) {
         // A fresh record carries nothing but the name, so the 7 and the 5 must have come from the
         // cache.
         CacheFileRecord back = {};
         file.copy(back.name, 259);
         return CallSlot<i32>(cache, s, &back) == 1 && back.version == 7 && back.size == 5;
       }},
      {8, "IsCacheValid",
       [&](unsigned s) {
         // The stored version is 7, so 8 must be refused. The shared record is then put back to 7,
         // which must be accepted.
         record.version = 8;
         bool refused = CallSlot<i32>(cache, s, &record) == 0;
         record.version = 7;
         return refused && CallSlot<i32>(cache, s, &record) == 1;
       }},
      {12, "DeleteCache",
       [&](unsigned s) {
         return CallSlot<i32>(cache, s, file.c_str()) == 1 && GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES;
       }},
      {14, "registry path",
       [&](unsigned s) {
         // This slot returns nothing, so the buffer starts as "-" to show whether it was written.
         // The relative path must come back unchanged.
         wchar_t out[16] = L"-";
         CallSlot<void>(cache, s, L"cfg\\a.ini", out, 16u);
         return Text(out) == L"cfg\\a.ini";
       }},
  });

  auto block = MakeBlock(L"res/", L"C:\\g\\", L"", {L"10.0.0.1"});
  // The numbers 11 to 15 all differ, so a getter that sits at a neighbour's slot returns a value
  // that fails its row.
  block->BandWidth = 11;
  block->UploadBandWidth = 12;
  block->TimeOut = 13;
  block->NoDataArriveTimeOut = 14;
  block->DetectPort = 15;
  // The blanks at both ends are deliberate: slot 21 must answer "UNZIP THIS" without them.
  wcscpy(block->CommandList, L" UNZIP THIS ");
  wcscpy(block->P2PParam.TCPServerIP, L"10.0.0.9");
  wchar_t out[300];
  // Init and SetCurrentFile come first because the path rows combine the prefixes of the block
  // with "a/b.zip", for example "res/" with it to "res/a/b.zip".
  CallEach("IDownloadConfig", {
      {8, "Init", [&](unsigned s) { return CallSlot<i32>(config, s, block.get()) == 1; }},
      {9, "SetCurrentFile", [&](unsigned s) { return CallSlot<i32>(config, s, L"a/b.zip") == 1; }},
      {10, "GetBandWidth(download)",
       [&](unsigned s) {
         u32 v = 0;
         return CallSlot<i32>(config, s, &v) == 1 && v == 11;
       }},
      {11, "GetBandWidth(upload)",
       [&](unsigned s) {
         u32 v = 0;
         return CallSlot<i32>(config, s, &v) == 1 && v == 12;
       }},
      {12, "GetTimeOut",
       [&](unsigned s) {
         u32 v = 0;
         return CallSlot<i32>(config, s, &v) == 1 && v == 13;
       }},
      {13, "GetNoDataArriveTimeOut",
       [&](unsigned s) {
         u32 v = 0;
         return CallSlot<i32>(config, s, &v) == 1 && v == 14;
       }},
      {14, "GetIPPortPackets",
       [&](unsigned s) {
         std::unique_ptr<IPPortPacketList> list(new IPPortPacketList());
         return CallSlot<i32>(config, s, list.get()) == 1 && list->count == 1 && list->packets[0].ip == 0x0100000Au;
       }},
      {15, "GetDetectPort",
       [&](unsigned s) {
         // The port is 16 bits wide, unlike the 32-bit values above, and the variable must match
         // the width the callee writes.
         u16 v = 0;
         return CallSlot<i32>(config, s, &v) == 1 && v == 15;
       }},
      {16, "GetP2PParam",
       [&](unsigned s) {
         P2PParam p = {};
         return CallSlot<i32>(config, s, &p) == 1 && Text(p.TCPServerIP) == L"10.0.0.9";
       }},
      {17, "GetServerPath",
       [&](unsigned s) { return CallSlot<i32>(config, s, out, 300) == 1 && Text(out) == L"res/a/b.zip"; }},
      {18, "GetSaveFileName",
       [&](unsigned s) { return CallSlot<i32>(config, s, out, 300) == 1 && Text(out) == L"C:\\g\\a\\b.zip"; }},
      {19, "GetTempFilePath",
       [&](unsigned s) { return CallSlot<i32>(config, s, out, 300) == 1 && Text(out) == L"C:\\g\\a\\b.zip.TEM"; }},
      {20, "GetSubstituteFileName",
       [&](unsigned s) { return CallSlot<i32>(config, s, out, 300) == 1 && Text(out) == L"a\\b.zip"; }},
      {21, "GetCommandList",
       [&](unsigned s) { return CallSlot<i32>(config, s, out, 300) == 1 && Text(out) == L"UNZIP THIS"; }},
      {22, "GetDownloaderType",
       [&](unsigned s) { return CallSlot<i32>(config, s, out, 300) == 1 && Text(out) == L"P2PDOWNLOADER"; }},
      {24, "registry path",
       [&](unsigned s) {
         wchar_t path[16] = L"-";
         CallSlot<void>(config, s, L"cfg\\a.ini", path, 16u);
         return Text(path) == L"cfg\\a.ini";
       }},
  });
  cache->Release(0);
  config->Release(0);
  // Must follow both Release calls, since a component still alive would keep the DLL from
  // reporting that it can be unloaded.
  CHILD_CHECK(host.VorelDllCanUnloadNow() == 1, "a component outlived its release");
  return ChildFinish();
}

TEST(CacheConfigSlotOrder, EveryOperationAnswersAtItsSlot) {
  HostFolder folder;
  ASSERT_TRUE(folder.ok());
  // The folder's path is also passed as the child's argument, so dl.bin is created inside the
  // folder that belongs to this test.
  HostFolder::Result run = folder.Run("cache_config_slots", folder.path());
  EXPECT_EQ(0u, run.exitCode) << run.report;
}
