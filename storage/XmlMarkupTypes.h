#pragma once
#include <string>

#include "vorel/Types.h"

namespace Vorel {

// Node kinds; the values double as the bits of kind masks.
enum XmlNodeKind : i32 {
  kXmlElement = 1,
  kXmlText = 2,
  kXmlWhitespace = 4,
  kXmlCData = 8,
  kXmlProcessing = 16,
  kXmlComment = 32,
  kXmlDocType = 64,
  kXmlLoneEndTag = 128,
  kXmlNodeError = 32768,
};

// What ScanNode returns besides the kinds above.
enum : i32 { kScanEndTag = 0, kScanError = -1, kScanEnd = -2 };

// Flags in the high half of an entry's flags-and-level word.
enum : u32 {
  kEntryRetired = 0x20000,
  kEntryFirstChild = 0x80000,
  kEntryNoEndTag = 0x100000,
  kEntryInnerFault = 0x200000,
  kEntryNotWellFormed = 0x800000,
};

enum : u32 { kDocNoCase = 8 };           // document flag: names match case-blind
enum : u32 { kScanInQuotes = 0x8000 };   // scan flag: the token was quoted
enum : u32 { kNodeEmptyTag = 0x10000 };  // node flag: the start tag ends in "/>"

// Edit flags.
enum : u32 {
  kEditCData = 1,
  kEditNoBreaks = 2,
  kEditBlankEmpty = 4,
  kEditKeepRefs = 8,
  kEditNoEndTag = 16,
  kEditQuotes = 0x100,
  kEditReplace = 0x1000,
  kEditBefore = 0x2000,
  kEditChild = 0x4000,
};

// Entry fields cannot hold more; longer tags are read as nodes in error.
enum : i32 { kMaxStartTag = 0x100000, kMaxEndTag = 1024 };

struct ElementEntry {
  i32 start;
  i32 length;
  u32 tagLengths;
  u32 flagsLevel;
  u32 parent;
  u32 firstChild;
  u32 next;
  u32 prev;  // in a first child: the last sibling

  i32 StartTagLen() const { return static_cast<i32>(tagLengths & 0x2FFFFF); }
  i32 EndTagLen() const { return static_cast<i32>(tagLengths >> 22); }
  void SetStartTagLen(i32 n) { tagLengths = (tagLengths & ~0x2FFFFFu) | (static_cast<u32>(n) & 0x2FFFFF); }
  void SetEndTagLen(i32 n) { tagLengths = (tagLengths & 0x3FFFFF) | (static_cast<u32>(n) << 22); }
  u32 Level() const { return flagsLevel & 0xFFFF; }
  // Deeper nesting than the field holds stays at its top value.
  void SetLevel(u32 level) { flagsLevel = (flagsLevel & 0xFFFF0000) | (level > 0xFFFF ? 0xFFFF : level); }
  u32 Flags() const { return flagsLevel & 0xFFFF0000; }
  bool Has(u32 flag) const { return (flagsLevel & flag) != 0; }
  void Set(u32 flag) { flagsLevel |= flag; }
  void Clear(u32 flag) { flagsLevel &= ~flag; }
  bool IsEmpty() const { return StartTagLen() == length; }
  i32 ContentStart() const { return start + StartTagLen(); }
  i32 ContentLength() const { return length - StartTagLen() - EndTagLen(); }
  i32 End() const { return start + length; }
};

struct ScanCursor {
  i32 left = 0;
  i32 right = -1;
  i32 next = 0;
  const char* text = "";
  u32 flags = 0;
  i32 blanksOffset = 0;  // set by LocateAttribute: blanks before the name it found
  i32 blanksLength = 0;
};

struct NodeInfo {
  i32 kind = 0;
  i32 start = 0;
  i32 length = 0;
  u32 flags = 0;
  i32 depth = 0;
  std::string text;  // tag or target name, or the fault message
};

}  // namespace Vorel
