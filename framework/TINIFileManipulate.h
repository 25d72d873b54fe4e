#pragma once
#include "vorel/Types.h"

namespace Vorel {

namespace FileOps {
// 1 when the value read from the INI file (relative to the host folder) is non-empty.
i32 ReadIniString(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out, i32 capacity);
}  // namespace FileOps

template <class CXxx>
class TINIFileManipulate {
 public:
  static i32 ReadString(const wchar_t* file, const wchar_t* section, const wchar_t* key, wchar_t* out,
                        i32 capacity) {
    return FileOps::ReadIniString(file, section, key, out, capacity);
  }
};

}  // namespace Vorel
