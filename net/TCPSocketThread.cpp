#include "net/TCPSocketThread.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#include "framework/LogClient.h"
#include "framework/ProcessHelp.h"
#include "framework/SlimLock.h"

namespace Vorel {

struct CTCPSocketThread::StartRecord {
  CTCPSocketThread* thread;
  HWND window;
  u32 address;
  u32 port;
  u32 keepSocket;
  u32 generation;
};

// The batch being filled: capacity is the batch size when the block was allocated.
struct CTCPSocketThread::Pending {
  char* data = nullptr;
  u32 length = 0;
  u32 capacity = 0;
};

namespace {
// A wait on the wake event, not a select that times out, is what lets the thread see the stop
// flag: under Wine every select is three round trips to the server, and threads polling every
// half millisecond took the server's time from the downloads themselves. The bound is a safety
// net, never the way a stop is seen.
const DWORD kIdleWaitMs = 1000;
volatile DWORD g_idleWaitMs = kIdleWaitMs;
// How long the peer must be quiet before a batch it left short is handed over: not at all, a
// batch waits only for bytes already there (a small answer would otherwise wait a timer's tick).
const DWORD kQuietMs = 0;
const timeval kSendWaitPeriod = {0, 50000};
bool g_startFails;

bool BatchingOn(const SocketOptions& o) { return (o.Flags & kOptionByteValid) && o.OptionByte * 1000u > kRecvChunk; }

// Received bytes live in a heap of their own: in the process heap, under Wine, a block of a batch's
// size is looked for among all free blocks of that size or more, which takes longer the more the
// host keeps allocated (a host holding ten thousand finished downloaders made every download
// slower than the one before).
HANDLE DataHeap() {
  static HANDLE heap = HeapCreate(0, 0, 0);
  return heap != nullptr ? heap : GetProcessHeap();
}

// Large blocks outlive their use. Under Wine a recv first touches every page of its buffer, and a
// heap gives the pages of a large freed block back: each fresh batch block or piece then cost two
// faults a page, the second one flushing the address cache of every processor that runs the
// process. With a new block per answer, small files spent a third of their time there.
class BlockShelf {
 public:
  explicit BlockShelf(void (*release)(char*)) : release_(release) {}
  ~BlockShelf() {
    for (u32 i = 0; i < count_; ++i) release_(kept_[i].data);
  }
  char* Take(u32 size) {
    std::lock_guard<SlimLock> hold(lock_);
    for (u32 i = count_; i-- > 0;) {
      if (kept_[i].size != size) continue;
      char* data = kept_[i].data;
      kept_[i] = kept_[--count_];
      return data;
    }
    return nullptr;
  }
  // When full, the block kept longest goes: sizes no longer asked for do not hold the shelf.
  void Give(char* data, u32 size) {
    if (data == nullptr) return;
    char* dropped = nullptr;
    {
      std::lock_guard<SlimLock> hold(lock_);
      if (count_ == kKept) {
        dropped = kept_[0].data;
        memmove(kept_, kept_ + 1, sizeof kept_[0] * --count_);
      }
      kept_[count_++] = Block{data, size};
    }
    if (dropped != nullptr) release_(dropped);
  }

 private:
  enum : u32 { kKept = 8 };  // a connection each for a few engines at once
  struct Block {
    char* data;
    u32 size;
  };
  void (*release_)(char*);
  SlimLock lock_;
  Block kept_[kKept] = {};
  u32 count_ = 0;
};

// Smaller blocks come and go with the heap: its own free lists serve them well.
enum : u32 { kShelvedBytes = 64 * 1024 };

void ReleaseData(char* data) { HeapFree(DataHeap(), 0, data); }
void ReleasePiece(char* piece) { VirtualFree(piece, 0, MEM_RELEASE); }

BlockShelf g_dataShelf(&ReleaseData);
BlockShelf g_pieceShelf(&ReleasePiece);

char* AllocData(u32 size) {
  if (size == 0) size = 1;
  char* data = size >= kShelvedBytes ? g_dataShelf.Take(size) : nullptr;
  return data != nullptr ? data : static_cast<char*>(HeapAlloc(DataHeap(), 0, size));
}

void FreeData(char* data) {
  if (data == nullptr) return;
  SIZE_T size = HeapSize(DataHeap(), 0, data);
  if (size != static_cast<SIZE_T>(-1) && size >= kShelvedBytes) {
    g_dataShelf.Give(data, static_cast<u32>(size));
  } else {
    ReleaseData(data);
  }
}

// Not from the process heap: under Wine a block this large is looked for among the heap's free
// blocks, which takes longer the more the host keeps allocated.
char* TakePiece() {
  char* piece = g_pieceShelf.Take(kRecvPieceBytes);
  if (piece != nullptr) return piece;
  return static_cast<char*>(VirtualAlloc(nullptr, kRecvPieceBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
}

}  // namespace

void SetSocketThreadStartFailsForTest(bool fails) { g_startFails = fails; }
void SetSocketIdleWaitForTest(u32 ms) { g_idleWaitMs = ms != 0 ? ms : kIdleWaitMs; }

void FreeSocketThreadMessage(SocketThreadMessage* record) {
  if (record == nullptr) return;
  FreeData(record->data);
  delete record;
}

u32 ComputeRateDelay(u32 receivedBytes, u32 elapsedMs, u32 limitKBps) {
  if (limitKBps == 0) return 0;
  u32 due = static_cast<u32>(receivedBytes * 1000.0 / (limitKBps * 1024.0));
  return due > elapsedMs ? due - elapsedMs : 0;
}

CTCPSocketThread::CTCPSocketThread() { InitializeCriticalSection(&lock_); }

CTCPSocketThread::~CTCPSocketThread() {
  Stop();
  if (ended_ != nullptr) CloseHandle(ended_);
  if (wake_ != nullptr) CloseHandle(wake_);
  DeleteCriticalSection(&lock_);
}

void CTCPSocketThread::Init(CTCPClient* client, HWND window) {
  client_ = client;
  window_ = window;
}

i32 CTCPSocketThread::Start(u32 address, u16 port) {
  if (address == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A thread of an earlier attempt must not live on unjoined beside the new one.
  JoinThread();
  stop_ = 0;
  ++generation_;
  StartRecord* start = new (std::nothrow) StartRecord{this, window_, address, port, static_cast<u32>(keepSocket_),
                                                      generation_};
  if (start == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  // Events made now are not set; only an earlier connection's need resetting.
  bool fresh = ended_ == nullptr;
  if (ended_ == nullptr) ended_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (wake_ == nullptr) wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool started = false;
  if (g_startFails) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  } else if (ended_ != nullptr && wake_ != nullptr) {
    if (!fresh) {
      ResetEvent(ended_);
      ResetEvent(wake_);
    }
    started = TrySubmitThreadpoolCallback(&ConnAndRecvThread, start, nullptr) != 0;
  }
  if (!started) {
    DWORD error = GetLastError();
    delete start;
    SetLastError(error != 0 ? error : ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  running_ = true;
  return 1;
}

void CTCPSocketThread::Stop() {
  stop_ = 1;
  JoinThread();
}

// The thread sees the stop flag as soon as its wait, recv or slice of its sleep returns.
void CTCPSocketThread::JoinThread() {
  if (!running_) return;
  stop_ = 1;
  SetEvent(wake_);
  // A connection's callback ended with the process never sets its end event.
  if (!ProcessOps::ProcessEnding()) WaitForSingleObject(ended_, INFINITE);
  running_ = false;
}

i32 CTCPSocketThread::Send(const char* data, i32 length) {
  SOCKET s = socket_;
  if (s == INVALID_SOCKET) {
    SetLastError(kNetErrNoSocket);
    return 0;
  }
  if (stop_) {
    SetLastError(kNetErrStopping);
    return 0;
  }
  InterlockedExchange(&rateRestart_, 1);
  // The receive loop keeps the socket non-blocking: a full send buffer is waited out, not failed.
  while (length > 0) {
    int n = send(s, data, length, 0);
    if (n > 0) {
      data += n;
      length -= n;
      continue;
    }
    if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK && !stop_) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      timeval period = kSendWaitPeriod;
      select(0, nullptr, &writable, nullptr, &period);
      continue;
    }
    return 0;
  }
  return 1;
}

void CTCPSocketThread::GetOptionValue(u32* out) {
  EnterCriticalSection(&lock_);
  *out = options_.OptionValue;
  LeaveCriticalSection(&lock_);
}

void CTCPSocketThread::SetOptionValue(u32 value) {
  EnterCriticalSection(&lock_);
  if (options_.Flags & kOptionValueValid) options_.OptionValue = value;
  LeaveCriticalSection(&lock_);
}

void CTCPSocketThread::SetOptionByte(u8 value) {
  EnterCriticalSection(&lock_);
  if (options_.Flags & kOptionByteValid) options_.OptionByte = value;
  LeaveCriticalSection(&lock_);
}

void CTCPSocketThread::SetOptions(const SocketOptions& options) {
  EnterCriticalSection(&lock_);
  options_ = options;
  LeaveCriticalSection(&lock_);
}

void CALLBACK CTCPSocketThread::ConnAndRecvThread(PTP_CALLBACK_INSTANCE instance, void* arg) {
  StartRecord start = *static_cast<StartRecord*>(arg);
  delete static_cast<StartRecord*>(arg);
  // A connection can last for hours: the pool is told so and adds threads for other work.
  CallbackMayRunLong(instance);
  SetEventWhenCallbackReturns(instance, start.thread->ended_);
  start.thread->ConnectAndReceive(start);
}

void CTCPSocketThread::ConnectAndReceive(const StartRecord& start) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u16>(start.port));
  address.sin_addr.s_addr = start.address;
  if (stop_) {
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  int error = 0;
  WSANETWORKEVENTS early = {};
  bool connected = s != INVALID_SOCKET && ConnectStoppable(s, address, &error, &early);
  if (s == INVALID_SOCKET) error = WSAGetLastError();
  if (stop_) {
    if (s != INVALID_SOCKET) closesocket(s);
    return;
  }
  if (!connected) {
    in_addr a;
    a.s_addr = start.address;
    wchar_t dotted[16];
    MultiByteToWideChar(CP_ACP, 0, inet_ntoa(a), -1, dotted, 16);
    Vorel::LogError(L"CTCPSocketThread::ConnAndRecvThread, Connect %s:%d Failed, ErrorCode=%d", dotted,
                    static_cast<int>(start.port), error);
  }
  socket_ = s;
  SocketThreadMessage* record = new (std::nothrow) SocketThreadMessage{};
  if (record != nullptr) {
    record->kind = 0;
    record->connected = connected ? 1 : 0;
    Post(start.window, start.generation, record);
  }
  if (connected && record != nullptr) {
    linger on = {1, 1};
    setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&on), sizeof on);
    ReceiveLoop(s, start.window, start.generation, early);
  }
  socket_ = INVALID_SOCKET;
  // Only a socket that was connected is worth keeping.
  if (s != INVALID_SOCKET && !(start.keepSocket && connected)) closesocket(s);
}

// Waits until the socket reports one of the events of its selection or Stop wakes the thread.
// 1 with the events (none when woken or timed out), 0 when the wait itself failed.
bool CTCPSocketThread::WaitSocket(SOCKET s, DWORD ms, WSANETWORKEVENTS* events) {
  memset(events, 0, sizeof *events);
  if (stop_) return true;
  DWORD waited = WaitForSingleObject(wake_, ms);
  if (waited == WAIT_FAILED) return false;
  if (waited == WAIT_TIMEOUT) return true;
  // Also resets the event; a stop that set it is seen in the flag, set before the event.
  return WSAEnumNetworkEvents(s, wake_, events) == 0;
}

// A connect in progress watched through the wake event, so that Stop is never left waiting on the
// system's connect time-out. The socket stays bound to the event for the receive loop, which gets
// what else was reported with the connect in *early (a peer that speaks first).
bool CTCPSocketThread::ConnectStoppable(SOCKET s, const sockaddr_in& address, int* error, WSANETWORKEVENTS* early) {
  memset(early, 0, sizeof *early);
  if (WSAEventSelect(s, wake_, FD_CONNECT | FD_READ | FD_CLOSE) != 0) {
    *error = WSAGetLastError();
    return false;
  }
  bool ok = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!ok) {
    *error = WSAGetLastError();
    if (*error != WSAEWOULDBLOCK) return false;
    *error = 0;
    while (!stop_) {
      WSANETWORKEVENTS events;
      if (!WaitSocket(s, g_idleWaitMs, &events)) {
        *error = WSAGetLastError();
        return false;
      }
      if (!(events.lNetworkEvents & FD_CONNECT)) continue;
      if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
        *error = events.iErrorCode[FD_CONNECT_BIT];
        return false;
      }
      *early = events;
      early->lNetworkEvents &= ~FD_CONNECT;
      ok = true;
      break;
    }
  }
  return ok;
}

// After the socket reports data, pieces are read while recv fills them, and the loop goes back
// to waiting only when a piece comes short or the socket would block: under Wine every Winsock call
// is a round trip to the server, and a wait before every recv halved the rate. The stop flag,
// the rate limit and the batching rules act on every piece. A batch is also handed over as soon as
// the peer has nothing more for now: an answer smaller than the batch (the request asks for
// keep-alive, so no close ends it) would otherwise wait for the batch's age limit.
// Pieces are larger than the 10,240 bytes the batching threshold speaks of: at that size the
// calls themselves, not the data, bounded a download under Wine. A batch is read straight into
// its own block, so blocks still hold at most the batch size; a rate limit caps a piece at about
// a tenth of a second of its rate, so a slow limit is still kept smoothly.
void CTCPSocketThread::ReceiveLoop(SOCKET s, HWND window, u32 generation, const WSANETWORKEVENTS& early) {
  char small[kRecvChunk];
  char* piece = TakePiece();
  u32 pieceBytes = piece != nullptr ? kRecvPieceBytes : kRecvChunk;
  char* buffer = piece != nullptr ? piece : small;
  EnterCriticalSection(&lock_);
  SocketOptions options = options_;
  LeaveCriticalSection(&lock_);
  bool rateOn = (options.Flags & kOptionValueValid) && options.OptionValue > 0;
  bool batching = BatchingOn(options);
  DWORD rateStart = GetTickCount();
  DWORD batchStart = GetTickCount();
  u32 received = 0;
  Pending pending;
  bool ok = true;
  bool over = false;
  // The close is reported once: from then on the loop reads until recv says the stream is over.
  bool peerClosed = false;
  i32 closeError = 0;
  // The connect left the socket non-blocking and bound to the wake event; a recv re-arms the read
  // event while data is left.
  bool useEarly = true;
  // Hands over the batch when it is old, full, no longer wanted or (idle) the peer is quiet.
  auto flush = [&](bool idle) {
    EnterCriticalSection(&lock_);
    options = options_;
    LeaveCriticalSection(&lock_);
    bool batchingNow = BatchingOn(options);
    u32 batchSize = options.OptionByte * 1000u;
    if (batching && pending.length > 0 && pending.data != nullptr &&
        (idle || GetTickCount() - batchStart > kBatchMaxAgeMs || pending.length >= batchSize || !batchingNow)) {
      ok = PostData(window, generation, pending.data, pending.length);
      pending = Pending();
      batchStart = GetTickCount();
    }
    batching = batchingNow;
    return batchSize;
  };
  while (!over) {
    WSANETWORKEVENTS events = early;
    // With a batch left short, a quiet peer hands it over soon; else the wait is for data or a stop.
    bool waited = useEarly && (early.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0
                      ? true
                      : WaitSocket(s, pending.length > 0 ? kQuietMs : g_idleWaitMs, &events);
    useEarly = false;
    peerClosed |= (events.lNetworkEvents & FD_CLOSE) != 0;
    bool quiet = !peerClosed && waited && (events.lNetworkEvents & FD_READ) == 0;
    flush(quiet);
    if (!ok || !waited) break;
    if (quiet) {
      if (stop_) break;
      continue;
    }
    for (bool first = true;; first = false) {
      u32 batchSize = first ? options.OptionByte * 1000u : flush(false);
      if (!ok) {
        over = true;
        break;
      }
      u32 want = pieceBytes;
      if (rateOn) {
        if (InterlockedExchange(&rateRestart_, 0)) {
          received = 0;
          rateStart = GetTickCount();
        }
        u32 limit = 0;
        GetOptionValue(&limit);
        u32 delay = ComputeRateDelay(received, GetTickCount() - rateStart, limit);
        if (delay > 0) RateSleep(delay);
        want = RatePieceBytes(limit, pieceBytes);
      }
      char* into = buffer;
      if (batching) {
        ok = MakeBatchRoom(pending, batchSize, window, generation, &batchStart);
        if (!ok) {
          over = true;
          break;
        }
        into = pending.data + pending.length;
        u32 room = pending.capacity - pending.length;
        if (room < want) want = room;
      }
      int n = recv(s, into, static_cast<int>(want), 0);
      int error = WSAGetLastError();
      if (n > 0) received += static_cast<u32>(n);
      if (stop_) {
        over = true;
        break;
      }
      if (n == SOCKET_ERROR && (error == WSAEWOULDBLOCK || error == WSAETIMEDOUT)) {
        over = peerClosed;
        break;
      }
      if (n == SOCKET_ERROR) closeError = error != 0 ? error : WSAECONNRESET;
      if (n <= 0 || !IsWindow(window)) {
        over = true;
        break;
      }
      if (batching) {
        pending.length += static_cast<u32>(n);
      } else {
        char* copy = AllocData(static_cast<u32>(n));
        ok = copy != nullptr;
        if (ok) {
          memcpy(copy, buffer, n);
          ok = PostData(window, generation, copy, static_cast<u32>(n));
        }
      }
      if (!ok) {
        over = true;
        break;
      }
      if (n < static_cast<int>(want) && !peerClosed) break;
    }
  }
  g_pieceShelf.Give(piece, kRecvPieceBytes);
  // A kept socket goes on blocking and unbound to this thread's event.
  WSAEventSelect(s, nullptr, 0);
  u_long blocking = 0;
  ioctlsocket(s, FIONBIO, &blocking);
  if (pending.length > 0) {
    PostData(window, generation, pending.data, pending.length);
  } else {
    FreeData(pending.data);
  }
  // Also after a failed allocation: the owner must learn that the connection is over.
  SocketThreadMessage* closed = new (std::nothrow) SocketThreadMessage{};
  if (closed != nullptr) {
    closed->kind = 1;
    closed->closed = 1;
    closed->error = closeError;
    Post(window, generation, closed);
  }
}

// A block with room for the next piece: a full one (or one beyond a batch size made smaller) is
// handed over first, and a new block holds exactly the batch size.
bool CTCPSocketThread::MakeBatchRoom(Pending& pending, u32 size, HWND window, u32 generation, DWORD* batchStart) {
  if (pending.data != nullptr && (pending.length >= pending.capacity || pending.length >= size)) {
    bool ok = PostData(window, generation, pending.data, pending.length);
    pending = Pending();
    *batchStart = GetTickCount();
    if (!ok) return false;
  }
  if (pending.data != nullptr) return true;
  pending.data = AllocData(size);
  if (pending.data == nullptr) return false;
  pending.capacity = size;
  pending.length = 0;
  return true;
}

u32 CTCPSocketThread::RatePieceBytes(u32 limitKBps, u32 pieceBytes) {
  uint64_t tenth = static_cast<uint64_t>(limitKBps) * 1024 / 10;
  if (tenth < kRecvChunk) return kRecvChunk < pieceBytes ? kRecvChunk : pieceBytes;
  return tenth < pieceBytes ? static_cast<u32>(tenth) : pieceBytes;
}

void CTCPSocketThread::RateSleep(u32 ms) {
  DWORD start = GetTickCount();
  while (!stop_) {
    DWORD spent = GetTickCount() - start;
    if (spent >= ms) break;
    Sleep(ms - spent < 10 ? ms - spent : 10);
  }
}

bool CTCPSocketThread::PostData(HWND window, u32 generation, char* data, u32 length) {
  SocketThreadMessage* record = new (std::nothrow) SocketThreadMessage{};
  if (record == nullptr) {
    FreeData(data);
    return false;
  }
  record->kind = 1;
  record->data = data;
  record->length = length;
  Post(window, generation, record);
  return true;
}

// A full message queue is waited out rather than losing bytes of the stream.
bool CTCPSocketThread::Post(HWND window, u32 generation, SocketThreadMessage* record) {
  record->client = client_;
  record->generation = generation;
  while (IsWindow(window)) {
    if (PostMessageW(window, kSocketThreadMessageId, reinterpret_cast<WPARAM>(record), 0)) return true;
    if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA || stop_) break;
    Sleep(1);
  }
  FreeSocketThreadMessage(record);
  return false;
}

}  // namespace Vorel
