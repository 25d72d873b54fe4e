// A host that loads the libraries, drives a representative set of components (timers, worker
// threads, dispatcher windows, a connection's thread against a loopback listener, the host
// lookup's thread, the file system manager's preload thread and buffer cache, the log client),
// releases everything and frees the libraries, round after round in one process, and then ends.
// Nothing of the library may outlive its unloading: a thread, pool callback, timer or window left
// behind runs freed code in a later round or at the process's end.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSysMgr.h"
#include "vorel/IHostLookUp.h"
#include "vorel/ISocketObject.h"
#include "vorel/IThread.h"
#include "vorel/ITimer.h"
#include "vorel/IWinTimer.h"
#include "vorel/IWindowMessageDispatcher.h"

using namespace Vorel;

namespace {

enum : unsigned long {
  kRounds = 200,
  kEventWaitMs = 10000,
  kChildWaitMs = 280000,
  kProbeMessage = WM_APP + 5,
};
const char kPayload[] = "ping";

struct TimeoutSink : ITimeoutEvent {
  i32 GetEventVersion() override { return 1; }
  void OnTimeout(u32) override { ++fired; }
  int fired = 0;
};
struct IntervalSink : IIntervalEvent {
  i32 GetEventVersion() override { return 1; }
  void OnInterval(u32) override { ++fired; }
  int fired = 0;
};
struct WinTimerSink : IWinTimerEvent {
  i32 GetEventVersion() override { return 1; }
  void OnWinTimer(u32, u32) override { ++fired; }
  int fired = 0;
};
struct WindowHandler : IWindowMessageDispatcherEvent {
  i32 GetEventVersion() override { return 1; }
  i32 OnWindowMessage(HWND, u32 message, WPARAM, LPARAM, LRESULT* result) override {
    if (message != kProbeMessage) return 0;
    *result = 1;
    return 1;
  }
};
struct LookupSink : IHostLookUpEvent {
  i32 GetEventVersion() override { return 1; }
  void OnHostLookupSuccess(const u32*, i32 count) override { answers += count > 0 ? 1 : 0; }
  void OnHostLookupFail(i32) override { ++fails; }
  int answers = 0, fails = 0;
};
struct SocketSink : ISocketEvent {
  i32 GetEventVersion() override { return 1; }
  void OnConnectSuccess() override { ++connects; }
  void OnConnectFail(i32) override { ++fails; }
  void OnReceived(const char* data, i32 length) override { received.append(data, length); }
  void OnClosed(i32) override { ++closes; }
  int connects = 0, fails = 0, closes = 0;
  std::string received;
};
// A worker whose Run waits for the stop, or releases its own thread object and ends.
struct Worker : IThreadEvent {
  i32 GetEventVersion() override { return 1; }
  void OnThreadEntry() override {}
  i32 Run() override {
    ++runs;
    if (self != nullptr) {
      self->Release(0);
      return 1;
    }
    return object->WaitForStop(kEventWaitMs);
  }
  void OnThreadExit() override { exited = true; }
  IThreadObject* object = nullptr;
  IThreadObject* self = nullptr;
  std::atomic<int> runs{0};
  std::atomic<bool> exited{false};
};

// What failed, and in which round; the scenario's exit code says only that something did.
int Fail(unsigned round, const char* step) {
  fprintf(stderr, "round %u: %s\n", round, step);
  fflush(stderr);
  return 1;
}

bool DriveTimers(HostLibrary& host) {
  ITimeout* timeout = host.Create<ITimeout>(ITimeout::DefaultComponentID);
  IInterval* interval = host.Create<IInterval>(IInterval::DefaultComponentID);
  IWinTimer* winTimer = host.Create<IWinTimer>(IWinTimer::DefaultComponentID);
  TimeoutSink once;
  IntervalSink repeated;
  WinTimerSink numbered;
  bool ok = timeout && interval && winTimer;
  if (ok) {
    timeout->SetTimeout(1, &once, 1, nullptr);
    interval->SetInterval(1, &repeated, 2, 0, nullptr);
    winTimer->SetWinTimer(1, 3, &numbered);
    ok = PumpUntil([&] { return once.fired > 0 && repeated.fired >= 2 && numbered.fired > 0; }, kEventWaitMs);
    // Released while still armed: the release must take the timers with it.
    winTimer->SetWinTimer(1, 4, &numbered);
  }
  if (timeout) timeout->Release(0);
  if (interval) interval->Release(0);
  if (winTimer) winTimer->Release(0);
  return ok;
}

bool DriveThreads(HostLibrary& host) {
  Worker stopped, orphan;
  stopped.object = host.Create<IThreadObject>(IThreadObject::DefaultComponentID);
  orphan.self = host.Create<IThreadObject>(IThreadObject::DefaultComponentID);
  if (stopped.object == nullptr || orphan.self == nullptr) return false;
  bool ok = stopped.object->Start(&stopped, 0) == 1 && orphan.self->Start(&orphan, 0) == 1 &&
            PumpUntil([&] { return stopped.runs > 0 && orphan.exited; }, kEventWaitMs);
  stopped.object->Release(0);  // stops the thread and waits for it
  return ok && stopped.exited;
}

bool DriveWindows(HostLibrary& host) {
  IWindowMessageDispatcher* dispatcher = host.Create<IWindowMessageDispatcher>(IWindowMessageDispatcher::DefaultComponentID);
  if (dispatcher == nullptr) return false;
  WindowHandler handler;
  HWND window = nullptr;
  bool ok = dispatcher->CreateDispatchWindow(&window, &handler) == 1 && SendMessageW(window, kProbeMessage, 0, 0) == 1;
  PostMessageW(window, kProbeMessage, 0, 0);  // still queued at the release
  dispatcher->Release(0);
  return ok && !IsWindow(window);
}

bool DriveLookup(HostLibrary& host) {
  IHostLookUp* lookup = host.Create<IHostLookUp>(IHostLookUp::DefaultComponentID);
  if (lookup == nullptr) return false;
  LookupSink sink;
  lookup->AddEventSink(&sink, 0);
  lookup->Lookup(L"127.0.0.1");
  bool ok = PumpUntil([&] { return sink.answers + sink.fails > 0; }, kEventWaitMs) && sink.answers == 1;
  lookup->Lookup(L"localhost");  // its thread may still run at the release
  lookup->RemoveEventSink(&sink);
  lookup->Release(0);
  return ok;
}

// Two connections that the listener answers, released while their threads wait for more.
bool DriveConnections(HostLibrary& host, SOCKET listener, u16 port) {
  ISocketObject* answered = host.Create<ISocketObject>(ITCPSocketObject::DefaultComponentID);
  ISocketObject* waiting = host.Create<ISocketObject>(ITCPSocketObject::DefaultComponentID);
  SocketSink a, w;
  SOCKET peers[2] = {INVALID_SOCKET, INVALID_SOCKET};
  int accepted = 0;
  bool ok = answered && waiting && answered->Create(nullptr, &a) == 1 && waiting->Create(nullptr, &w) == 1 &&
            answered->ConnectIP(htonl(INADDR_LOOPBACK), port) == 1 && waiting->ConnectIP(htonl(INADDR_LOOPBACK), port) == 1;
  ok = ok && PumpUntil(
                 [&] {
                   if (accepted < 2) {
                     SOCKET s = accept(listener, nullptr, nullptr);
                     if (s != INVALID_SOCKET) peers[accepted++] = s;
                   }
                   return accepted == 2 && a.connects == 1 && w.connects == 1;
                 },
                 kEventWaitMs);
  if (ok) {
    // Which accepted socket is whose does not matter: both get the bytes.
    send(peers[0], kPayload, sizeof kPayload - 1, 0);
    send(peers[1], kPayload, sizeof kPayload - 1, 0);
    ok = PumpUntil([&] { return a.received.size() >= 4 && w.received.size() >= 4; }, kEventWaitMs);
  }
  if (answered) answered->Release(0);
  if (waiting) waiting->Release(0);
  for (SOCKET s : peers) {
    if (s != INVALID_SOCKET) closesocket(s);
  }
  return ok && a.received == std::string(kPayload, 4) && w.received == std::string(kPayload, 4);
}

// The manager with a mounted folder: a preload on its thread, files through its buffer cache.
bool DriveFiles(HostLibrary& host, const TempDir& dir) {
  IFileSysMgr* mgr = host.Create<IFileSysMgr>(IFileSysMgr::DefaultComponentID);
  if (mgr == nullptr || mgr->Init() != 1) return false;
  bool ok = mgr->MountRoot(dir.path().c_str(), L"m") != kInvalidHandle && mgr->PreloadFile(L"m\\a.txt", 0) == 1 &&
            mgr->PreloadFile(L"m\\b.txt", 0) == 1;
  u32 file = ok ? mgr->OpenFile(L"m\\a.txt", 0) : kInvalidHandle;
  IBuffer* buffer = file != kInvalidHandle ? mgr->GetFileBuffer(file) : nullptr;
  ok = buffer != nullptr && buffer->GetLength() == 7 && memcmp(buffer->GetData(), "a bytes", 7) == 0;
  if (file != kInvalidHandle) mgr->CloseFile(file);
  return ok;  // the manager ends with the singletons, the preload of b.txt perhaps still queued
}

TEST_SCENARIO(load_drive_free_rounds) {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long nonBlocking = 1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 8) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ioctlsocket(listener, FIONBIO, &nonBlocking) != 0) {
    return Fail(0, "loopback listener");
  }
  u16 port = ntohs(address.sin_port);
  TempDir dir;
  dir.Write(L"a.txt", "a bytes");
  dir.Write(L"b.txt", "b bytes");
  for (unsigned round = 1; round <= kRounds; ++round) {
    HostLibrary host;
    if (!host.Load()) return Fail(round, "load");
    if (!DriveTimers(host)) return Fail(round, "timers");
    if (!DriveThreads(host)) return Fail(round, "worker threads");
    if (!DriveWindows(host)) return Fail(round, "dispatcher windows");
    if (!DriveLookup(host)) return Fail(round, "host lookup");
    if (!DriveConnections(host, listener, port)) return Fail(round, "connections");
    if (!DriveFiles(host, dir)) return Fail(round, "file system manager");
    if (host.LogCount() == 0) return Fail(round, "log client");
    host.ReleaseSingletons();
    // An orphaned worker ends on its own, after its exit callback.
    if (!PumpUntil([&] { return host.VorelDllCanUnloadNow() == 1; }, kEventWaitMs)) return Fail(round, "still alive");
    if (!FreeLibrary(host.base) || !FreeLibrary(host.fact)) return Fail(round, "free");
    if (GetModuleHandleW(L"DruBase.dll") != nullptr) return Fail(round, "still loaded after the host freed it");
  }
  closesocket(listener);
  WSACleanup();
  fprintf(stderr, "rounds done: %lu\n", static_cast<unsigned long>(kRounds));
  return 0;
}

TEST(LibraryUnload, RoundsOfLoadingDrivingAndFreeingInOneProcessEndCleanly) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --scenario=load_drive_free_rounds";
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // The child writes to this program's output: a crash report names the module and offset.
  ASSERT_TRUE(CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  DWORD waited = WaitForSingleObject(pi.hProcess, kChildWaitMs);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(WAIT_OBJECT_0, waited) << "the rounds did not end";
  EXPECT_EQ(0u, code) << std::hex << code;
}

}  // namespace
