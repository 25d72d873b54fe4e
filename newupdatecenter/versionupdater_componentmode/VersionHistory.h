#pragma once
#include <string>
#include <vector>

#include "framework/LogClient.h"
#include "vorel/Types.h"

namespace Vorel {

// The client's version history "config\version.cfg": INI section "version", key "count" and
// keys "version1".."version<count>" with a.b.c.d texts, oldest first (docs/version-cfg.md).
class CVersionHistory : public TLogHelp<CVersionHistory, 0> {
 public:
  enum : i32 {
    kTrimAt = 1000,   // a count reaching this keeps only the newest kKeep entries
    kKeep = 500,
    kTextChars = 260,
  };

  // "count" as stored; 0 when missing or not a number, and a negative one is taken as 0.
  static i32 Count(const wchar_t* path);
  // The text of entry index (1-based); empty when missing.
  static std::wstring Entry(const wchar_t* path, i32 index);
  // Appends a version text (the file is made when missing, a read-only flag is cleared) and
  // trims the history at kTrimAt. 0 when a write failed; the history is then as it was.
  static i32 Append(const wchar_t* path, const wchar_t* version);

 private:
  static i32 Trim(const wchar_t* path, i32 count);
};

}  // namespace Vorel
