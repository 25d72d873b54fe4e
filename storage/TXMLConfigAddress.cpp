/*
 * Turns a backslash-separated path into steps and follows them through a TinyXML tree.
 * ParseAddress converts the path to UTF-8, cuts it up and has ParseStep check each piece. Walk
 * then goes down one level per step, taking the first child that matches and, if asked, adding one
 * where none does. Nothing is kept between calls: results go into the caller's strings, vector or
 * tree.
 */
#include "storage/TXMLConfigAddress.h"

#include <windows.h>

#include <ctype.h>

#include "tinyxml.h"

namespace Vorel {
namespace xmlconfig {

namespace {

// An element name may start with a digit (keys such as "IsStartClient\4"); the parser beneath
// reads those as it reads other names. An attribute name keeps the stricter rule.
bool IsNameChar(unsigned char c, bool first, bool element) {
  if (c >= 127 || isalpha(c) || c == '_') return true;
  if (isdigit(c)) return !first || element;
  return !first && (c == '-' || c == '.' || c == ':');
}

bool IsValidNameOf(const std::string& name, bool element) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The cast keeps bytes above 127 positive. As a signed char they would miss the range test and
    // be an invalid argument for isalpha.
    if (!IsNameChar(static_cast<unsigned char>(name[i]), i == 0, element)) return false;
  }
  return true;
}

bool EqualNoCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return a[i] == '\0' && i == b.size();
}

// text must not be empty, as back() is read at once; ParseAddress skips empty pieces before the
// call.
bool ParseStep(const std::string& text, Step* step) {
  if (text.back() != ']') {
    step->name = text;
    return IsValidElementName(step->name);
  }
  size_t open = text.rfind('['), eq = text.rfind('=');
  if (open == std::string::npos || eq == std::string::npos || eq < open) return false;
  // For Item[id=7], open is 4, eq is 7 and the size is 10: the name is the first 4 characters,
  // attr takes 7 - 4 - 1 = 2 from position 5, and value takes 10 - 7 - 2 = 1 from position 8,
  // which leaves out the bracket.
  step->name = text.substr(0, open);
  step->attr = text.substr(open + 1, eq - open - 1);
  step->value = text.substr(eq + 1, text.size() - eq - 2);
  step->filtered = true;
  return IsValidElementName(step->name) && IsValidName(step->attr);
}

bool Matches(TiXmlElement* element, const Step& step) {
  if (!EqualNoCase(element->Value(), step.name)) return false;
  if (!step.filtered) return true;
  for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
    if (EqualNoCase(a->Name(), step.attr) && EqualNoCase(a->Value(), step.value)) return true;
  }
  return false;
}

}  // namespace

bool ToUtf8(const wchar_t* text, std::string* out) {
  out->clear();
  if (text == nullptr) return false;
  if (text[0] == L'\0') return true;
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  // A length of -1 makes n count the terminating null, so "Hi" gives 3; the string is sized for
  // that and pop_back takes the null off again.
  out->resize(n);
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, &(*out)[0], n, nullptr, nullptr) != n) return false;
  out->pop_back();
  return true;
}

bool ToWide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return false;
  out->resize(n);
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.c_str(), -1, &(*out)[0], n) != n) return false;
  out->pop_back();
  return true;
}

bool IsValidName(const std::string& name) { return IsValidNameOf(name, false); }

bool IsValidElementName(const std::string& name) { return IsValidNameOf(name, true); }

// Appends to steps without clearing it, and on a bad step leaves those parsed so far, so callers
// should pass an empty vector and ignore it on failure.
bool ParseAddress(const wchar_t* path, std::vector<Step>* steps) {
  std::string text;
  if (!ToUtf8(path, &text)) return false;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\\', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) {
      Step step;
      if (!ParseStep(text.substr(at, end - at), &step)) return false;
      steps->push_back(step);
    }
    at = end + 1;
  }
  return !steps->empty();
}

TiXmlElement* Walk(TiXmlNode* node, const std::vector<Step>& steps, bool create) {
  for (const Step& step : steps) {
    TiXmlElement* child = node->FirstChildElement();
    while (child != nullptr && !Matches(child, step)) child = child->NextSiblingElement();
    if (child == nullptr) {
      if (!create) return nullptr;
      child = new TiXmlElement(step.name);
      // The filter is written into the new element, so that the same path finds it next time
      // instead of adding another.
      if (step.filtered) child->SetAttribute(step.attr, step.value);
      node->LinkEndChild(child);
    }
    node = child;
  }
  return node->ToElement();
}

}  // namespace xmlconfig
}  // namespace Vorel
