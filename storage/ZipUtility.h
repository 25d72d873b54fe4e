/*
 * Declares the component that unpacks archives and answers count and name queries by path; the
 * name cache is its only state between calls, and finalizing empties it.
 */
#pragma once
#include "framework/ComponentImpl.h"
#include "storage/ZipNameCache.h"
#include "vorel/IZipUtility.h"

namespace Vorel {

class CZipUtility : public TComponentImpl<IZipUtility, CZipUtility, 67, 1, 0> {
 public:
  i32 UnzipFile(const wchar_t* zipPath, const wchar_t* folder, i32 flatten) override;
  i32 GetItemCount(const wchar_t* zipPath) override;
  i32 GetItemName(const wchar_t* zipPath, i32 index, wchar_t* buffer, u32 capacity, i32 flatten) override;
  void ComponentFinalize() override { names_.Clear(); }

 private:
  ZipNameCache names_;
};

}  // namespace Vorel
