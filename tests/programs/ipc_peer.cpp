// The other end of the inter-process channel tests, driving DruBase.dll as a host does.
// ipc_peer MODE OWN PEER READY STOP
//   echo0 / echo1: sends every received block back with tag 0 / 1 from its message loop
//   hang: opens its channel and then never pumps messages
// READY and STOP name events: the peer sets READY once its channel is open and ends at STOP.
#include <windows.h>
#include <shellapi.h>
#include <string.h>

#include <deque>
#include <string>

#include "framework/EventImpl.h"
#include "support/HostLibrary.h"
#include "vorel/IIPCChannel.h"

using namespace Vorel;

namespace {
class EchoSink : public IEventImpl<IIPCChannelEvent, 1> {
 public:
  void OnReceiveData(const void* data, u32 size) override {
    pending.emplace_back(static_cast<const char*>(data), size);
  }
  std::deque<std::string> pending;
};

const DWORD kLifetimeMs = 60000;  // never outlives a test that died

int Run(int argc, wchar_t** argv) {
  if (argc < 6) return 2;
  std::wstring mode = argv[1];
  HostLibrary host;
  if (!host.Load()) return 3;
  IIPCChannel* channel = host.Create<IIPCChannel>(1068);
  if (channel == nullptr) return 4;
  EchoSink sink;
  channel->AddEventSink(&sink, 1);
  IPCChannelNames names = {};
  wcsncpy(names.ownName, argv[2], kIPCNameChars - 1);
  wcsncpy(names.peerName, argv[3], kIPCNameChars - 1);
  if (!channel->Open(&names)) return 5;
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[4]);
  HANDLE stop = OpenEventW(SYNCHRONIZE, FALSE, argv[5]);
  if (ready == nullptr || stop == nullptr) return 6;
  SetEvent(ready);
  if (mode == L"hang") {
    WaitForSingleObject(stop, kLifetimeMs);
    return 0;
  }
  u32 tag = mode == L"echo1" ? 1 : 0;
  DWORD start = GetTickCount();
  while (GetTickCount() - start < kLifetimeMs) {
    DWORD woke = MsgWaitForMultipleObjects(1, &stop, FALSE, 50, QS_ALLINPUT);
    if (woke == WAIT_OBJECT_0) break;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    while (!sink.pending.empty()) {
      std::string block = sink.pending.front();
      sink.pending.pop_front();
      channel->Send(block.data(), static_cast<u32>(block.size()), tag);
    }
  }
  channel->RemoveEventSink(&sink);
  channel->Release(0);
  return 0;
}
}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int rc = Run(argc, argv);
  LocalFree(argv);
  return rc;
}
