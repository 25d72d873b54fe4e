#pragma once
#include <string>
#include <vector>

#include "vorel/Types.h"

class TiXmlNode;
class TiXmlElement;

namespace Vorel {
namespace xmlconfig {

// UTF-16 <-> UTF-8; false for text that has no form in the other (a lone surrogate, bad bytes).
bool ToUtf8(const wchar_t* text, std::string* out);
bool ToWide(const std::string& text, std::wstring* out);

// An attribute name, and an element name (which may also start with a digit), that the parser
// reads back as written.
bool IsValidName(const std::string& name);
bool IsValidElementName(const std::string& name);

// One step of an element path: a name, or name[attr=value].
struct Step {
  std::string name, attr, value;
  bool filtered = false;
};

// Backslash-separated steps, empty ones skipped; false for a bad step or no step at all.
bool ParseAddress(const wchar_t* path, std::vector<Step>* steps);

// The element the steps select below node (names and filter values in any ASCII case); with
// create, what is missing is appended on the way.
TiXmlElement* Walk(TiXmlNode* node, const std::vector<Step>& steps, bool create);

}  // namespace xmlconfig
}  // namespace Vorel
