/*
 * Takes a document in as text and builds the table that says where its elements lie. Both ways in,
 * from memory and from a file, end in RebuildTable, which resets the table and has
 * BuildElementTree scan the text once, node by node. Entries refer to each other by index; entry 0
 * stands for the document itself, so 0 in a sibling or child link means none. Faulty markup does
 * not stop the scan: it sets flags on entries, and the first fault is put into words in result_.
 * FlattenUnended repairs the links of elements that were not closed.
 */
#include "storage/XmlMarkupEngine.h"

#include <stdio.h>
#include <string.h>

#include "storage/XmlScan.h"
#include "storage/XmlWholeFile.h"

namespace Vorel {

// Building from the empty text sets up entry 0, which the cursor and the lookups rely on.
XmlMarkupEngine::XmlMarkupEngine() { RebuildTable(); }

i32 XmlMarkupEngine::AssignText(const char* text) {
  doc_.assign(text ? text : "");
  // RebuildTable puts any text still in result_ in front of its own, so the message of the
  // previous document has to go first.
  result_.clear();
  return RebuildTable();
}

i32 XmlMarkupEngine::LoadText(const char* path) {
  // What ReadWholeFile leaves in result_ is kept by RebuildTable and joined with the parse
  // message.
  if (!ReadWholeFile(path, doc_, result_)) return 0;
  return RebuildTable();
}

i32 XmlMarkupEngine::StoreText(const char* path) { return WriteWholeFile(path, doc_, result_); }

// True only when the scan met no fault and the document has exactly one top-level element.
i32 XmlMarkupEngine::CheckWellFormed() const {
  if (table_.Size() == 0) return 0;
  const ElementEntry& doc = table_[0];
  if (doc.Has(kEntryNotWellFormed) || doc.firstChild == 0) return 0;
  return table_[doc.firstChild].next == 0 ? 1 : 0;
}

void XmlMarkupEngine::SetCursor(u32 parent, u32 current, u32 child) {
  parent_ = parent;
  current_ = current;
  child_ = child;
  nodeOffset_ = 0;
  nodeLength_ = 0;
  // Moving the cursor also drops any selected text, comment or other node. NextNode depends on
  // this and fills in the node fields after the call.
  nodeKind_ = current ? kXmlElement : 0;
}

ScanCursor XmlMarkupEngine::CursorAt(i32 offset) const {
  ScanCursor c;
  // The cursor points into the buffer of doc_, so it must not be used after the text has changed.
  c.text = doc_.c_str();
  c.flags = docFlags_;
  c.next = offset;
  return c;
}

void XmlMarkupEngine::ReserveEntries(u32 n) {
  // Zero asks for growth by half: with 100 entries in use, room for 150.
  if (n == 0) n = nextFree_ + nextFree_ / 2;
  table_.Reserve(n);
}

// Returns 0 when no room could be made; since numbering starts at 1, that cannot be confused with
// a new entry.
u32 XmlMarkupEngine::TakeEntry() {
  if (nextFree_ >= table_.Size()) ReserveEntries(0);
  if (nextFree_ >= table_.Size()) return 0;
  u32 x = nextFree_++;
  // Slots are reused after a rebuild and may still hold an element of the old document.
  memset(&At(x), 0, sizeof(ElementEntry));
  return x;
}

void XmlMarkupEngine::SetFirstFault(const std::string& message) {
  if (result_.empty()) result_ = message;
}

// The prev of a first child points to the last sibling, so appending needs no walk. With children
// 2 and 3, adding 5 reads 3 from entry 2, links 3 to 5 and sets the prev of 2 to 5. The next of
// the last child stays 0.
void XmlMarkupEngine::LinkLastChild(u32 parent, u32 x) {
  ElementEntry& p = At(parent);
  ElementEntry& e = At(x);
  e.parent = parent;
  if (p.firstChild) {
    u32 first = p.firstChild;
    u32 last = At(first).prev;
    At(last).next = x;
    e.prev = last;
    At(first).prev = x;
    // This replaces the whole of flagsLevel, so the level has to be set after linking, as
    // BuildElementTree does.
    e.flagsLevel = 0;
  } else {
    p.firstChild = x;
    e.prev = x;
    e.flagsLevel = kEntryFirstChild;
  }
}

namespace {

std::string Format(const char* format, const std::string& a, int b) {
  std::string out(a.size() + strlen(format) + 16, '\0');
  int n = snprintf(&out[0], out.size(), format, a.c_str(), b);
  out.resize(n > 0 ? n : 0);
  return out;
}

}  // namespace

// Closes open[from..] without end tag, innermost first in effect: their children, in order,
// become following siblings at the level of open[from]. Done in one pass so that deep
// unclosed nesting costs linear time.
static void FlattenUnended(ElementTable& t, const std::vector<u32>& open, size_t from) {
  // Each open element is the last child of the one before it, so its next is still 0 and its
  // children can be hung behind it without losing a sibling. If a is unclosed and holds an
  // unclosed b with child c, the parent of a ends up with a, b, c.
  u32 top = t[open[from]].parent;
  u32 tail = open[from];
  bool fault = false;
  for (size_t k = from; k < open.size(); ++k) {
    u32 x = open[k];
    ElementEntry& e = t[x];
    e.SetEndTagLen(0);
    e.length = e.StartTagLen();
    e.Set(kEntryNoEndTag);
    if (e.Has(kEntryInnerFault)) {
      // The faulty content now belongs to the enclosing element, so the mark moves up to it.
      e.Clear(kEntryInnerFault);
      fault = true;
    }
    u32 child = e.firstChild;
    if (child == 0) continue;
    e.firstChild = 0;
    e.next = child;
    for (u32 u = child; u; u = t[u].next) {
      t[u].parent = top;
      t[u].Clear(kEntryFirstChild);
      tail = u;
    }
    t[child].prev = x;
  }
  // Restores the rule that the first child's prev names the last sibling; the next append depends
  // on it.
  t[t[top].firstChild].prev = tail;
  if (fault) t[top].Set(kEntryInnerFault);
}

u32 XmlMarkupEngine::BuildElementTree(u32 parentEntry, ScanCursor& c) {
  c.next = 0;
  // RebuildTable saves the earlier message before calling, because it is lost here.
  result_.clear();
  std::vector<NodeInfo> stack;
  stack.reserve(6);
  stack.emplace_back();
  std::vector<u32> open;
  u32 base = At(parentEntry).Level();
  u32 parent = parentEntry;
  u32 first = 0;
  for (;;) {
    size_t depth = open.size();
    if (stack.size() <= depth) {
      if (stack.size() == stack.capacity()) stack.reserve(stack.capacity() * 2 + 6);
      stack.emplace_back();
    }
    // For each open element, stack at the same index holds its start tag, name included. An
    // element that opens simply leaves its node in place, and the next round uses the slot above.
    NodeInfo& node = stack[depth];
    i32 kind = ScanNode(c, node);
    if (kind == kScanEnd) break;
    if (kind == kXmlElement) {
      u32 x = TakeEntry();
      if (x == 0) {
        At(parentEntry).Set(kEntryNotWellFormed);
        SetFirstFault("Out of memory");
        break;
      }
      if (first == 0) first = x;
      LinkLastChild(parent, x);
      ElementEntry& e = At(x);
      e.SetLevel(base + static_cast<u32>(depth));
      e.start = node.start;
      e.SetStartTagLen(node.length);
      e.length = node.length;
      if (!(node.flags & kNodeEmptyTag)) {
        parent = x;
        open.push_back(x);
      }
    } else if (kind == kScanEndTag) {
      // Looks from the innermost open element outwards for a start tag of that name.
      i32 m = static_cast<i32>(depth) - 1;
      while (m >= 0 && !NameMatches(c, stack[m].text.c_str())) --m;
      if (m < 0) {
        At(parentEntry).Set(kEntryNotWellFormed);
        At(parent).Set(kEntryInnerFault);
        SetFirstFault(Format("No start tag for end tag '%s' at offset %d", CursorText(c), node.start));
        // A stray end tag closes nothing: the open elements stay as they are.
        continue;
      }
      u32 matched = open[m];
      // A start tag at 0 and a 4-character end tag at 4 give a length of 8.
      At(matched).length = node.start + node.length - At(matched).start;
      At(matched).SetEndTagLen(node.length);
      // Elements inside the matched one are still open. With a, b and c open, an end tag for a
      // gives depth 3 and m 0, so b and c are flattened while a keeps its end tag.
      if (depth > static_cast<size_t>(m) + 1) {
        At(parentEntry).Set(kEntryNotWellFormed);
        std::string name = CursorText(c);
        const std::string& innerName = stack[depth - 1].text;
        std::string msg(name.size() + innerName.size() + 96, '\0');
        int n = snprintf(&msg[0], msg.size(), "End tag '%s' at offset %d does not match start tag '%s' at offset %d",
                         name.c_str(), node.start + 1, innerName.c_str(), At(open.back()).start);
        msg.resize(n > 0 ? n : 0);
        SetFirstFault(msg);
        FlattenUnended(table_, open, m + 1);
      }
      parent = At(matched).parent;
      open.resize(m);
    } else if (kind == kScanError) {
      At(parentEntry).Set(kEntryNotWellFormed);
      At(parent).Set(kEntryInnerFault);
      SetFirstFault(node.text);
    }
  }
  if (!open.empty()) {
    At(parentEntry).Set(kEntryNotWellFormed);
    SetFirstFault(Format("Element '%s' at offset %d not ended", stack[open.size() - 1].text,
                         At(open.back()).start));
    FlattenUnended(table_, open, 0);
  }
  return first;
}

i32 XmlMarkupEngine::RebuildTable() {
  std::string kept = result_;
  ClearCursor();
  // Marks are indexes into the old table and mean nothing in the new one.
  marks_.Clear();
  nextFree_ = 1;
  // A first guess of one element per 64 characters plus 8, so 6400 characters reserve 108;
  // TakeEntry grows the table if that is too few.
  ReserveEntries(static_cast<u32>(doc_.size() / 64 + 8));
  retired_ = 0;
  memset(&At(0), 0, sizeof(ElementEntry));
  if (doc_.empty()) {
    result_ = "Empty document";
  } else {
    ScanCursor c = CursorAt(0);
    u32 root = BuildElementTree(0, c);
    At(0).length = static_cast<i32>(doc_.size());
    if (root == 0)
      result_ = "No root element";
    else if (At(root).next)
      result_ = "Root element has sibling";
  }
  ClearCursor();
  if (!kept.empty()) result_ = result_.empty() ? kept : kept + ", " + result_;
  return CheckWellFormed();
}

}  // namespace Vorel
