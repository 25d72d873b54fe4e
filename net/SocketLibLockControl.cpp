/*
 * Keeps Winsock started while at least one CSocketLibLockControl exists: the first one starts it,
 * the last one cleans it up. Both count changes run under one lock, so threads creating and
 * destroying such objects cannot interleave.
 */
#include "net/SocketLibLockControl.h"

#include <winsock2.h>
#include <windows.h>

namespace Vorel {
namespace {
// Zero before any dynamic initialisation runs, whatever the order of the modules.
u32 g_holders;
u32 g_users;
CRITICAL_SECTION SocketLibLock;
}  // namespace

SocketLibLockHolder::SocketLibLockHolder() {
  if (g_holders++ == 0) InitializeCriticalSection(&SocketLibLock);
}

SocketLibLockHolder::~SocketLibLockHolder() {
  if (--g_holders == 0) DeleteCriticalSection(&SocketLibLock);
}

CSocketLibLockControl::CSocketLibLockControl() {
  EnterCriticalSection(&SocketLibLock);
  if (++g_users == 1) {
    WSADATA data;
    // Version 2.2 is asked for first, 1.1 only when that fails.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) WSAStartup(MAKEWORD(1, 1), &data);
  }
  LeaveCriticalSection(&SocketLibLock);
}

CSocketLibLockControl::~CSocketLibLockControl() {
  EnterCriticalSection(&SocketLibLock);
  if (--g_users == 0) WSACleanup();
  LeaveCriticalSection(&SocketLibLock);
}

}  // namespace Vorel
