/*
 * Declares a parser object that holds one document, a cursor into it and a set of named cursor
 * positions. The cursor and the positions are plain pointers into the tree, valid only while their
 * nodes exist. The Reserved methods do nothing or return 0 and fill their places in the interface.
 */
#pragma once
#include <map>
#include <string>

#include "tinyxml.h"
#include "vorel/ITinyXMLParser.h"

// Stand-in of the outside XML document component 1121 on TinyXML; files are UTF-8.
class CTinyXMLParser : public Vorel::ITinyXMLParser {
 public:
  typedef Vorel::i32 i32;
  typedef Vorel::u32 u32;

  // Switches off white-space condensing through a static TinyXML setting, so it also affects other
  // documents using the same copy of the library.
  CTinyXMLParser();

  // IComponent
  u32 GetComponentID() override { return DefaultComponentID; }
  u32 GetImplFlag() override { return 1; }
  // Deletes at once, whatever the argument; there is no reference count, so the object must come
  // from new.
  void Release(i32) override { delete this; }
  i32 IsAutoRelease() override { return autoRelease_; }
  void SetAutoRelease(i32 flag) override { autoRelease_ = flag; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  // ITinyXMLParser
  i32 Reserved8() override { return 0; }
  i32 LoadFile(const wchar_t* path) override;
  i32 Reserved10() override { return 0; }
  i32 Reserved11() override { return 0; }
  i32 FindElement(const wchar_t* name) override;
  i32 Reserved13() override { return 0; }
  i32 EnterElement() override;
  i32 LeaveElement() override;
  i32 GetElementName(wchar_t* out, i32 length) override;
  void ResetLevel() override;
  void ResetToTop() override;
  i32 GetText(wchar_t* out, i32 length) override;
  i32 GetValueText(wchar_t* out, i32 length) override { return GetText(out, length); }
  i32 Reserved21() override { return 0; }
  i32 Reserved22() override { return 0; }
  i32 Reserved23() override { return 0; }
  i32 GetAttribute(const wchar_t* name, wchar_t* out, i32 length) override;
  i32 GetChildName(i32 index, wchar_t* out, i32 length) override;
  i32 SavePosition(const wchar_t* name) override;
  void RestorePosition(const wchar_t* name) override;
  i32 SaveFile(const wchar_t* path) override;
  i32 AddElement(const wchar_t* name, const wchar_t* text, i32 flags) override;
  i32 AddAttributeInt(const wchar_t* name, i32 value) override;
  i32 AddAttributeText(const wchar_t* name, const wchar_t* text) override;
  i32 SetAttributeText(const wchar_t* name, const wchar_t* text) override;
  i32 AddNode(i32 type, const wchar_t* text) override;
  i32 RemoveElement() override;
  i32 SetAttributeInt(const wchar_t* name, i32 value) override;
  i32 SetText(const wchar_t* text) override;
  void EndEdit() override {}

 private:
  // Both pointers are saved together because current must be a child of level or null.
  struct Position {
    TiXmlNode* level;
    TiXmlElement* current;
  };

  void Clear();
  void ForgetPositionsIn(const TiXmlNode* removed);

  TiXmlDocument doc_;
  // Points to doc_ itself at the top, otherwise to the entered element; not null.
  TiXmlNode* level_;
  // Null before the first match in a level; otherwise a direct child of level_, which inserting
  // and removing rely on.
  TiXmlElement* current_ = nullptr;
  // A failed search ends the searching of its level until the position moves to another level.
  bool exhausted_ = false;
  // Saving under a used name replaces its entry; Clear and RemoveElement drop entries whose nodes
  // go away.
  std::map<std::wstring, Position> saved_;
  i32 autoRelease_ = 0;
};
