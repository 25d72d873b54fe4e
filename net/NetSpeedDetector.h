/*
 * Declares a component that probes a list of servers over a socket and hands back a ranked array.
 * One object holds the window, socket, buffer, timer and probe thread, and Run executes on that
 * thread while the rest of the interface serves the caller. winsock2.h has to precede windows.h,
 * which would otherwise pull in the older winsock.h and its clashing declarations.
 */
#pragma once
#include <winsock2.h>
#include <windows.h>

#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/Timerable.h"
#include "net/SocketLibLockControl.h"
#include "vorel/INetSpeedDetector.h"
#include "vorel/IThread.h"

namespace Vorel {

// Lies between WM_USER (1024) and WM_APP (32768), the range private to a window class, so it has a
// meaning only for this component's own window.
enum : u32 { WM_NETSPEED_REPLY = 13099 };

// a before b in the ranking; products are taken in 64 bits so that a large load cannot wrap.
bool NetSpeedRankLess(const DetectedIP& a, const DetectedIP& b);

class CNetSpeedDetector : public TComponentImpl<INetSpeedDetector, CNetSpeedDetector, 39, 1, 0>,
                          public CSocketLibLockControl,
                          public TTimerable<CNetSpeedDetector, 0>,
                          public IEventImpl<IThreadEvent, 1>,
                          public TLogHelp<CNetSpeedDetector, 39> {
 public:
  CNetSpeedDetector();
  ~CNetSpeedDetector() override;

  i32 Initialize(INetSpeedDetectorEvent* sink) override;
  i32 Finalize() override;
  // The overloads differ only in the pointer type, so a bare nullptr as the list is ambiguous and
  // does not compile.
  i32 Detect(const IPAddressTextList* list, u32 timeoutMs) override;
  i32 Detect(const IPPortPacketList* list, u32 timeoutMs) override;
  i32 GetSortedIPArray(SortedIPArray* out) override;
  void ComponentFinalize() override;

  // IThreadEvent, on the probe thread.
  void OnThreadEntry() override {}
  i32 Run() override;
  void OnThreadExit() override {}

 private:
  enum : u32 { kDetectTimer = 1, kReportWindowMs = 5000 };

  bool CreateNSDWindow();
  void DestoryNSDWindow();
  bool CreateSocket();
  bool SetSocketTimeout();
  void CloseSocket();
  void Cleanup();
  void BuildServerList(const IPPortPacketList* list);
  void LogServerList();
  void StartProbeThread();
  void StopProbeThread(bool release);
  bool SendRequest(DetectedIP* record);
  void OnRead();
  bool ApplyReply(const sockaddr_in& from, int count, u32* delay);
  void OnDetectTimer();
  void DeliverReply(wchar_t* ip, u32 packed);
  void LogExit(const wchar_t* name, bool ok);
  // Static because Win32 calls a window procedure without a this pointer.
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  // Zero can be a valid SOCKET, so "no socket" has to be INVALID_SOCKET.
  SOCKET socket_ = INVALID_SOCKET;
  INetSpeedDetectorEvent* sink_ = nullptr;
  u8* buffer_ = nullptr;
  u32 bufferSize_ = 1024;
  u32 initialised_ = 0;
  u32 sequence_ = 1;
  u32 lastSendTick_;
  std::vector<DetectedIP> servers_;
  u32 detecting_ = 0;
  // Volatile makes each test read memory again; it does not guard the other fields.
  volatile u32 timedOut_ = 0;
  IThreadObject* thread_ = nullptr;
  u32 timeoutMs_ = 0;
};

}  // namespace Vorel
