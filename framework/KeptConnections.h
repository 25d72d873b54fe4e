#pragma once
#include <windows.h>

#include "vorel/IConnector.h"

namespace Vorel {

// Open HTTP connections kept between downloads on the thread that made them. A connector fires on
// its own thread only, so a connection is kept and taken again on one thread; only threads that
// run download after download (a task manager's workers) keep any. Under Wine a new connection per
// small file cost more than the file: a socket, a connect, a connection thread and its stop.
namespace KeptConnections {

enum : u32 {
  // A server that closes idle connections sooner is met by the owner, which connects anew.
  kIdleMs = 30000,
  kPerThread = 4,
};

// From now on connections handed over on the calling thread are kept for its next downloads.
void KeepOnThisThread();

// Hands over the caller's reference to a connected connector whose last answer ended exactly at
// its end, to server (the address or name it was connected to) and port. True when it is kept;
// false (also on a thread that keeps none) when the caller still owns it and must close it.
bool Park(IConnector* connector, const wchar_t* server, u16 port);

// A connection to server and port kept by this thread, still open as far as this thread has
// heard, now the caller's with no sink; null when there is none.
IConnector* Take(const wchar_t* server, u16 port);

// Closes and releases every connection kept by the calling thread, which keeps none from now on.
void CloseOnThisThread();

}  // namespace KeptConnections
}  // namespace Vorel
