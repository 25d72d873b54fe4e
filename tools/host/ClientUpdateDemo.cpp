// The demo host's client update: component 1014 asks the version server, the live update
// downloads and installs the packages into "demo-client", and the host starts each install
// when its download is finished, with one line per event and the outcome.
#include "ClientUpdateDemo.h"

#include <stdio.h>

#include "vorel/ICommonVersionUpdater.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {

enum : u32 { kXmlConfigId = 0x2000011, kWaitMs = 300000 };
const char kConfigKey[] = "4829305716482930";  // the configuration's built-in key

// Prints the updater's events and records the outcome for the loop in UpdateDemoClient: ended
// stops the wait, and ok is set by the success event alone, so every other ending counts as a
// failure.
class Events : public IVersionUpdaterEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnVersionUpdateSuccess(stBranchesBaseInfo*) override {
    wprintf(L"\n  update: success\n");
    ended = true;
    ok = true;
  }
  void OnVersionUpdateFail(stBranchesBaseInfo*, u32 code, const wchar_t* text) override {
    wprintf(L"\n  update: failed 0x%08X %s\n", code, text != nullptr ? text : L"");
    ended = true;
  }
  void OnVersionUpdateReserved() override {}
  void OnVersionUpdateTasksStarted() override { wprintf(L"  a task starts\n"); }
  // A line when the step changes or the task moved on by a tenth.
  void OnVersionUpdateProgress(stFreshUIData* d) override {
    // With 20 shown, 29 in the same step prints nothing and 30 prints a line; a change of step
    // prints at any percentage.
    if (d == nullptr || !d->bShowUI || (d->CurrentStep == step && d->TotalProcess < shown + 10)) return;
    step = d->CurrentStep;
    shown = d->TotalProcess;
    // The carriage return rewrites the line in place and the trailing blanks cover what a longer
    // text left behind. As no newline follows, the events that end or interrupt progress print one
    // first.
    wprintf(L"\r  %s: %3u%% of the task   ", step == 1 ? L"download" : step == 2 ? L"install" : L"check", shown);
  }
  void OnVersionServerConnected() override { wprintf(L"  version server: connected\n"); }
  void OnVersionServerConnectEnd() override {}
  void OnPackageInfoFileReady(const wchar_t* text) override { wprintf(L"  background packages listed in %s\n", text); }
  void OnVersionUpdateDownloadFinished() override {
    wprintf(L"\n  downloaded; installing\n");
    // The install does not follow from the download by itself: without this call the update would
    // stop after downloading. The pointer is null until UpdateDemoClient fills it in.
    if (updater != nullptr) updater->StartUpdateClient();
  }
  // Answers yes, so the request goes ahead without asking anyone.
  void OnBeforeUpdateRequest(i32* go) override { *go = 1; }
  void OnVersionServerError(i32*, u32 code) override { wprintf(L"  version server: error %u\n", code); }
  void OnSelfUpdateRequired() override {
    wprintf(L"  the launcher must update itself first\n");
    // Ends the wait with ok still false, since this host has no launcher to replace.
    ended = true;
  }
  void OnClientServerText(const wchar_t*) override {}
  void OnClientServerValue(u32) override {}
  void OnSafeServerText(const wchar_t*) override {}
  void OnSafeServerValue(u32) override {}
  void OnVersionUpdateAskUser(u32 appId, i32* choice) override {
    wprintf(L"  branch %u asks to update: yes\n", appId);
    *choice = 1;
  }
  void OnVersionUpdateFileName(const wchar_t*) override {}
  void OnLiveUpdateStarting() override { wprintf(L"  live update starting\n"); }
  void OnVersionUpdateSizeNotice(u32, u32, u32) override {}

  // Borrowed from UpdateDemoClient, which releases it.
  ICommonVersionUpdater* updater = nullptr;
  bool ended = false, ok = false;
  u32 step = 0, shown = 0;
};

// What a launcher's installation holds: the client one folder down, the zip and installer types,
// the forced silent strategy for its tasks.
bool Configure(IComponent* (*create)(u32, u32)) {
  auto* config = static_cast<ITXMLConfig*>(create(kXmlConfigId, 0));
  if (config == nullptr) return false;
  // The key is passed as 16 raw bytes, without the literal's terminator.
  bool ok = config->Init(L"config", reinterpret_cast<const u8*>(kConfigKey), 16) != 0;
  const wchar_t* const values[][2] = {{L"UpdateConfig\\ProjectOption\\ProjectName", L"Demo Client"},
                                      {L"UpdateConfig\\InstallRelativePath\\installrelativepath", L"demo-client"},
                                      {L"UpdateConfig\\VersionFileInfo\\verprotocal", L"ver_23.dll"},
                                      {L"UpdateConfig\\LiveUpdatePath\\downloadpath", L"demo-patch"},
                                      {L"UpdateConfig\\LiveUpdatePath\\deletepatch", L"1"},
                                      {L"UpdateConfig\\InstallTypeComponentID\\zip", L"1232"},
                                      {L"UpdateConfig\\InstallTypeComponentID\\exe", L"1233"},
                                      {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy1", L"1355"},
                                      {L"UpdateConfig\\TaskStrategyComponentID\\taskstrategy4", L"1355"}};
  // The && skips the remaining writes after the first one that fails, so the result is true only
  // when every value was stored.
  for (const auto& v : values) ok = ok && config->SetString(L"updateconfig.cfg", v[0], v[1]) != 0;
  config->Release(0);
  return ok;
}

}  // namespace

bool UpdateDemoClient(IComponent* (*create)(u32, u32)) {
  wchar_t address[512];
  DWORD n = GetEnvironmentVariableW(L"VERSERVER_SCRIPT", address, 512);
  // The call returns 0 for an unset variable and the needed size, 512 or more, for a value that
  // does not fit. Both skip the update and return true, so that a run without a version server
  // does not make the host exit with an error.
  if (n == 0 || n >= 512) return true;
  wprintf(L"client update of demo-client from %s\n", address);
  // The settings are written before the updater is created, so they are in place whenever it reads
  // them.
  if (!Configure(create)) {
    wprintf(L"  the update configuration could not be written\n");
    return false;
  }
  auto* updater = static_cast<ICommonVersionUpdater*>(create(kCommonVersionUpdaterId, 0));
  if (updater == nullptr) {
    wprintf(L"  component 1014 is missing\n");
    return false;
  }
  Events events;
  events.updater = updater;
  // The sink lives on this stack frame, so both ways out from here release the updater before
  // events goes out of scope.
  updater->AddEventSink(&events, 0);
  VERSIONSERVERERRORINFO error = {};
  if (!updater->UpdateClient(1, 1, 30, 40, 0, 0, &error)) {
    wprintf(L"  the request did not start: 0x%08X %s\n", error.dwErrorCode, error.szErrorText);
    updater->Release(0);
    return false;
  }
  DWORD start = GetTickCount();
  // The unsigned difference stays right when the tick count wraps to 0. kWaitMs is 300000, so the
  // loop gives up after five minutes.
  while (!events.ended && GetTickCount() - start < kWaitMs) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // With no handles to wait for, this sleeps until a message arrives or 20 ms pass, so ended is
    // looked at again soon even when it was set without a message.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  // After a timeout ok is still false, and the caller sees a failed update.
  if (!events.ended) wprintf(L"\n  update: no end within %u s\n", kWaitMs / 1000);
  updater->Release(0);
  return events.ok;
}
