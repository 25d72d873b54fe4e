#pragma once
// Helpers for the markup engine tests: a readable dump of the element table and a check of
// its links against each other and against the text.
#include <stdio.h>

#include <string>
#include <vector>

#include "storage/XmlMarkupEngine.h"

namespace xmltest {

// One line per element in document order: depth-first "name start+length [stl/etl] flags".
// flagMask picks the entry flags shown; with withLevels the level is added to them.
inline std::string DumpTable(const Vorel::XmlMarkupEngine& e, bool withLevels = true,
                             Vorel::u32 flagMask = ~0x80000u) {
  std::string out;
  std::vector<Vorel::u32> stack;
  Vorel::u32 x = e.Entry(0).firstChild;
  int depth = 0;
  while (x) {
    const Vorel::ElementEntry& en = e.Entry(x);
    char line[160];
    snprintf(line, sizeof line, "%*s%s %d+%d [%d/%d] %x", depth * 2, "", e.ReadTagName(x).c_str(),
             en.start, en.length, en.StartTagLen(), en.EndTagLen(),
             (en.Flags() & flagMask) | (withLevels ? en.Level() : 0));
    out += line;
    out += '\n';
    if (en.firstChild) {
      stack.push_back(x);
      x = en.firstChild;
      ++depth;
      continue;
    }
    while (x && e.Entry(x).next == 0 && !stack.empty()) {
      x = stack.back();
      stack.pop_back();
      --depth;
    }
    x = e.Entry(x).next;
  }
  return out;
}

// Empty when the links are consistent: parents, back links, first-child flags, nesting of
// spans and the text under each start offset.
inline std::string CheckLinks(const Vorel::XmlMarkupEngine& e) {
  const std::string& t = e.DocText();
  std::vector<Vorel::u32> todo{0};
  size_t seen = 0;
  while (!todo.empty()) {
    Vorel::u32 p = todo.back();
    todo.pop_back();
    const Vorel::ElementEntry& pe = e.Entry(p);
    Vorel::u32 first = pe.firstChild, last = 0;
    for (Vorel::u32 x = first; x; x = e.Entry(x).next) {
      const Vorel::ElementEntry& en = e.Entry(x);
      if (++seen > e.NextFree()) return "cycle";
      if (en.parent != p) return "parent of " + std::to_string(x);
      if (en.Has(Vorel::kEntryRetired)) return "retired entry linked: " + std::to_string(x);
      if (en.Has(Vorel::kEntryFirstChild) != (x == first)) return "first-child flag " + std::to_string(x);
      if (x != first && en.prev != last) return "prev of " + std::to_string(x);
      if (en.start < 0 || en.End() > static_cast<int>(t.size()) || t[en.start] != '<')
        return "span of " + std::to_string(x);
      if (p != 0 && (en.start < pe.ContentStart() || en.End() > pe.ContentStart() + pe.ContentLength()))
        return "outside parent: " + std::to_string(x);
      if (last && e.Entry(last).End() > en.start) return "overlap at " + std::to_string(x);
      last = x;
      todo.push_back(x);
    }
    if (first && e.Entry(first).prev != last) return "back link under " + std::to_string(p);
  }
  if (e.Entry(0).length != static_cast<int>(t.size())) return "document length";
  return std::string();
}

}  // namespace xmltest
