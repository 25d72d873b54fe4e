#pragma once
#include <windows.h>

#include "vorel/ClientUpdateRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

enum : u32 { kUpdateClientStepId = 1001 };

// Codes of OnUpdateClientFail besides those the install types report.
enum : i32 {
  kUpdateClientErrPackageHash = 263,           // the package no longer has its hash; text: its path
  kUpdateClientErrNoInstallType = 0x2C00016B,  // text "<file name>ID:<component id>"
  kUpdateClientErrClientRunning = 0x2C000172,  // the client program runs; empty text
  kUpdateClientErrCrcMismatch = 0x2C0001E2,    // text: the first installed file that does not match
  kUpdateClientErrSelfUpdate = 0x2C0001F0,     // a newer launcher waits in the backup folder
  kUpdateClientErrCrcThread = 0x2C0001F5,      // the check could not be started
};

struct IUpdateClientStepEvent : IEvent {
  virtual void OnUpdateClientAllSuccess() = 0;                       // 1
  virtual void OnUpdateClientFail(i32 code, const wchar_t* text) = 0;  // 2
  virtual void OnUpdateClientFreshUI(stFreshUIData* data) = 0;       // 3: percent figures
  virtual void OnUpdateClientFileName(const wchar_t* name) = 0;      // 4
};

// Installs the downloaded packages of one task one after another, each through the install
// package type of its extension, and checks the installed files. Events arrive on the thread
// that created the step, which must pump messages.
struct IUpdateClientStep : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = kUpdateClientStepId };
  // What the first package's StartIntall returned; callers rely on the events.
  virtual i32 StartUpdateClient(const VECPACKAGESINFO* packages) = 0;  // 8
  virtual HANDLE GetInstallProcessHandle() = 0;                        // 9
};

}  // namespace Vorel
