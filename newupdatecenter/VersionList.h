#pragma once
#include <string>
#include <vector>

#include "framework/LogClient.h"
#include "vorel/ClientUpdateRecords.h"

namespace Vorel {

// "version.list": the packages of one differential patch group and the installed files each
// changes (docs/version-list.md).
class CVersionList : public TLogHelp<CVersionList, 0> {
 public:
  enum : i32 { kPackageLineChars = 1040, kFileLineChars = 260, kSizeTextChars = 127 };

  // Appends the file's packages to out and adds the KB to verify of every file read to
  // totalKB (may be null). 1 on success, also when there is no file; 0 at a malformed package
  // line (the packages before it stay). An existing file is deleted afterwards.
  static i32 LoadVersionListInfo(const wchar_t* path, std::vector<DiffPatchPackage>* out, u32* totalKB);

  // Runs between '?' separators; empty runs are dropped.
  static std::vector<std::wstring> SplitFields(const wchar_t* value);
  // Spaces trimmed, then a signed decimal 32-bit number that stops at the first other
  // character and saturates; 0 for an empty or over-long text.
  static u32 ParseSize(const std::wstring& text);
};

}  // namespace Vorel
