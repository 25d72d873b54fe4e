#pragma once
#include <string>

#include "storage/XmlMarkupTypes.h"

namespace Vorel {

inline bool IsXmlBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads one node from the cursor's next offset; returns its kind, 0 for an end tag, -1 for a
// node in error and -2 at the end of the text.
i32 ScanNode(ScanCursor& c, NodeInfo& node);
// Reads one name token into left/right; 0 at the end of the text.
i32 ScanName(ScanCursor& c);
std::string CursorText(const ScanCursor& c);
// The token against a given name, which may go on with " ", "=", "/", "[" or "]".
bool NameMatches(const ScanCursor& c, const char* name);

}  // namespace Vorel

namespace Vorel {

// Where LocateAttribute found an attribute.
struct AttributeHit {
  i32 nameLeft = 0;
  i32 nameRight = -1;
  bool hasValue = false;
  bool quoted = false;
  i32 valueLeft = 0;   // first character of the value, inside the quotes
  i32 valueRight = -1;
  i32 valueNext = 0;   // offset after the value and its closing quote
};

// Scans an attribute list from the cursor's next offset (just after "<" or "<?") for a name,
// or, when name is null, for the attribute at index. Found: 1, the cursor on the value (or on
// the name of an attribute without value). Not found: 0, the cursor's next offset just after
// the last attribute.
i32 LocateAttribute(ScanCursor& c, const char* name, i32 index, AttributeHit* hit);

}  // namespace Vorel
