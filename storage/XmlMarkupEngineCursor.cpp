// Cursor moves and reads of the markup engine; nothing here changes the text.
#include <algorithm>

#include "storage/XmlEntities.h"
#include "storage/XmlMarkupEngine.h"
#include "storage/XmlScan.h"

namespace Vorel {

// The table holds offsets but no names, so the name is scanned from the text just behind "<".
bool XmlMarkupEngine::TagNameMatches(u32 pos, const char* name) const {
  ScanCursor c = CursorAt(table_[pos].start + 1);
  ScanName(c);
  return NameMatches(c, name);
}

// Starts behind the given sibling, or at the parent's first child when after is 0, so repeated
// calls move forward through the matches. A null name accepts any element; 0 means the level is
// exhausted.
u32 XmlMarkupEngine::FindSibling(u32 parent, u32 after, const char* name) const {
  u32 x = after ? table_[after].next : table_[parent].firstChild;
  while (x && name && !TagNameMatches(x, name)) x = table_[x].next;
  return x;
}

i32 XmlMarkupEngine::NextElement(const char* name) {
  if (nextFree_ <= 1) return 0;
  u32 x = FindSibling(parent_, current_, name);
  // A failed search leaves the cursor where it was, so the caller can try another name from the
  // same place.
  if (x == 0) return 0;
  SetCursor(table_[x].parent, x, 0);
  return 1;
}

i32 XmlMarkupEngine::NextChildElement(const char* name) {
  // Without a current element the next one is selected first. That move stays in effect even when
  // no matching child is found below.
  if (current_ == 0 && !NextElement(nullptr)) return 0;
  u32 x = FindSibling(current_, child_, name);
  if (x == 0) return 0;
  SetCursor(parent_, current_, x);
  return 1;
}

i32 XmlMarkupEngine::Descend() {
  if (current_ == 0 || nodeKind_ != kXmlElement) return 0;
  // The child becomes the current element. Without a child, current_ is 0, which stands before the
  // first element of the new level, so NextElement then finds the first one.
  SetCursor(current_, child_, 0);
  return 1;
}

i32 XmlMarkupEngine::Ascend() {
  if (parent_ == 0) return 0;
  // The element being left becomes the child, which makes this the exact reverse of Descend.
  SetCursor(table_[parent_].parent, parent_, current_);
  return 1;
}

// Steps to the next node at the current level, in text order, and returns its kind, or 0 at the
// end with the cursor unmoved. The scan starts behind the selected node, else behind the current
// element, else at the start of the parent's content, else at the start of the document.
i32 XmlMarkupEngine::NextNode(i32 mask) {
  i32 offset = 0;
  if (nodeKind_ != 0 && nodeKind_ != kXmlElement) {
    offset = nodeOffset_ + nodeLength_;
  } else if (current_) {
    offset = table_[current_].End();
  } else if (parent_) {
    if (table_[parent_].IsEmpty()) return 0;
    offset = table_[parent_].ContentStart();
  }
  const ElementEntry& p = table_[parent_];
  // An end tag at this offset is the parent's own and ends the level; one found elsewhere is a
  // stray node.
  i32 parentEnd = p.ContentStart() + p.ContentLength();
  u32 element = current_;
  ScanCursor c = CursorAt(offset);
  NodeInfo node;
  for (;;) {
    i32 kind = ScanNode(c, node);
    if (kind == kScanEnd) return 0;
    if (kind == kXmlElement) {
      // The scanner sees the tag, but the table entry comes from the sibling links. This works
      // because element holds the last element passed, or 0 before the first.
      element = element ? table_[element].next : p.firstChild;
      if (element == 0) return 0;
      if (mask == 0 || (mask & kXmlElement)) {
        SetCursor(parent_, element, 0);
        return kXmlElement;
      }
      // An unwanted element is skipped as a whole, so its content is not reported as nodes of this
      // level.
      c.next = table_[element].End();
      continue;
    }
    if (kind == kScanEndTag) {
      if (node.start == parentEnd) return 0;
      kind = kXmlLoneEndTag;
    } else if (kind == kScanError) {
      kind = kXmlNodeError;
    }
    if (mask != 0 && !(mask & kind)) continue;
    // current_ stays on the last element passed while a node behind it is selected. In a level of
    // element, text, element, the text is selected with the first element still current, and the
    // next call goes on from its sibling link. The node fields must be set after this call, which
    // resets them.
    SetCursor(parent_, element, 0);
    nodeKind_ = kind;
    nodeOffset_ = node.start;
    nodeLength_ = node.length;
    return kind;
  }
}

namespace {

std::string Piece(const std::string& text, i32 from, i32 to) {
  // Also keeps a negative count from reaching substr, where it would turn into a huge length.
  if (to <= from) return std::string();
  return text.substr(from, to - from);
}

// Works on a copy of the cursor and returns the token reached after which names, so 1 gives the
// first.
std::string TokenAt(const ScanCursor& start, int which) {
  ScanCursor c = start;
  for (int i = 0; i < which; ++i) ScanName(c);
  return CursorText(c);
}

}  // namespace

std::string XmlMarkupEngine::ReadNodeName() const {
  if (nodeKind_ == 0 || nodeKind_ == kXmlElement) return ReadTagName(current_);
  switch (nodeKind_) {
    case kXmlText:
    case kXmlWhitespace: return "#text";
    case kXmlCData: return "#cdata-section";
    case kXmlComment: return "#comment";
    case kXmlProcessing:
    case kXmlLoneEndTag: return TokenAt(CursorAt(nodeOffset_ + 2), 1);
    // Behind the first two characters comes the keyword DOCTYPE, so the document type's name is
    // the second token.
    case kXmlDocType: return TokenAt(CursorAt(nodeOffset_ + 2), 2);
    default: return std::string();
  }
}

std::string XmlMarkupEngine::ReadTagName(u32 pos) const {
  if (pos == 0) return std::string();
  return TokenAt(CursorAt(table_[pos].start + 1), 1);
}

// A selected node other than an element takes precedence when pos is the current element;
// otherwise the text of element pos is read. Comments, processing instructions and CDATA come back
// as written, since references have no meaning in them, while text is decoded.
std::string XmlMarkupEngine::ReadData(u32 pos) const {
  if (pos == current_ && nodeKind_ != 0 && nodeKind_ != kXmlElement) {
    i32 s = nodeOffset_, e = nodeOffset_ + nodeLength_;
    switch (nodeKind_) {
      case kXmlComment: return Piece(doc_, s + 4, e - 3);
      case kXmlProcessing: return Piece(doc_, s + 2, e - 2);
      // The opening of a CDATA section takes 9 characters and its end 3.
      case kXmlCData: return Piece(doc_, s + 9, e - 3);
      case kXmlLoneEndTag: return Piece(doc_, s + 2, e - 1);
      case kXmlText: return DecodeEntities(doc_.c_str() + s, nodeLength_);
      default: return Piece(doc_, s, e);
    }
  }
  if (pos == 0) return std::string();
  const ElementEntry& x = table_[pos];
  // An element with child elements has no single text value and gives an empty string.
  if (x.firstChild || x.IsEmpty()) return std::string();
  i32 from = x.ContentStart(), to = from + x.ContentLength();
  if (to <= from) return std::string();
  // With no "<" before the end of the content it is one run of text and needs no scan. A failed
  // find gives npos, which passes this test as well.
  if (doc_.find('<', from) >= static_cast<size_t>(to)) return DecodeEntities(doc_.c_str() + from, to - from);
  std::string out;
  ScanCursor c = CursorAt(from);
  NodeInfo node;
  // Joins text and CDATA sections in order; comments and processing instructions in between are
  // left out.
  while (c.next < to) {
    i32 kind = ScanNode(c, node);
    if (kind == kScanEnd) break;
    i32 end = std::min(node.start + node.length, to);
    if (kind == kXmlText || kind == kXmlWhitespace)
      out += DecodeEntities(doc_.c_str() + node.start, end - node.start);
    else if (kind == kXmlCData)
      out += Piece(doc_, node.start + 9, end - 3);
  }
  return out;
}

std::string XmlMarkupEngine::ReadInnerMarkup(u32 pos) const {
  if (pos == 0) return std::string();
  const ElementEntry& x = table_[pos];
  return Piece(doc_, x.ContentStart(), x.ContentStart() + x.ContentLength());
}

std::string XmlMarkupEngine::ReadOuterMarkup(u32 pos) const {
  if (pos == 0) return std::string();
  const ElementEntry& x = table_[pos];
  i32 end = x.End();
  // Blanks behind the element are included only when markup or the end of the document follows. In
  // front of further text they belong to that text and stay out.
  i32 i = end;
  while (IsXmlBlank(doc_.c_str()[i])) ++i;
  if (doc_.c_str()[i] == '<' || doc_.c_str()[i] == 0) end = i;
  return Piece(doc_, x.start, end);
}

i32 XmlMarkupEngine::AttributeListStart(u32 pos) const {
  if (pos != 0 && nodeKind_ == kXmlElement) return table_[pos].start + 1;
  // A processing instruction is read through the current position, which may be 0 when it stands
  // before the first element.
  if (pos == current_ && nodeKind_ == kXmlProcessing) return nodeOffset_ + 2;
  return -1;
}

std::string XmlMarkupEngine::ReadAttribute(u32 pos, const char* name) const {
  i32 from = AttributeListStart(pos);
  if (name == nullptr || from < 0) return std::string();
  ScanCursor c = CursorAt(from);
  if (!LocateAttribute(c, name, 0, nullptr)) return std::string();
  // Both bounds are inclusive, hence the + 1. A missing attribute and an empty one both give an
  // empty string.
  return DecodeEntities(doc_.c_str() + c.left, c.right - c.left + 1);
}

std::string XmlMarkupEngine::ReadAttributeName(i32 index) const {
  if (index < 0) return std::string();
  i32 from = AttributeListStart(current_);
  if (from < 0 || (nodeKind_ == kXmlElement && current_ == 0)) return std::string();
  ScanCursor c = CursorAt(from);
  AttributeHit hit;
  if (!LocateAttribute(c, nullptr, index, &hit)) return std::string();
  return Piece(doc_, hit.nameLeft, hit.nameRight + 1);
}

// Saves the deepest element of the cursor, with a flag for its role; the rest can be worked out
// from the parent links. A selected text or comment node is not recorded, so returning selects
// only an element or a level.
i32 XmlMarkupEngine::MarkPosition(const char* name) {
  if (name == nullptr) return 0;
  if (child_)
    marks_.Save(name, child_, kMarkChild);
  else if (current_)
    marks_.Save(name, current_, kMarkCurrent);
  else
    marks_.Save(name, parent_, 0);
  return 1;
}

i32 XmlMarkupEngine::ReturnToMark(const char* name) {
  if (name == nullptr) return 0;
  const PositionMark* m = marks_.Find(name);
  if (m == nullptr) return 0;
  u32 pos = m->position;
  if (m->flags & kMarkChild) {
    // For a child mark the current element is the child's parent, and the cursor's parent is one
    // level above that.
    u32 current = table_[pos].parent;
    SetCursor(table_[current].parent, current, pos);
  } else if (m->flags & kMarkCurrent) {
    SetCursor(table_[pos].parent, pos, 0);
  } else {
    // Neither flag means that no element was current: the cursor goes back to the start of that
    // level.
    SetCursor(pos, 0, 0);
  }
  return 1;
}

}  // namespace Vorel
