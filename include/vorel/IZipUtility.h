#pragma once
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"

namespace Vorel {

// Unpacks zip archives into folders on the caller's thread (component 67).
struct IZipUtility : IComponent {
  enum : u32 { DefaultComponentID = 67 };
  // 1 when every item of a non-empty archive was unpacked.
  virtual i32 UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) = 0;  // 8
  virtual i32 GetItemCount(const wchar_t* zipPath) = 0;                                 // 9
  virtual i32 GetItemName(const wchar_t* zipPath, i32 index, wchar_t* buffer, u32 capacity,
                          i32 flatten) = 0;  // 10
};

struct IZipUtilityThreadEvent : IEvent {
  virtual void OnDecompressSuccess(const wchar_t* zipPath) = 0;  // 1
  virtual void OnDecompressFail(const wchar_t* zipPath) = 0;     // 2
};

// The same unpacking on a worker thread; the outcome arrives as an event on the creating thread
// (component 355).
struct IZipUtilityThread : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = 355 };
  virtual i32 UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) = 0;  // 8
  virtual i32 GetItemCount(const wchar_t* zipPath) = 0;                                 // 9
  virtual i32 GetItemName(const wchar_t* zipPath, i32 index, wchar_t* buffer, u32 capacity,
                          i32 flatten) = 0;  // 10
};

}  // namespace Vorel
