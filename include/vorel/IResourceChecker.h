#pragma once
#include "vorel/IResourceStorage.h"

namespace Vorel {

// Codes of OnCheckFail besides a download's own code.
enum : u32 { kCheckNextBatchNotStarted = 1, kCheckListUnreadable = 2 };

struct IResourceCheckerEvent : IEvent {
  virtual void OnCheckSuccess() = 0;            // 1: every entry of the update file worked through
  virtual void OnCheckFail(u32 errorCode) = 0;  // 2
};

// Brings every file of "config\UpdateVersionFile.xml" up to date, two entries per download.
struct IResourceChecker : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 1040 };
  // 8: 1 a download started (events follow), 0 nothing to update (no event), -1 failed.
  virtual i32 Check(IResourceStorage* storage) = 0;
  virtual void Cancel() = 0;  // 9: stops the batch under way and detaches; no event
};

}  // namespace Vorel
