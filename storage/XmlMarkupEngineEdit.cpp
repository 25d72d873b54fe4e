// Editing of the markup engine: every edit splices the one text and shifts the recorded
// offsets, so the table stays in step without a rebuild.
#include <string.h>

#include "storage/XmlEntities.h"
#include "storage/XmlMarkupEngine.h"
#include "storage/XmlScan.h"

namespace Vorel {
namespace {

// Text that must scan back as exactly one node of its kind, or the table would no longer
// describe the document.
bool ScansAsOne(const std::string& text, i32 kind) {
  ScanCursor c;
  c.text = text.c_str();
  NodeInfo node;
  // Comment text "a-->b" builds "<!--a-->b-->", whose scan stops after 8 of 12 characters, so the
  // length test rejects it. An element must also be an empty tag, as a start tag alone would still
  // need an end tag.
  return ScanNode(c, node) == kind && node.length == static_cast<i32>(text.size()) &&
         (kind != kXmlElement || (node.flags & kNodeEmptyTag));
}

// Returns false when the text cannot stand as one node of its kind. Text and whitespace go through
// EncodeEntities instead of the trial scan; a kind with no form of its own, such as kXmlNodeError,
// yields an empty string, so WriteData then empties the node.
bool BuildNodeText(i32 kind, const char* text, std::string* out) {
  if (text == nullptr) text = "";
  switch (kind) {
    case kXmlElement: *out = std::string("<") + text + "/>"; break;
    case kXmlText:
    case kXmlWhitespace: *out = EncodeEntities(text, 0); return true;
    case kXmlCData:
      if (strstr(text, "]]>")) return false;
      *out = std::string("<![CDATA[") + text + "]]>";
      return true;
    case kXmlProcessing: *out = std::string("<?") + text + "?>"; break;
    case kXmlComment: *out = std::string("<!--") + text + "-->"; break;
    case kXmlDocType: *out = text; break;
    case kXmlLoneEndTag: return false;
    default: out->clear(); return true;
  }
  return ScansAsOne(*out, kind);
}

// A name that reads back as written: it starts a tag name and holds no markup, quotes,
// blanks or "=".
bool IsPlainName(const char* name) {
  if (name == nullptr || name[0] == 0) return false;
  unsigned char c0 = static_cast<unsigned char>(name[0]);
  if (!((c0 >= 'A' && c0 <= 'Z') || c0 == '_' || c0 == ':' || c0 >= 0x61)) return false;
  for (const char* p = name; *p; ++p)
    if (strchr("<>/\"'=&!? \t\r\n", *p)) return false;
  return true;
}

std::string CodeValue(const char* value, u32 flags) {
  return (flags & kEditCData) ? WrapCData(value) : EncodeEntities(value, flags);
}

}  // namespace

// Replaces count bytes at offset and leaves the table alone; shifting it is up to the callers.
// Growing by half plus 128 spares a run of small inserts repeated reallocation.
void XmlMarkupEngine::SpliceText(i32 offset, i32 count, const std::string& text) {
  size_t length = doc_.size() + text.size() - count;
  if (length > doc_.capacity()) doc_.reserve(length + length / 2 + 128);
  doc_.replace(offset, count, text);
}

// Walks the entries behind e in document order. Those passed get a new start, while ancestors of
// e, tracked in top, began before the edit and get a new length. e itself is not adjusted. In
// "<a><b/><c/></a>", adding 2 characters to b moves c from 7 to 9 and makes a 17 long instead of
// 15.
void XmlMarkupEngine::ShiftFollowing(u32 e, i32 shift, bool afterE) {
  u32 top = At(e).parent;
  u32 pos = e;
  // With afterE set, the children of e lie before the edit and stay put. This counts for the first
  // step only.
  bool skipChildren = afterE;
  while (At(pos).StartTagLen() != 0) {
    bool onTop = pos == top;
    if (onTop) top = At(pos).parent;
    if (!onTop && !skipChildren && At(pos).firstChild) {
      pos = At(pos).firstChild;
    } else if (At(pos).next) {
      pos = At(pos).next;
    } else {
      for (;;) {
        // An entry climbed through was already moved on the way down, so only its next sibling
        // matters here.
        pos = At(pos).parent;
        if (pos == top) break;
        if (At(pos).next) {
          pos = At(pos).next;
          break;
        }
      }
    }
    skipChildren = false;
    if (pos == top)
      At(pos).length += shift;
    else
      At(pos).start += shift;
  }
}

// Adjusts the table for an edit in the text right after element x, or before the first child when
// x is 0. Without children the parent itself grows, and the walk goes on from there.
void XmlMarkupEngine::ShiftAroundNode(u32 parent, u32 x, i32 shift) {
  if (x) {
    ShiftFollowing(x, shift, true);
    return;
  }
  u32 first = At(parent).firstChild;
  if (first) {
    At(first).start += shift;
    ShiftFollowing(first, shift, false);
  } else {
    At(parent).length += shift;
    ShiftFollowing(parent, shift, true);
  }
}

// Writes the node and returns how many characters it replaced. On return node.text is all that was
// written, including breaks and pieces of the parent's tags, node.start is where the node proper
// begins, and ref is the sibling a new entry follows, or 0. Callers shift by node.text.size() less
// the result, and the parent's length is left to them.
i32 XmlMarkupEngine::PlaceNewText(u32 parent, u32& ref, NodeInfo& node) {
  const ElementEntry p = At(parent);
  bool parentEmpty = parent && p.StartTagLen() == p.length;
  bool noContent = parent && p.ContentLength() == 0;
  u32 flags = node.flags;
  i32 offset;
  if (node.length) {
    offset = (flags & kEditBefore) ? node.start : node.start + node.length;
  } else if (ref) {
    offset = (flags & kEditBefore) ? At(ref).start : At(ref).End();
  } else if (parentEmpty) {
    // "<a/>" loses its slash when opened, so its content starts one character before the old tag's
    // end; "<a>" without an end tag keeps its start tag whole.
    offset = p.Has(kEntryNoEndTag) ? p.ContentStart() : p.ContentStart() - 1;
  } else {
    offset = (flags & (kEditBefore | kEditReplace)) ? p.ContentStart() : p.End() - p.EndTagLen();
  }
  if (!(flags & (kEditNoBreaks | kEditReplace)) && !parentEmpty) {
    // Skips blanks up to the next tag or the end, so the node uses the indentation already there.
    // Blanks leading into text belong to that text and are not skipped.
    i32 i = offset;
    while (IsXmlBlank(doc_.c_str()[i])) ++i;
    if (doc_.c_str()[i] == '<' || doc_.c_str()[i] == 0) offset = i;
  }
  if (node.length == 0) {
    // Turns ref into the element ahead of the new node. Appending takes the last child, kept in
    // the first child's prev; for the same reason, inserting before a first child must give 0 and
    // not its prev.
    if (ref == 0 && !(flags & kEditBefore) && p.firstChild)
      ref = At(p.firstChild).prev;
    else if (ref && (flags & kEditBefore))
      ref = ref == p.firstChild ? 0 : At(ref).prev;
  }
  node.start = offset;
  node.length = static_cast<i32>(node.text.size());
  if (!(flags & kEditNoBreaks)) {
    if (parentEmpty || noContent) node.start += 2;
    node.text += "\r\n";
  }
  i32 count = 0;
  std::string written;
  // Opens an empty parent, reusing its ">" to close the new end tag. For "<a/>" at 0 and "x"
  // without breaks, the slash at 2 gives way to ">x</a", making "<a>x</a>" with the node at 3. The
  // name is read before the splice changes the tag.
  if (parentEmpty) {
    std::string name = ReadTagName(parent);
    written = ((flags & kEditNoBreaks) ? ">" : ">\r\n") + node.text + "</" + name;
    ElementEntry& pe = At(parent);
    if (pe.Has(kEntryNoEndTag)) {
      offset = pe.End() - 1;
      pe.Clear(kEntryNoEndTag);
    } else {
      offset = pe.End() - 2;
      count = 1;
      pe.SetStartTagLen(pe.StartTagLen() - 1);
    }
    pe.SetEndTagLen(static_cast<i32>(name.size()) + 3);
  } else if (flags & kEditReplace) {
    written = node.text;
    offset = p.ContentStart();
    count = p.ContentLength();
  } else if (noContent) {
    written = ((flags & kEditNoBreaks) ? "" : "\r\n") + node.text;
    offset = p.ContentStart();
  } else {
    written = node.text;
  }
  node.text = written;
  SpliceText(offset, count, written);
  return count;
}

// Links x behind ref, or as first child when ref is 0. A first child's prev must name the last
// sibling, so that pointer is updated at whichever end x joins; an only child points at itself.
// Under parent 0, x keeps the level it has.
void XmlMarkupEngine::AttachEntry(u32 parent, u32 ref, u32 x) {
  ElementEntry& e = At(x);
  e.parent = parent;
  if (ref) {
    e.Clear(kEntryFirstChild);
    u32 after = At(ref).next;
    e.next = after;
    if (after)
      At(after).prev = x;
    else
      At(At(parent).firstChild).prev = x;
    At(ref).next = x;
    e.prev = ref;
  } else {
    e.Set(kEntryFirstChild);
    u32 old = At(parent).firstChild;
    if (old) {
      e.next = old;
      e.prev = At(old).prev;
      At(old).prev = x;
      At(old).Clear(kEntryFirstChild);
    } else {
      e.next = 0;
      e.prev = x;
    }
    At(parent).firstChild = x;
  }
  if (parent) At(x).SetLevel(At(parent).Level() + 1);
}

// The next field becomes the link of the retired list, so the old sibling is read first and handed
// back.
u32 XmlMarkupEngine::RetireEntry(u32 x) {
  ElementEntry& e = At(x);
  u32 next = e.next;
  e.next = retired_;
  e.flagsLevel = kEntryRetired;
  retired_ = x;
  return next;
}

// Retires children before their parent, without recursion, so deep nesting uses no stack. Returns
// the sibling after x, read before retiring overwrites it.
u32 XmlMarkupEngine::RetireSubtree(u32 x) {
  u32 after = At(x).next;
  u32 pos = x;
  while (At(pos).firstChild) pos = At(pos).firstChild;
  while (pos != x) {
    u32 parent = At(pos).parent;
    u32 next = RetireEntry(pos);
    if (next) {
      pos = next;
      while (At(pos).firstChild) pos = At(pos).firstChild;
    } else {
      pos = parent;
    }
  }
  RetireEntry(x);
  return after;
}

// Takes x and its subtree out of the table but not out of the text. Returns the sibling before x,
// or 0 when x was first.
u32 XmlMarkupEngine::DetachEntry(u32 x) {
  ElementEntry e = At(x);
  u32 first = At(e.parent).firstChild;
  u32 prev = 0;
  if (x != first) {
    prev = e.prev;
    At(prev).next = e.next;
    if (e.next)
      At(e.next).prev = prev;
    else
      At(first).prev = prev;
  } else if (e.next) {
    At(e.parent).firstChild = e.next;
    At(e.next).prev = e.prev;
    At(e.next).Set(kEntryFirstChild);
  } else {
    At(e.parent).firstChild = 0;
  }
  RetireSubtree(x);
  return prev;
}

void XmlMarkupEngine::PruneMarks() {
  marks_.Prune([this](u32 pos) { return At(pos).Has(kEntryRetired); });
}

u32 XmlMarkupEngine::TakePlaceholder(u32 level) {
  u32 v = TakeEntry();
  if (v) At(v).SetLevel(level);
  return v;
}

// Returns 0 with the text unchanged if there is no current element for a child, a value has no end
// tag to close it, or the name would not read back. The entry is taken before the splice for the
// same reason.
i32 XmlMarkupEngine::PlaceElement(const char* name, const char* value, u32 flags) {
  bool child = (flags & kEditChild) != 0;
  if (child && current_ == 0) return 0;
  bool hasValue = value && value[0];
  if ((flags & kEditNoEndTag) && hasValue) return 0;
  if (!IsPlainName(name)) return 0;
  size_t n = strlen(name);
  // The end tag takes n + 3 characters and must stay below 1024 to fit its 10-bit field, so 1020
  // is the longest name.
  if (n + 3 >= static_cast<size_t>(kMaxEndTag)) return 0;
  NodeInfo node;
  u32 parent = child ? current_ : parent_;
  u32 ref = child ? child_ : current_;
  if (!child && nodeKind_ != 0 && nodeKind_ != kXmlElement) {
    node.start = nodeOffset_;
    node.length = nodeLength_;
  }
  i32 startTag, endTag = 0, length;
  if (!hasValue) {
    if (flags & kEditNoEndTag)
      node.text = std::string("<") + name + ">";
    else
      node.text = std::string("<") + name + ((flags & kEditBlankEmpty) ? " />" : "/>");
    startTag = length = static_cast<i32>(node.text.size());
  } else {
    std::string coded = CodeValue(value, flags);
    node.text = std::string("<") + name + ">" + coded + "</" + name + ">";
    startTag = static_cast<i32>(n) + 2;
    endTag = static_cast<i32>(n) + 3;
    length = static_cast<i32>(node.text.size());
  }
  u32 x = TakeEntry();
  if (x == 0) return 0;
  node.flags = flags;
  i32 replaced = PlaceNewText(parent, ref, node);
  ElementEntry& e = At(x);
  e.start = node.start;
  e.length = length;
  e.SetStartTagLen(startTag);
  e.SetEndTagLen(endTag);
  e.firstChild = 0;
  e.flagsLevel = (flags & kEditNoEndTag) ? kEntryNoEndTag : 0;
  AttachEntry(parent, ref, x);
  ShiftFollowing(x, static_cast<i32>(node.text.size()) - replaced, false);
  if (child)
    SetCursor(parent_, current_, x);
  else
    SetCursor(parent, x, 0);
  return 1;
}

// Rewrites the value of an attribute that is there, or adds a new one after the last. In '<a
// b="1"/>', setting b to 22 replaces the 3 characters from offset 5 with 4, a change of 1.
i32 XmlMarkupEngine::WriteAttribute(u32 pos, const char* name, const char* value) {
  i32 from = AttributeListStart(pos);
  if (from < 0 || !IsPlainName(name)) return 0;
  std::string quoted = "\"" + EncodeEntities(value ? value : "", kEncodeQuotes) + "\"";
  ScanCursor c = CursorAt(from);
  AttributeHit hit;
  i32 offset, count = 0;
  std::string text;
  if (LocateAttribute(c, name, 0, &hit)) {
    if (hit.hasValue) {
      offset = hit.quoted ? hit.valueLeft - 1 : hit.valueLeft;
      count = (hit.quoted ? hit.valueNext : hit.valueRight + 1) - offset;
      text = quoted;
    } else {
      // A name standing alone gets its value after it.
      offset = hit.nameRight + 1;
      text = "=" + quoted;
    }
  } else {
    offset = c.next;
    text = std::string(" ") + name + "=" + quoted;
  }
  i32 change = static_cast<i32>(text.size()) - count;
  bool processing = !(pos != 0 && nodeKind_ == kXmlElement);
  // Tested before the splice, because a longer start tag would be read back as a node in error.
  if (!processing && At(pos).StartTagLen() + change >= kMaxStartTag) return 0;
  SpliceText(offset, count, text);
  if (processing) {
    nodeLength_ += change;
    ShiftAroundNode(parent_, current_, change);
  } else {
    ElementEntry& e = At(pos);
    e.SetStartTagLen(e.StartTagLen() + change);
    e.length += change;
    ShiftFollowing(pos, change, false);
  }
  return 1;
}

// Parses the text under a placeholder, v, then moves the elements into the real tree. Well-formed
// text is cut to the span from its first to its last element; other text goes in whole, without
// added breaks, and gives 0. Several top-level elements also give 0, though they are inserted.
i32 XmlMarkupEngine::InsertMarkup(const char* text, u32 flags) {
  bool child = (flags & kEditChild) != 0;
  if (child && current_ == 0) return 0;
  std::string given = text ? text : "";
  NodeInfo node;
  u32 parent = child ? current_ : parent_;
  u32 ref = child ? child_ : current_;
  if (!child && nodeKind_ != 0 && nodeKind_ != kXmlElement) {
    node.start = nodeOffset_;
    node.length = nodeLength_;
  }
  u32 v = TakePlaceholder(At(parent).Level() + 1);
  if (v == 0) return 0;
  ScanCursor c;
  c.text = given.c_str();
  c.flags = docFlags_;
  u32 first = BuildElementTree(v, c);
  bool wellFormed = first && !At(v).Has(kEntryNotWellFormed);
  if (At(v).Has(kEntryInnerFault)) At(parent).Set(kEntryInnerFault);
  i32 result = wellFormed ? 1 : 0;
  i32 writtenFrom = 0;
  if (wellFormed) {
    u32 last = At(first).prev;
    writtenFrom = At(first).start;
    node.text = given.substr(writtenFrom, At(last).End() - writtenFrom);
    if (At(first).next) result = 0;
  } else {
    node.text = given;
    flags |= kEditNoBreaks;
  }
  node.flags = flags;
  i32 replaced = PlaceNewText(parent, ref, node);
  i32 amount = static_cast<i32>(node.text.size()) - replaced;
  std::vector<u32> built;
  for (u32 x = At(v).firstChild; x; x = At(x).next) built.push_back(x);
  if (!built.empty()) {
    i32 move = node.start - writtenFrom;
    // Turns offsets in the given text into document offsets. This must happen while the elements
    // still hang under v, or the walk would move their new siblings too.
    At(built[0]).start += move;
    ShiftFollowing(built[0], move, false);
    u32 after = ref;
    for (u32 x : built) {
      AttachEntry(parent, after, x);
      after = x;
    }
    At(v).firstChild = 0;
    ShiftFollowing(built.back(), amount, true);
  } else {
    ShiftAroundNode(parent, ref, amount);
  }
  RetireEntry(v);
  u32 target = built.empty() ? ref : built[0];
  if (child)
    SetCursor(parent_, current_, target);
  else
    SetCursor(parent, target, 0);
  return result;
}

i32 XmlMarkupEngine::PlaceNode(i32 kind, const char* text, u32 flags) {
  // The mask 0x70 covers processing instructions, comments and doctypes. Breaks added around text
  // or CDATA would become content.
  if (!(kind & 0x70)) flags |= kEditNoBreaks;
  std::string nodeText;
  if (!BuildNodeText(kind, text, &nodeText)) return 0;
  u32 parent = parent_;
  u32 ref = current_;
  NodeInfo node;
  node.kind = kind;
  if (nodeKind_ != 0 && nodeKind_ != kXmlElement) {
    node.start = nodeOffset_;
    node.length = nodeLength_;
  }
  node.text = nodeText;
  node.flags = flags;
  u32 x = 0;
  if (kind == kXmlElement && (x = TakeEntry()) == 0) return 0;
  i32 replaced = PlaceNewText(parent, ref, node);
  i32 length = static_cast<i32>(nodeText.size());
  if (kind == kXmlElement) {
    ElementEntry& e = At(x);
    e.start = node.start;
    e.length = length;
    e.SetStartTagLen(length);
    AttachEntry(parent, ref, x);
  } else {
    // Only elements have entries. Any other node is located by the element ahead of it plus the
    // kind, offset and length recorded below.
    x = ref;
  }
  ShiftAroundNode(parent, x, static_cast<i32>(node.text.size()) - replaced);
  SetCursor(parent, x, 0);
  if (kind != kXmlElement) {
    nodeKind_ = kind;
    nodeOffset_ = node.start;
    nodeLength_ = length;
  }
  return 1;
}

// With the cursor on a node other than an element, rewrites just that node. Otherwise replaces the
// whole content of pos, which is refused when it has child elements, as their entries would
// describe text that is gone.
i32 XmlMarkupEngine::WriteData(u32 pos, const char* text, u32 flags) {
  if (pos == current_ && nodeKind_ != 0 && nodeKind_ != kXmlElement) {
    std::string nodeText;
    if (!BuildNodeText(nodeKind_, text, &nodeText)) return 0;
    SpliceText(nodeOffset_, nodeLength_, nodeText);
    i32 change = static_cast<i32>(nodeText.size()) - nodeLength_;
    ShiftAroundNode(parent_, pos, change);
    nodeLength_ = static_cast<i32>(nodeText.size());
    return 1;
  }
  if (pos == 0 || At(pos).firstChild) return 0;
  NodeInfo node;
  node.text = CodeValue(text ? text : "", flags);
  node.flags = kEditReplace | kEditNoBreaks;
  u32 ref = 0;
  i32 replaced = PlaceNewText(pos, ref, node);
  i32 change = static_cast<i32>(node.text.size()) - replaced;
  ShiftFollowing(pos, change, false);
  // ShiftFollowing leaves pos itself alone. Giving "<a/>" the text "x" writes 5 characters over 1,
  // so its length goes from 4 to 8.
  At(pos).length += change;
  At(pos).Clear(kEntryInnerFault);
  return 1;
}

i32 XmlMarkupEngine::ReplaceInnerMarkup(const char* text) {
  if (current_ == 0 || nodeKind_ != kXmlElement) return 0;
  u32 e = current_;
  if (At(e).firstChild) {
    for (u32 x = At(e).firstChild; x;) x = RetireSubtree(x);
    At(e).firstChild = 0;
    PruneMarks();
  }
  u32 v = TakePlaceholder(At(e).Level() + 1);
  if (v == 0) return 0;
  std::string given = text ? text : "";
  ScanCursor c;
  c.text = given.c_str();
  c.flags = docFlags_;
  u32 first = BuildElementTree(v, c);
  i32 result = At(v).Has(kEntryNotWellFormed) ? 0 : 1;
  if (At(v).Has(kEntryInnerFault))
    At(e).Set(kEntryInnerFault);
  else
    At(e).Clear(kEntryInnerFault);
  NodeInfo node;
  node.text = given;
  node.flags = kEditReplace | kEditNoBreaks;
  u32 ref = 0;
  i32 replaced = PlaceNewText(e, ref, node);
  if (first) {
    // The elements were parsed from offset 0, so adding node.start is enough. The walk climbs
    // through parent, so they change parent only afterwards.
    At(first).start += node.start;
    ShiftFollowing(first, node.start, false);
    for (u32 x = first; x; x = At(x).next) At(x).parent = e;
    At(e).firstChild = first;
    At(v).firstChild = 0;
  }
  RetireEntry(v);
  i32 change = static_cast<i32>(node.text.size()) - replaced;
  ShiftFollowing(e, change, true);
  At(e).length += change;
  SetCursor(parent_, e, 0);
  return result;
}

// Removes the element, along with the blanks after it when a tag or the end follows, so no empty
// line stays behind. Returns the sibling before it, or 0.
u32 XmlMarkupEngine::CutElement(u32 pos) {
  const ElementEntry e = At(pos);
  i32 end = e.End();
  i32 i = end;
  while (IsXmlBlank(doc_.c_str()[i])) ++i;
  if (doc_.c_str()[i] == '<' || doc_.c_str()[i] == 0) end = i;
  i32 span = end - e.start;
  SpliceText(e.start, span, std::string());
  // Must come before DetachEntry, since the walk starts from the links of pos.
  ShiftFollowing(pos, -span, true);
  u32 prev = DetachEntry(pos);
  PruneMarks();
  return prev;
}

i32 XmlMarkupEngine::RemoveCurrentElement() {
  if (current_ == 0 || nodeKind_ != kXmlElement) return 0;
  u32 prev = CutElement(current_);
  SetCursor(parent_, prev, 0);
  return 1;
}

i32 XmlMarkupEngine::RemoveChildElement() {
  if (child_ == 0) return 0;
  u32 prev = CutElement(child_);
  SetCursor(parent_, current_, prev);
  return 1;
}

// Clears the flag only if the direct content scans to its exact end without an error or a lone end
// tag. Child elements are stepped over by their entries; if the scan finds one the table lacks,
// the flag stays.
void XmlMarkupEngine::ClearFaultIfClean(u32 parent) {
  const ElementEntry p = At(parent);
  i32 end = p.ContentStart() + p.ContentLength();
  ScanCursor c = CursorAt(p.ContentStart());
  NodeInfo node;
  u32 child = 0;
  while (c.next < end) {
    i32 kind = ScanNode(c, node);
    if (kind == kScanEnd || kind == kScanError || kind == kScanEndTag) return;
    if (kind == kXmlElement) {
      child = child ? At(child).next : p.firstChild;
      if (child == 0) return;
      c.next = At(child).End();
    }
  }
  if (c.next == end) At(parent).Clear(kEntryInnerFault);
}

// Removes the element or other node under the cursor and puts the cursor on the node before it.
// Unlike CutElement, it leaves the blanks that follow.
i32 XmlMarkupEngine::CutNode() {
  if (current_ == 0 && (nodeKind_ == 0 || nodeKind_ == kXmlElement)) return 0;
  u32 parent = parent_;
  i32 kind = nodeKind_;
  i32 spanStart, spanLength;
  u32 prev;
  if (kind == kXmlElement) {
    spanStart = At(current_).start;
    spanLength = At(current_).length;
    prev = DetachEntry(current_);
    PruneMarks();
  } else {
    spanStart = nodeOffset_;
    spanLength = nodeLength_;
    prev = current_;
  }
  i32 from = prev ? At(prev).End() : (parent ? At(parent).ContentStart() : 0);
  i32 keptKind = prev ? kXmlElement : 0, keptStart = 0, keptLength = 0;
  ScanCursor c = CursorAt(from);
  NodeInfo node;
  // Nodes without entries can only be found by scanning, so the search for the one before the cut
  // starts at the previous element's end or at the start of the content.
  while (c.next < spanStart) {
    i32 k = ScanNode(c, node);
    if (k == kScanEnd) break;
    // An end tag scans as 0, which in nodeKind_ would mean no node, so it is given a kind of its
    // own.
    keptKind = k == kScanEndTag ? kXmlLoneEndTag : (k == kScanError ? kXmlNodeError : k);
    keptStart = node.start;
    keptLength = node.length;
  }
  SpliceText(spanStart, spanLength, std::string());
  ShiftAroundNode(parent, prev, -spanLength);
  // Must follow the splice and the shift, as it reads the new text through the new offsets.
  if (kind == kXmlLoneEndTag) ClearFaultIfClean(parent);
  SetCursor(parent, prev, 0);
  if (keptKind != kXmlElement && keptKind != 0) {
    nodeKind_ = keptKind;
    nodeOffset_ = keptStart;
    nodeLength_ = keptLength;
  }
  return 1;
}

// Copies the document node by node, adjusting tabs in blanks that already exist; it adds no line
// breaks. Offsets change throughout, so the table is rebuilt instead of shifted.
void XmlMarkupEngine::IndentDocument() {
  ClearCursor();
  result_.clear();
  std::string out;
  out.reserve(doc_.size() + doc_.size() / 8 + 16);
  std::vector<std::string> open;
  ScanCursor c = CursorAt(0);
  NodeInfo node;
  for (;;) {
    i32 kind = ScanNode(c, node);
    if (kind == kScanEnd) break;
    out.append(doc_, node.start, node.length);
    if (kind == kXmlElement) {
      if (!(node.flags & kNodeEmptyTag)) open.push_back(node.text);
    } else if (kind == kScanEndTag) {
      std::string name = CursorText(c);
      // Closes the nearest open element of that name and drops unclosed ones inside it. An end tag
      // that matches nothing leaves the stack alone.
      for (size_t i = open.size(); i-- > 0;) {
        if (open[i] == name) {
          open.resize(i);
          break;
        }
      }
    } else if (kind == kXmlWhitespace) {
      const char* after = doc_.c_str() + c.next;
      if (after[0] != '<' || after[1] == '!') continue;
      size_t wanted = open.size();
      if (after[1] == '/') {
        ScanCursor e = CursorAt(c.next);
        NodeInfo end;
        ScanNode(e, end);
        std::string name = CursorText(e);
        for (size_t i = 0; i < open.size(); ++i) {
          if (open[i] == name) {
            wanted = i;
            break;
          }
        }
      }
      // Counts the tabs since the last line break or ">". Before a start tag with one element
      // open, three tabs lose two, and none gain one.
      size_t present = 0;
      for (size_t i = out.size(); i-- > 0 && out[i] != '>' && out[i] != '\r' && out[i] != '\n';)
        if (out[i] == '\t') ++present;
      if (wanted >= 1 && wanted > present)
        out.append(wanted - present, '\t');
      else if (present > wanted)
        out.resize(out.size() - (present - wanted));
    }
  }
  doc_.swap(out);
  RebuildTable();
}

}  // namespace Vorel
