/*
 * Gives access to an XML document by moving a position through it instead of handing out node
 * objects. A caller loads a file, finds an element on the current level, then reads it, edits it
 * or enters it to work on its children. Since the calls share that one position, a helper that
 * moves it changes what its caller's next call acts on.
 */
#pragma once
#include "vorel/IComponent.h"

namespace Vorel {

// The outside XML document component (component 1121): one document and a position in it, a
// current level (the top level or the children of an entered element) and at most one current
// element there. Texts are UTF-16; a text that does not fit is cut and zero-terminated.
struct ITinyXMLParser : IComponent {
  enum : u32 { DefaultComponentID = 1121 };
  enum : i32 { kNodeDeclaration = 16 };
  // The reserved entries hold places in the virtual table of an outside component: without this
  // one LoadFile would move from 9 to 8 and calls would reach the wrong operation.
  virtual i32 Reserved8() = 0;                                                       // 8
  virtual i32 LoadFile(const wchar_t* path) = 0;                                     // 9
  virtual i32 Reserved10() = 0;                                                      // 10
  virtual i32 Reserved11() = 0;                                                      // 11
  // For <a><b/></a>, finding "a", entering it and finding "b" makes b current; LeaveElement then
  // goes back up to the level of a.
  virtual i32 FindElement(const wchar_t* name) = 0;                                  // 12: null finds any
  virtual i32 Reserved13() = 0;                                                      // 13
  virtual i32 EnterElement() = 0;                                                    // 14
  virtual i32 LeaveElement() = 0;                                                    // 15
  virtual i32 GetElementName(wchar_t* out, i32 length) = 0;                          // 16
  virtual void ResetLevel() = 0;                                                     // 17
  virtual void ResetToTop() = 0;                                                     // 18
  virtual i32 GetText(wchar_t* out, i32 length) = 0;                                 // 19
  virtual i32 GetValueText(wchar_t* out, i32 length) = 0;                            // 20
  virtual i32 Reserved21() = 0;                                                      // 21
  virtual i32 Reserved22() = 0;                                                      // 22
  virtual i32 Reserved23() = 0;                                                      // 23
  // A cut value can pass for a whole one: "12345" cut to "123" still reads as a number, so size
  // the buffer for the longest value expected.
  virtual i32 GetAttribute(const wchar_t* name, wchar_t* out, i32 length) = 0;       // 24
  virtual i32 GetChildName(i32 index, wchar_t* out, i32 length) = 0;                 // 25: index from 1
  virtual i32 SavePosition(const wchar_t* name) = 0;                                 // 26
  // Returns nothing, so the caller cannot tell from this call whether the name had been saved;
  // check the result of SavePosition instead.
  virtual void RestorePosition(const wchar_t* name) = 0;                             // 27
  // Takes a path of its own, so the document can go to a file other than the one it was loaded
  // from.
  virtual i32 SaveFile(const wchar_t* path) = 0;                                     // 28
  virtual i32 AddElement(const wchar_t* name, const wchar_t* text, i32 flags) = 0;   // 29
  virtual i32 AddAttributeInt(const wchar_t* name, i32 value) = 0;                   // 30
  virtual i32 AddAttributeText(const wchar_t* name, const wchar_t* text) = 0;        // 31
  virtual i32 SetAttributeText(const wchar_t* name, const wchar_t* text) = 0;        // 32
  virtual i32 AddNode(i32 type, const wchar_t* text) = 0;                            // 33
  virtual i32 RemoveElement() = 0;                                                   // 34
  virtual i32 SetAttributeInt(const wchar_t* name, i32 value) = 0;                   // 35
  virtual i32 SetText(const wchar_t* text) = 0;                                      // 36
  virtual void EndEdit() = 0;                                                        // 37
};

}  // namespace Vorel
