/*
 * Declares a component that fires IZipUtilityThreadEvent to its sinks and has its own thread
 * procedure beside a handler for thread messages. The paths and the flatten choice sit in members,
 * so there is room for one request at a time.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "storage/ThreadMessage.h"
#include "vorel/IZipUtility.h"

namespace Vorel {

class CZipUtilityThread
    : public IEventProducerImpl<IZipUtilityThreadEvent,
                                TComponentImpl<IZipUtilityThread, CZipUtilityThread, 355, 1, 0>>,
      public TThreadMessage<CZipUtilityThread> {
 public:
  ~CZipUtilityThread() override;
  i32 UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) override;
  i32 GetItemCount(const wchar_t* zipPath) override;
  i32 GetItemName(const wchar_t* zipPath, i32 index, wchar_t* buffer, u32 capacity, i32 flatten) override;
  void ComponentFinalize() override;
  LRESULT OnThreadMessage(WPARAM wParam, LPARAM lParam) override;

 private:
  bool HaveInner();
  void WaitForWorker(DWORD graceMs);
  // Static because a Win32 thread start takes a plain function; the object arrives through the
  // void pointer.
  static DWORD WINAPI Worker(void* self);

  IZipUtility* inner_ = nullptr;
  u32 flatten_ = 0;
  wchar_t zipPath_[kPathChars] = {};
  wchar_t folder_[kPathChars] = {};
  HANDLE worker_ = nullptr;
  volatile LONG stop_ = 0;
};

}  // namespace Vorel
