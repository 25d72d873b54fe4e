#pragma once
#include <windows.h>

#include <map>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "vorel/IIPCChannel.h"

namespace Vorel {

// How long Send waits for one receiving window before it gives up on it.
enum : u32 { kIPCSendTimeoutMs = 10000 };
// Test hook: a shorter wait for the send time-out.
void SetIPCSendTimeoutForTest(u32 ms);

class CIPCChannel
    : public IEventProducerImpl<IIPCChannelEvent, TComponentImpl<IIPCChannel, CIPCChannel, 1068, 1, 0>>,
      public TLogHelp<CIPCChannel, 1068> {
 public:
  CIPCChannel();
  i32 Open(const IPCChannelNames* names) override;
  void Send(const void* data, u32 size, u32 tag) override;
  void ComponentFinalize() override;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void CreateReceiverWindow();
  void OnCopyData(const COPYDATASTRUCT* record);
  void OnQueued(void* buffer);
  void Deliver(void* buffer, u32 size);
  void CloseReceiverWindow();

  wchar_t ownName_[kIPCNameChars];
  wchar_t peerName_[kIPCNameChars];
  HWND window_ = nullptr;
  i32 open_ = 0;
  WNDPROC previous_ = nullptr;
  // Buffers posted to our own window; a queued message is only believed for one of these.
  std::map<void*, u32> queued_;
};

}  // namespace Vorel
