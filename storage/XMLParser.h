/*
 * Declares a component that gives callers wide-character access to one XmlMarkupEngine. The engine
 * holds its document as 8-bit text and takes narrow strings, so names, values and markup have to
 * change encoding on the way in and on the way out. Calls are stateful: the engine keeps a cursor
 * of parent, current element and child, and a read or edit refers to wherever earlier moves left
 * it. A document therefore has to be loaded or set first, then the cursor placed, then data read
 * or changed.
 */
#pragma once
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileOperator.h"
#include "storage/XmlMarkupEngine.h"
#include "vorel/IXMLParser.h"

namespace Vorel {

// Where the key of "xmlz" files is set: the framework configuration file.
extern const wchar_t kXmlzKeySection[];  // "XMLParser"
extern const wchar_t kXmlzKeyName[];     // "XmlzKey"
extern const wchar_t kXmlzKeyDefault[];  // "Quabz"

// The UTF-16 facade over one markup engine; enciphered files end in "xmlz".
class CXMLParser : public TComponentImpl<IXMLParser, CXMLParser, 1, 1, 0>,
                   public FileOperator<CXMLParser> {
 public:
  i32 Load(const wchar_t* path) override;
  i32 SetDoc(const wchar_t* text) override;
  i32 IsWellFormed() override;
  i32 FindElement(const wchar_t* name) override;
  i32 FindChildElement(const wchar_t* name) override;
  i32 EnterElement() override;
  i32 LeaveElement() override;
  void ResetChildPosition() override;
  void ResetPosition() override;
  void ResetToTop() override;
  i32 GetElementName(wchar_t* out, i32 capacity) override;
  i32 GetChildElementName(wchar_t* out, i32 capacity) override;
  i32 GetText(wchar_t* out, i32 capacity) override;
  i32 GetChildText(wchar_t* out, i32 capacity) override;
  i32 GetElementContent(wchar_t* out, i32 capacity) override;
  i32 GetAttribute(const wchar_t* name, wchar_t* out, i32 capacity) override;
  i32 GetChildAttribute(const wchar_t* name, wchar_t* out, i32 capacity) override;
  i32 GetAttributeName(i32 index, wchar_t* out, i32 capacity) override;
  // The engine's node search treats its mask as a set of kind bits, so several kinds can be
  // combined, and a mask of 0 accepts every kind.
  i32 FindNode(i32 kindMask) override;
  i32 GetNodeType() override;
  // In the engine a saved position is a table index kept under a name. Giving the engine new text
  // rebuilds the table and clears all marks, so a name saved in one document cannot be restored in
  // the next.
  i32 SavePosition(const wchar_t* name) override;
  i32 RestorePosition(const wchar_t* name) override;
  u32 GetDocFlags() override;
  // The engine only stores these flags and copies them into each scan cursor it makes afterwards.
  // Setting them does not rebuild the table of a document that is already parsed.
  void SetDocFlags(u32 flags) override;
  i32 Save(const wchar_t* path) override;
  // Nothing is returned, so a caller cannot learn from the call itself how much room the text
  // needed.
  void GetDoc(wchar_t* out, i32 capacity) override;
  i32 AddElementInt(const wchar_t* name, i32 value, u32 flags) override;
  i32 AddElement(const wchar_t* name, const wchar_t* value, u32 flags) override;
  i32 InsertElementInt(const wchar_t* name, i32 value, u32 flags) override;
  i32 InsertElement(const wchar_t* name, const wchar_t* value, u32 flags) override;
  i32 AddChildElementInt(const wchar_t* name, i32 value, u32 flags) override;
  i32 AddChildElement(const wchar_t* name, const wchar_t* value, u32 flags) override;
  i32 InsertChildElementInt(const wchar_t* name, i32 value, u32 flags) override;
  i32 InsertChildElement(const wchar_t* name, const wchar_t* value, u32 flags) override;
  i32 SetAttributeInt(const wchar_t* name, i32 value) override;
  i32 SetAttribute(const wchar_t* name, const wchar_t* value) override;
  i32 SetChildAttributeInt(const wchar_t* name, i32 value) override;
  i32 SetChildAttribute(const wchar_t* name, const wchar_t* value) override;
  i32 AddSubDoc(const wchar_t* markup) override;
  i32 InsertSubDoc(const wchar_t* markup) override;
  void GetSubDoc(wchar_t* out, i32 capacity) override;
  i32 AddChildSubDoc(const wchar_t* markup) override;
  i32 InsertChildSubDoc(const wchar_t* markup) override;
  void GetChildSubDoc(wchar_t* out, i32 capacity) override;
  i32 AddNode(i32 kind, const wchar_t* text) override;
  i32 InsertNode(i32 kind, const wchar_t* text) override;
  i32 RemoveElement() override;
  i32 RemoveChildElement() override;
  i32 RemoveNode() override;
  i32 AddAttributeInt(const wchar_t* name, i32 value) override;
  i32 AddAttribute(const wchar_t* name, const wchar_t* value) override;
  i32 AddChildAttributeInt(const wchar_t* name, i32 value) override;
  i32 AddChildAttribute(const wchar_t* name, const wchar_t* value) override;
  i32 SetTextInt(i32 value) override;
  i32 SetText(const wchar_t* text, u32 flags) override;
  i32 SetChildTextInt(i32 value) override;
  i32 SetChildText(const wchar_t* text, u32 flags) override;
  i32 SetElementContent(const wchar_t* markup) override;
  void IndentDoc() override;
  // Nothing needs releasing by hand: engine_ is held by value and goes with the object.
  void ComponentFinalize() override {}

 private:
  i32 LoadEnciphered(const std::wstring& path);
  i32 Element(const wchar_t* name, const wchar_t* value, u32 flags);
  i32 ElementInt(const wchar_t* name, i32 value, u32 flags);

  // The engine cannot be copied, which makes the parser non-copyable too.
  XmlMarkupEngine engine_;
};

}  // namespace Vorel
