#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// Verdicts of the outside verifier, one per file.
enum : u32 { ESS_VALID = 0, ESS_INVALID = 1, ESS_UNKNOWN = 2 };

struct SecurityVerifyFileList {
  enum : u32 { kMaxFiles = 16, kPathChars = 260 };
  u32 dwCount;
  struct Entry {
    wchar_t szPath[kPathChars];
    u32 dwState;
  } astFiles[kMaxFiles];
};

struct ISecurityVerifierEvent : IEvent {
  virtual void OnUpdateVerifyInfo(u32 code) = 0;                          // 1
  virtual void OnVeriyFile(const SecurityVerifyFileList* files) = 0;     // 2
};

// The outside security verifier (component 1185): an event producer the download step keeps.
struct ISecurityVerifier : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 1185 };
};

}  // namespace Vorel
