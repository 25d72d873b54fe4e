#pragma once
#include <winsock2.h>
#include <windows.h>

#include "framework/VorelPtr.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

class CTCPClient;

enum : UINT { kSocketThreadMessageId = 0x5D3 };
// kRecvChunk is the size batching must exceed; a receive reads up to kRecvPieceBytes.
enum : u32 { kRecvChunk = 10240, kRecvPieceBytes = 256 * 1024, kBatchMaxAgeMs = 1000 };

// Posted by a connection thread with message 0x5D3; the window procedure frees it.
struct SocketThreadMessage {
  CTCPClient* client;
  u32 connected;  // connect record: 1 succeeded
  u32 kind;       // 0 connect result; 1 data or end of connection
  u32 closed;     // kind 1: the connection ended
  char* data;     // malloc'd, or null
  u32 length;
  u32 generation;  // which Start posted it
  i32 error;       // kind 1, closed: 0 for the peer's close, else the receive error (a reset)
};
void FreeSocketThreadMessage(SocketThreadMessage* record);

// Test hook: makes every later Start fail as if no thread could be created.
void SetSocketThreadStartFailsForTest(bool fails);
// Internal test hook: the longest wait of an idle connection's thread (0 restores one second).
void SetSocketIdleWaitForTest(u32 ms);

// Milliseconds to wait so that the average rate since the start stays at or below limit KB/s.
u32 ComputeRateDelay(u32 receivedBytes, u32 elapsedMs, u32 limitKBps);

// One connection thread at a time: connect, then wait and recv until the end of the
// connection, posting every result to the client's window. The thread is one of the process's
// pool threads: under Wine creating a thread per connection cost more than a small download.
class CTCPSocketThread : public TVorel<CTCPSocketThread> {
 public:
  CTCPSocketThread();
  ~CTCPSocketThread() override;

  void Init(CTCPClient* client, HWND window);
  i32 Start(u32 address, u16 port);
  void Stop();
  i32 Send(const char* data, i32 length);
  void GetOptionValue(u32* out);
  void SetOptionValue(u32 value);
  void SetOptionByte(u8 value);
  void SetOptions(const SocketOptions& options);
  void SetKeepSocket() { keepSocket_ = 1; }
  SOCKET Socket() const { return socket_; }
  u32 Generation() const { return generation_; }

 private:
  struct StartRecord;
  struct Pending;
  static void CALLBACK ConnAndRecvThread(PTP_CALLBACK_INSTANCE instance, void* arg);
  void ConnectAndReceive(const StartRecord& start);
  bool WaitSocket(SOCKET s, DWORD ms, WSANETWORKEVENTS* events);
  bool ConnectStoppable(SOCKET s, const sockaddr_in& address, int* error, WSANETWORKEVENTS* early);
  void ReceiveLoop(SOCKET s, HWND window, u32 generation, const WSANETWORKEVENTS& early);
  bool MakeBatchRoom(Pending& pending, u32 size, HWND window, u32 generation, DWORD* batchStart);
  static u32 RatePieceBytes(u32 limitKBps, u32 pieceBytes);
  void RateSleep(u32 ms);
  bool Post(HWND window, u32 generation, SocketThreadMessage* record);
  bool PostData(HWND window, u32 generation, char* data, u32 length);
  void JoinThread();

  volatile SOCKET socket_ = INVALID_SOCKET;
  volatile LONG stop_ = 0;
  volatile LONG keepSocket_ = 0;
  // Set by Send: the rate limit counts from each request, so the idle time of a kept connection
  // between two answers gives the next one no credit.
  volatile LONG rateRestart_ = 0;
  // Set by the system once the connection's callback has returned: the join.
  HANDLE ended_ = nullptr;
  // The socket's events and Stop both set it.
  HANDLE wake_ = nullptr;
  bool running_ = false;
  CTCPClient* client_ = nullptr;
  HWND window_ = nullptr;
  SocketOptions options_ = {};
  CRITICAL_SECTION lock_;
  u32 generation_ = 0;
};

}  // namespace Vorel
