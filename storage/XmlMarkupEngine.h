#pragma once
#include <string>
#include <vector>

#include "storage/ElementTable.h"
#include "storage/XmlMarkupTypes.h"
#include "storage/XmlPositionMarks.h"

namespace Vorel {

// A whole document as one 8-bit text with a table of element positions; the text is the
// document, the table only says where its elements lie.
class XmlMarkupEngine {
 public:
  XmlMarkupEngine();
  XmlMarkupEngine(const XmlMarkupEngine&) = delete;
  XmlMarkupEngine& operator=(const XmlMarkupEngine&) = delete;

  i32 AssignText(const char* text);
  i32 LoadText(const char* path);
  i32 StoreText(const char* path);
  i32 CheckWellFormed() const;
  void SetCursor(u32 parent, u32 current, u32 child);
  void ClearCursor() { SetCursor(0, 0, 0); }
  u32 DocFlags() const { return docFlags_; }
  void SetDocFlags(u32 flags) { docFlags_ = flags; }
  const std::string& DocText() const { return doc_; }
  const std::string& ResultText() const { return result_; }

  // Cursor and reading.
  i32 NextElement(const char* name);
  i32 NextChildElement(const char* name);
  i32 Descend();
  i32 Ascend();
  void ResetChild() { child_ = 0; }
  void ResetCurrent() { SetCursor(parent_, 0, 0); }
  i32 NextNode(i32 mask);
  std::string ReadNodeName() const;
  std::string ReadTagName(u32 pos) const;
  std::string ReadData(u32 pos) const;
  std::string ReadInnerMarkup(u32 pos) const;
  std::string ReadOuterMarkup(u32 pos) const;
  std::string ReadAttribute(u32 pos, const char* name) const;
  std::string ReadAttributeName(i32 index) const;
  i32 MarkPosition(const char* name);
  i32 ReturnToMark(const char* name);

  // Editing: each splices the text and shifts the table; 0 when refused, with nothing changed.
  i32 PlaceElement(const char* name, const char* value, u32 flags);
  i32 WriteAttribute(u32 pos, const char* name, const char* value);
  i32 InsertMarkup(const char* text, u32 flags);
  i32 PlaceNode(i32 kind, const char* text, u32 flags);
  i32 WriteData(u32 pos, const char* text, u32 flags);
  i32 ReplaceInnerMarkup(const char* text);
  i32 RemoveCurrentElement();
  i32 RemoveChildElement();
  i32 CutNode();
  void IndentDocument();

  u32 Parent() const { return parent_; }
  u32 Current() const { return current_; }
  u32 Child() const { return child_; }
  i32 NodeKind() const { return nodeKind_; }
  i32 NodeOffset() const { return nodeOffset_; }
  i32 NodeLength() const { return nodeLength_; }
  u32 NextFree() const { return nextFree_; }
  const ElementEntry& Entry(u32 i) const { return table_[i]; }

  // Where the attribute list of position pos is scanned from (after "<" or "<?"); -1: none.
  i32 AttributeListStart(u32 pos) const;

 protected:
  ElementEntry& At(u32 i) { return table_[i]; }
  ScanCursor CursorAt(i32 offset) const;
  u32 BuildElementTree(u32 parentEntry, ScanCursor& c);
  i32 RebuildTable();
  u32 TakeEntry();
  void ReserveEntries(u32 n);
  // The next element at a level after pos (or the parent's first child), whose name matches.
  u32 FindSibling(u32 parent, u32 after, const char* name) const;
  bool TagNameMatches(u32 pos, const char* name) const;

  std::string doc_;
  std::string result_;
  u32 parent_ = 0;
  u32 current_ = 0;
  u32 child_ = 0;
  u32 nextFree_ = 0;
  u32 retired_ = 0;
  i32 nodeKind_ = 0;
  i32 nodeOffset_ = 0;
  i32 nodeLength_ = 0;
  u32 docFlags_ = 0;
  XmlPositionMarks marks_;
  ElementTable table_;

 private:
  void SpliceText(i32 offset, i32 count, const std::string& text);
  void ShiftFollowing(u32 e, i32 shift, bool afterE);
  void ShiftAroundNode(u32 parent, u32 x, i32 shift);
  i32 PlaceNewText(u32 parent, u32& ref, NodeInfo& node);
  void AttachEntry(u32 parent, u32 ref, u32 x);
  u32 DetachEntry(u32 x);
  u32 RetireEntry(u32 x);
  u32 RetireSubtree(u32 x);
  void PruneMarks();
  u32 CutElement(u32 pos);
  u32 TakePlaceholder(u32 level);
  void ClearFaultIfClean(u32 parent);
  void LinkLastChild(u32 parent, u32 x);
  void CloseUnended(u32 x);
  void SetFirstFault(const std::string& message);
};

}  // namespace Vorel
