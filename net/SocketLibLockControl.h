#pragma once
#include "vorel/Types.h"

namespace Vorel {

// Holds one reference on Winsock for the lifetime of the object that derives from it.
class CSocketLibLockControl {
 public:
  CSocketLibLockControl();
  virtual ~CSocketLibLockControl();
  CSocketLibLockControl(const CSocketLibLockControl&) = delete;
  CSocketLibLockControl& operator=(const CSocketLibLockControl&) = delete;
};

// Every module that includes this header holds one of these: the first one constructed creates
// the lock behind the Winsock user count, the last one destroyed deletes it.
struct SocketLibLockHolder {
  SocketLibLockHolder();
  ~SocketLibLockHolder();
};
static SocketLibLockHolder s_socketLibLockHolder;

}  // namespace Vorel
