/*
 * Offers an XML document with a movable cursor to callers that use UTF-16, and leaves parsing and
 * editing to engine_, which is handed char strings in the ANSI code page. Arguments go in through
 * Ansi, text results come back through CopyOut. Load takes a plain file or an enciphered one,
 * whose key is read from an ini file. The engine then keeps a current element and a child, which
 * the navigation calls move and the reading and editing calls work on.
 */
#include "storage/XMLParser.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <vector>

#include "framework/ComponentRegistry.h"
#include "framework/PathUtil.h"
#include "vorel/ISymmetryCrypt.h"

namespace Vorel {

const wchar_t kXmlzKeySection[] = L"XMLParser";
const wchar_t kXmlzKeyName[] = L"XmlzKey";
const wchar_t kXmlzKeyDefault[] = L"Quabz";

namespace {

const i32 kPath = 260;
const size_t kKeyBlock = 128;
const long kMaxEncipheredFile = 0x3FFFFFFF;  // twice of it must stay a positive 32-bit length

// A UTF-16 argument in the ANSI code page; null stays null.
class Ansi {
 public:
  // Null and empty stay apart: get() gives a null pointer only for null text, and an empty string
  // for empty text or a failed conversion. The pointer lives as long as the object, so a temporary
  // Ansi serves just the call it is written in.
  explicit Ansi(const wchar_t* text) : null_(text == nullptr) {
    if (null_ || text[0] == 0) return;
    // A character without an ANSI form becomes the default character, never a look-alike.
    DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    // The flags are 0 for UTF-8 because the conversion rejects WC_NO_BEST_FIT_CHARS there. n
    // counts the null: "ab" gives 3, and the string is cut back to 2 afterwards.
    int n = WideCharToMultiByte(CP_ACP, flags, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return;
    text_.resize(n);
    WideCharToMultiByte(CP_ACP, flags, text, -1, &text_[0], n, nullptr, nullptr);
    text_.resize(n - 1);
  }
  const char* get() const { return null_ ? nullptr : text_.c_str(); }

 private:
  bool null_;
  std::string text_;
};

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

i32 CopyOut(const std::string& text, wchar_t* out, i32 capacity) {
  if (out == nullptr || capacity < 1) return 0;
  std::wstring w = Wide(text);
  // Text is copied whole or not at all: with capacity 4, "abc" and its null fit, while "abcd"
  // leaves the buffer as it was. The result is 1 in both cases.
  if (static_cast<i32>(w.size()) < capacity) memcpy(out, w.c_str(), (w.size() + 1) * sizeof(wchar_t));
  return 1;
}

std::string Number(i32 value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  return text;
}

bool IsXmlzPath(const wchar_t* path) {
  const wchar_t* dot = wcsrchr(path, L'.');
  if (dot == nullptr) return false;
  // Spaces around the extension are skipped and case is ignored, so "a. XMLZ " is accepted;
  // "a.xmlzz" is not, since something is left after the four letters.
  const wchar_t* p = dot + 1;
  while (*p == L' ') ++p;
  if (_wcsnicmp(p, L"xmlz", 4) != 0) return false;
  for (p += 4; *p == L' '; ++p) {
  }
  return *p == 0;
}

// Relative paths are taken from the host folder, for the existence test and the open alike.
bool FullPath(const wchar_t* path, std::wstring* full) {
  if (path == nullptr || path[0] == 0) return false;
  // A relative path grows by the host folder and a separator. need leaves the null out, so 259 is
  // the longest that fits the 260-character buffer.
  size_t need = wcslen(path) + (IsRelativePath(path) ? wcslen(GetHostExeDirectory()) + 1 : 0);
  if (need >= static_cast<size_t>(kPath)) return false;
  wchar_t buffer[kPath];
  if (!GetFullPath(path, buffer, kPath)) return false;
  *full = buffer;
  return true;
}

// Builds a block of fixed size: one byte per key character, zeros behind them, and a last byte
// that stays zero because of i + 1 < 128. Decrypt is given no key length, so the padding is part
// of what it receives.
void ReadXmlzKey(u8* block) {
  memset(block, 0, kKeyBlock);
  wchar_t file[kPath] = L"";
  CopyRegistryPath(file, kPath);
  wchar_t full[kPath] = L"";
  if (file[0] == 0)
    JoinHostPath(L"Vorel.ini", full, kPath);
  else
    GetFullPath(file, full, kPath);
  wchar_t value[kKeyBlock] = L"";
  GetPrivateProfileStringW(kXmlzKeySection, kXmlzKeyName, kXmlzKeyDefault, value, kKeyBlock, full);
  // The profile call falls back to the default only when the entry is absent. An entry that is
  // present but empty comes back empty and is caught here.
  if (value[0] == 0) wcscpy(value, kXmlzKeyDefault);
  for (size_t i = 0; i + 1 < kKeyBlock && value[i]; ++i) block[i] = static_cast<u8>(value[i]);
}

bool ReadWhole(const std::wstring& path, std::vector<u8>* data) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return false;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  bool ok = size >= 0 && size <= kMaxEncipheredFile && fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    try {
      data->resize(size);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  if (ok && size) ok = fread(data->data(), 1, size, f) == static_cast<size_t>(size);
  fclose(f);
  return ok;
}

}  // namespace

i32 CXMLParser::Load(const wchar_t* path) {
  VOREL_CALL_GUARD();
  std::wstring full;
  if (!FullPath(path, &full)) return 0;
  // The extension decides first. Otherwise an existing file is read as plain text, and when there
  // is none the same name with a z added is tried, so "a.xml" falls back to "a.xmlz".
  if (IsXmlzPath(path)) return LoadEnciphered(full);
  if (GetFileAttributesW(full.c_str()) != INVALID_FILE_ATTRIBUTES) return engine_.LoadText(Ansi(full.c_str()).get());
  if (full.size() + 1 >= static_cast<size_t>(kPath)) return 0;
  return LoadEnciphered(full + L"z");
}

i32 CXMLParser::LoadEnciphered(const std::wstring& path) {
  TVorelPtr<ISymmetryCrypt, 1> crypt;
  if (!crypt) return 0;
  std::vector<u8> data;
  if (!ReadWhole(path, &data)) return 0;
  // An empty file counts as an empty document and reaches neither the key nor Decrypt.
  if (data.empty()) return engine_.AssignText("");
  std::vector<u8> plain;
  try {
    // Room for twice the input and a null: the limit of 0x3FFFFFFF bytes gives 0x7FFFFFFF, the
    // largest signed 32-bit value.
    plain.assign(data.size() * 2 + 1, 0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  i32 length = static_cast<i32>(data.size() * 2);
  u8 key[kKeyBlock];
  ReadXmlzKey(key);
  // A file that does not decipher is no document: the one loaded before stays.
  if (!crypt->Decrypt(data.data(), static_cast<i32>(data.size()), key, plain.data(), &length)) return 0;
  // length goes in as the room available and comes back as the size of the text. For 100 input
  // bytes plain has 201, so 200 is the greatest length accepted, and plain[200] is still there for
  // the null.
  if (length < 0 || static_cast<size_t>(length) >= plain.size()) return 0;
  plain[length] = 0;
  return engine_.AssignText(reinterpret_cast<const char*>(plain.data()));
}

i32 CXMLParser::SetDoc(const wchar_t* text) {
  VOREL_CALL_GUARD();
  return engine_.AssignText(Ansi(text).get());
}

i32 CXMLParser::IsWellFormed() {
  VOREL_CALL_GUARD();
  return engine_.CheckWellFormed();
}

i32 CXMLParser::FindElement(const wchar_t* name) { return engine_.NextElement(Ansi(name).get()); }
i32 CXMLParser::FindChildElement(const wchar_t* name) { return engine_.NextChildElement(Ansi(name).get()); }

i32 CXMLParser::EnterElement() {
  VOREL_CALL_GUARD();
  return engine_.Descend();
}

i32 CXMLParser::LeaveElement() {
  VOREL_CALL_GUARD();
  return engine_.Ascend();
}

void CXMLParser::ResetChildPosition() {
  VOREL_CALL_GUARD();
  engine_.ResetChild();
}

void CXMLParser::ResetPosition() {
  VOREL_CALL_GUARD();
  engine_.ResetCurrent();
}

void CXMLParser::ResetToTop() {
  VOREL_CALL_GUARD();
  engine_.ClearCursor();
}

i32 CXMLParser::GetElementName(wchar_t* out, i32 capacity) { return CopyOut(engine_.ReadNodeName(), out, capacity); }
i32 CXMLParser::GetChildElementName(wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadTagName(engine_.Child()), out, capacity);
}
i32 CXMLParser::GetText(wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadData(engine_.Current()), out, capacity);
}
i32 CXMLParser::GetChildText(wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadData(engine_.Child()), out, capacity);
}
i32 CXMLParser::GetElementContent(wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadInnerMarkup(engine_.Current()), out, capacity);
}
i32 CXMLParser::GetAttribute(const wchar_t* name, wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadAttribute(engine_.Current(), Ansi(name).get()), out, capacity);
}
i32 CXMLParser::GetChildAttribute(const wchar_t* name, wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadAttribute(engine_.Child(), Ansi(name).get()), out, capacity);
}
i32 CXMLParser::GetAttributeName(i32 index, wchar_t* out, i32 capacity) {
  return CopyOut(engine_.ReadAttributeName(index), out, capacity);
}

i32 CXMLParser::FindNode(i32 kindMask) {
  VOREL_CALL_GUARD();
  return engine_.NextNode(kindMask);
}

i32 CXMLParser::GetNodeType() {
  VOREL_CALL_GUARD();
  return engine_.NodeKind();
}

// Mark names pass through the ANSI code page like other arguments, so names that differ only in
// characters the code page lacks reach the engine as the same name.
i32 CXMLParser::SavePosition(const wchar_t* name) { return engine_.MarkPosition(Ansi(name).get()); }
i32 CXMLParser::RestorePosition(const wchar_t* name) { return engine_.ReturnToMark(Ansi(name).get()); }

u32 CXMLParser::GetDocFlags() {
  VOREL_CALL_GUARD();
  return engine_.DocFlags();
}

void CXMLParser::SetDocFlags(u32 flags) {
  VOREL_CALL_GUARD();
  engine_.SetDocFlags(flags);
}

// The path is resolved as in Load, so a relative name means the same file for both.
i32 CXMLParser::Save(const wchar_t* path) {
  std::wstring full;
  if (!FullPath(path, &full)) return 0;
  return engine_.StoreText(Ansi(full.c_str()).get());
}

void CXMLParser::GetDoc(wchar_t* out, i32 capacity) { CopyOut(engine_.DocText(), out, capacity); }

// The element calls below, Add and Insert alike, end in this method or in ElementInt and differ
// only in the flags they combine with the caller's. A rule for new elements therefore belongs in
// these two.
i32 CXMLParser::Element(const wchar_t* name, const wchar_t* value, u32 flags) {
  return engine_.PlaceElement(Ansi(name).get(), Ansi(value).get(), flags);
}
i32 CXMLParser::ElementInt(const wchar_t* name, i32 value, u32 flags) {
  return engine_.PlaceElement(Ansi(name).get(), Number(value).c_str(), flags);
}

i32 CXMLParser::AddElementInt(const wchar_t* name, i32 value, u32 flags) { return ElementInt(name, value, flags); }
i32 CXMLParser::AddElement(const wchar_t* name, const wchar_t* value, u32 flags) {
  return Element(name, value, flags);
}
i32 CXMLParser::InsertElementInt(const wchar_t* name, i32 value, u32 flags) {
  return ElementInt(name, value, flags | kEditBefore);
}
i32 CXMLParser::InsertElement(const wchar_t* name, const wchar_t* value, u32 flags) {
  return Element(name, value, flags | kEditBefore);
}
i32 CXMLParser::AddChildElementInt(const wchar_t* name, i32 value, u32 flags) {
  return ElementInt(name, value, flags | kEditChild);
}
i32 CXMLParser::AddChildElement(const wchar_t* name, const wchar_t* value, u32 flags) {
  return Element(name, value, flags | kEditChild);
}
i32 CXMLParser::InsertChildElementInt(const wchar_t* name, i32 value, u32 flags) {
  return ElementInt(name, value, flags | kEditChild | kEditBefore);
}
i32 CXMLParser::InsertChildElement(const wchar_t* name, const wchar_t* value, u32 flags) {
  return Element(name, value, flags | kEditChild | kEditBefore);
}

// The number is written as decimal text and takes the same way as a string value. Number's
// temporary lives until the call returns, so its c_str() stays valid throughout.
i32 CXMLParser::SetAttributeInt(const wchar_t* name, i32 value) {
  return engine_.WriteAttribute(engine_.Current(), Ansi(name).get(), Number(value).c_str());
}
i32 CXMLParser::SetAttribute(const wchar_t* name, const wchar_t* value) {
  return engine_.WriteAttribute(engine_.Current(), Ansi(name).get(), Ansi(value).get());
}
i32 CXMLParser::SetChildAttributeInt(const wchar_t* name, i32 value) {
  return engine_.WriteAttribute(engine_.Child(), Ansi(name).get(), Number(value).c_str());
}
i32 CXMLParser::SetChildAttribute(const wchar_t* name, const wchar_t* value) {
  return engine_.WriteAttribute(engine_.Child(), Ansi(name).get(), Ansi(value).get());
}

// Unlike the element calls, the sub-document calls take no flags from the caller; each one fixes
// its own.
i32 CXMLParser::AddSubDoc(const wchar_t* markup) { return engine_.InsertMarkup(Ansi(markup).get(), 0); }
i32 CXMLParser::InsertSubDoc(const wchar_t* markup) {
  return engine_.InsertMarkup(Ansi(markup).get(), kEditBefore);
}
void CXMLParser::GetSubDoc(wchar_t* out, i32 capacity) {
  CopyOut(engine_.ReadOuterMarkup(engine_.Current()), out, capacity);
}
i32 CXMLParser::AddChildSubDoc(const wchar_t* markup) {
  return engine_.InsertMarkup(Ansi(markup).get(), kEditChild);
}
i32 CXMLParser::InsertChildSubDoc(const wchar_t* markup) {
  return engine_.InsertMarkup(Ansi(markup).get(), kEditChild | kEditBefore);
}
void CXMLParser::GetChildSubDoc(wchar_t* out, i32 capacity) {
  CopyOut(engine_.ReadOuterMarkup(engine_.Child()), out, capacity);
}

i32 CXMLParser::AddNode(i32 kind, const wchar_t* text) { return engine_.PlaceNode(kind, Ansi(text).get(), 0); }
i32 CXMLParser::InsertNode(i32 kind, const wchar_t* text) {
  return engine_.PlaceNode(kind, Ansi(text).get(), kEditBefore);
}

i32 CXMLParser::RemoveElement() {
  VOREL_CALL_GUARD();
  return engine_.RemoveCurrentElement();
}

i32 CXMLParser::RemoveChildElement() {
  VOREL_CALL_GUARD();
  return engine_.RemoveChildElement();
}

i32 CXMLParser::RemoveNode() {
  VOREL_CALL_GUARD();
  return engine_.CutNode();
}

// Adding and setting an attribute are one operation here, so a change to the Set methods changes
// these four as well.
i32 CXMLParser::AddAttributeInt(const wchar_t* name, i32 value) { return SetAttributeInt(name, value); }
i32 CXMLParser::AddAttribute(const wchar_t* name, const wchar_t* value) { return SetAttribute(name, value); }
i32 CXMLParser::AddChildAttributeInt(const wchar_t* name, i32 value) { return SetChildAttributeInt(name, value); }
i32 CXMLParser::AddChildAttribute(const wchar_t* name, const wchar_t* value) {
  return SetChildAttribute(name, value);
}

// The integer forms fix the flags at 0; the string forms pass on the caller's.
i32 CXMLParser::SetTextInt(i32 value) {
  VOREL_CALL_GUARD();
  return engine_.WriteData(engine_.Current(), Number(value).c_str(), 0);
}
i32 CXMLParser::SetText(const wchar_t* text, u32 flags) {
  return engine_.WriteData(engine_.Current(), Ansi(text).get(), flags);
}
i32 CXMLParser::SetChildTextInt(i32 value) {
  VOREL_CALL_GUARD();
  return engine_.WriteData(engine_.Child(), Number(value).c_str(), 0);
}
i32 CXMLParser::SetChildText(const wchar_t* text, u32 flags) {
  return engine_.WriteData(engine_.Child(), Ansi(text).get(), flags);
}

i32 CXMLParser::SetElementContent(const wchar_t* markup) { return engine_.ReplaceInnerMarkup(Ansi(markup).get()); }

void CXMLParser::IndentDoc() {
  VOREL_CALL_GUARD();
  engine_.IndentDocument();
}

VOREL_REGISTER_COMPONENT(CXMLParser);

}  // namespace Vorel
