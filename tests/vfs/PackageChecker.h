#pragma once
// Checks a package file as it lies on disk (never our memory): header, table, every chain and
// the free list. Every test that writes packages runs it.
#include <string>
#include <vector>

#include "vfs/PackageFormat.h"

struct PackageCheck {
  std::vector<std::string> errors;  // empty when the package is sound
  Vorel::u64 areaUnits = 0;         // units of the block area
  Vorel::u64 leakedUnits = 0;       // units neither in a chain nor free
  Vorel::u32 entries = 0;
  Vorel::u32 freeUnits = 0;
  Vorel::u32 fdtOffset = 0;
  bool ok() const { return errors.empty(); }
  std::string Text() const;
};

// Chains and free blocks lie in [156, FDT offset) on unit boundaries with at least one unit,
// no unit serves twice, free units = the list's sum, each chain holds its stored size; the
// units left over are counted as leaked.
PackageCheck CheckPackage(const std::wstring& path);
