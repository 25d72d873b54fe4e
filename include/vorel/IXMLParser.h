/*
 * Declares the abstract interface through which callers load, walk, query, edit and save an XML
 * document. Its methods take no document or element handle, so both the document and the current
 * position are state of the object, and what a read or an edit acts on depends on the calls made
 * before it. The usual path is to give it a document by path or as text, move to an element, read
 * or change it there, and then save or copy out the result. Two users of one object therefore
 * share a position and can disturb each other's walk.
 */
#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// General XML reader and writer over UTF-16 text (component 1). Operations that return text
// copy it only when it is shorter than the capacity, and answer 1 for any non-null buffer
// with a capacity of at least 1.
struct IXMLParser : IComponent {
  // GetDefaultComponentID reads this constant when the factory is asked for the interface without
  // an id, so the enumerator must keep exactly this name.
  enum : u32 { DefaultComponentID = 1 };
  // The trailing numbers are positions in the virtual table and follow declaration order, from 8
  // here to 66 at the end. A caller built against this header calls by position, so inserting,
  // removing or reordering a method sends its calls to the wrong one.
  virtual i32 Load(const wchar_t* path) = 0;                                            // 8
  virtual i32 SetDoc(const wchar_t* text) = 0;                                          // 9
  virtual i32 IsWellFormed() = 0;                                                       // 10
  // The result is a plain i32 and not an element handle. What was found can be reached only
  // through later calls on the same object.
  virtual i32 FindElement(const wchar_t* name) = 0;                                     // 11
  virtual i32 FindChildElement(const wchar_t* name) = 0;                                // 12
  virtual i32 EnterElement() = 0;                                                       // 13
  virtual i32 LeaveElement() = 0;                                                       // 14
  virtual void ResetChildPosition() = 0;                                                // 15
  virtual void ResetPosition() = 0;                                                     // 16
  virtual void ResetToTop() = 0;                                                        // 17
  // A result of 1 does not prove that the text was copied. A name of 10 characters needs a
  // capacity of 11 for its terminating null; with a capacity of 10 the answer is still 1 but the
  // name is not copied. Callers that must tell the cases apart need a buffer known to be large
  // enough.
  virtual i32 GetElementName(wchar_t* out, i32 capacity) = 0;                           // 18
  virtual i32 GetChildElementName(wchar_t* out, i32 capacity) = 0;                      // 19
  virtual i32 GetText(wchar_t* out, i32 capacity) = 0;                                  // 20
  virtual i32 GetChildText(wchar_t* out, i32 capacity) = 0;                             // 21
  virtual i32 GetElementContent(wchar_t* out, i32 capacity) = 0;                        // 22
  virtual i32 GetAttribute(const wchar_t* name, wchar_t* out, i32 capacity) = 0;        // 23
  virtual i32 GetChildAttribute(const wchar_t* name, wchar_t* out, i32 capacity) = 0;   // 24
  virtual i32 GetAttributeName(i32 index, wchar_t* out, i32 capacity) = 0;              // 25
  virtual i32 FindNode(i32 kindMask) = 0;                                               // 26
  virtual i32 GetNodeType() = 0;                                                        // 27
  virtual i32 SavePosition(const wchar_t* name) = 0;                                    // 28
  virtual i32 RestorePosition(const wchar_t* name) = 0;                                 // 29
  virtual u32 GetDocFlags() = 0;                                                        // 30
  virtual void SetDocFlags(u32 flags) = 0;                                              // 31
  virtual i32 Save(const wchar_t* path) = 0;                                            // 32
  // Unlike the getters above, this one returns nothing, so a caller gets no sign at all that the
  // document was longer than the buffer allowed.
  virtual void GetDoc(wchar_t* out, i32 capacity) = 0;                                  // 33
  // Number and text forms have different names instead of being overloads. Keep it so: some
  // compilers group overloaded virtual methods in the table, which would break the numbered
  // positions.
  virtual i32 AddElementInt(const wchar_t* name, i32 value, u32 flags) = 0;             // 34
  virtual i32 AddElement(const wchar_t* name, const wchar_t* value, u32 flags) = 0;     // 35
  virtual i32 InsertElementInt(const wchar_t* name, i32 value, u32 flags) = 0;          // 36
  virtual i32 InsertElement(const wchar_t* name, const wchar_t* value, u32 flags) = 0;  // 37
  virtual i32 AddChildElementInt(const wchar_t* name, i32 value, u32 flags) = 0;        // 38
  virtual i32 AddChildElement(const wchar_t* name, const wchar_t* value, u32 flags) = 0;     // 39
  virtual i32 InsertChildElementInt(const wchar_t* name, i32 value, u32 flags) = 0;          // 40
  virtual i32 InsertChildElement(const wchar_t* name, const wchar_t* value, u32 flags) = 0;  // 41
  virtual i32 SetAttributeInt(const wchar_t* name, i32 value) = 0;                      // 42
  virtual i32 SetAttribute(const wchar_t* name, const wchar_t* value) = 0;              // 43
  virtual i32 SetChildAttributeInt(const wchar_t* name, i32 value) = 0;                 // 44
  virtual i32 SetChildAttribute(const wchar_t* name, const wchar_t* value) = 0;         // 45
  virtual i32 AddSubDoc(const wchar_t* markup) = 0;                                     // 46
  virtual i32 InsertSubDoc(const wchar_t* markup) = 0;                                  // 47
  virtual void GetSubDoc(wchar_t* out, i32 capacity) = 0;                               // 48
  virtual i32 AddChildSubDoc(const wchar_t* markup) = 0;                                // 49
  virtual i32 InsertChildSubDoc(const wchar_t* markup) = 0;                             // 50
  virtual void GetChildSubDoc(wchar_t* out, i32 capacity) = 0;                          // 51
  virtual i32 AddNode(i32 kind, const wchar_t* text) = 0;                               // 52
  virtual i32 InsertNode(i32 kind, const wchar_t* text) = 0;                            // 53
  virtual i32 RemoveElement() = 0;                                                      // 54
  virtual i32 RemoveChildElement() = 0;                                                 // 55
  virtual i32 RemoveNode() = 0;                                                         // 56
  virtual i32 AddAttributeInt(const wchar_t* name, i32 value) = 0;                      // 57
  virtual i32 AddAttribute(const wchar_t* name, const wchar_t* value) = 0;              // 58
  virtual i32 AddChildAttributeInt(const wchar_t* name, i32 value) = 0;                 // 59
  virtual i32 AddChildAttribute(const wchar_t* name, const wchar_t* value) = 0;         // 60
  virtual i32 SetTextInt(i32 value) = 0;                                                // 61
  virtual i32 SetText(const wchar_t* text, u32 flags) = 0;                              // 62
  virtual i32 SetChildTextInt(i32 value) = 0;                                           // 63
  virtual i32 SetChildText(const wchar_t* text, u32 flags) = 0;                         // 64
  virtual i32 SetElementContent(const wchar_t* markup) = 0;                             // 65
  virtual void IndentDoc() = 0;                                                         // 66
};

}  // namespace Vorel
