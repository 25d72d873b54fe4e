/*
 * Keeps an XML tree in doc_ and serves it through a cursor made of level_, whose children are
 * searched, and current_, the child that the reading and editing calls work on. FindElement moves
 * along a level, EnterElement and LeaveElement move between levels, and AddElement and
 * RemoveElement shift the cursor as they edit. Text crosses the interface as UTF-16 and is
 * converted to UTF-8 for TinyXML. Nodes belong to the tree, so code that deletes them must also
 * drop the cursor and saved positions pointing at them.
 */
#include "TinyXMLParser.h"

#include <windows.h>

#include <new>
#include <string>

using Vorel::i32;

namespace {

// The length -1 makes the API count the terminator, hence n - 1: a two-byte character gives n = 3
// and a string of size 2.
std::string Utf8(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return std::string();
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(n - 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const char* text) {
  if (text == nullptr || text[0] == '\0') return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring out(n - 1, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
  return out;
}

// The length counts characters including the terminator. Longer text is cut and still returns 1:
// "hello" with length 4 gives "hel". Null text gives an empty string and 1.
i32 CopyOut(const char* text, wchar_t* out, i32 length) {
  if (out == nullptr || length < 1) return 0;
  std::wstring w = Wide(text);
  size_t n = w.size() < static_cast<size_t>(length - 1) ? w.size() : static_cast<size_t>(length - 1);
  w.copy(out, n);
  out[n] = L'\0';
  return 1;
}

bool ReadWhole(const wchar_t* path, std::string* out) {
  HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char buffer[16384];
  DWORD n = 0;
  // ok separates a read error from the end of the file, since both end the loop. After an error,
  // out may hold part of the bytes.
  bool ok = true;
  while ((ok = ReadFile(f, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0) out->append(buffer, n);
  CloseHandle(f);
  return ok;
}

bool WriteWhole(const wchar_t* path, const std::string& bytes) {
  HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
  // The flush stands first so that it runs even after a short write, and the data is pushed to
  // disk before SaveFile renames the file over the target.
  ok = FlushFileBuffers(f) && ok;
  CloseHandle(f);
  return ok;
}

// Climbs from the second node to the root; a null second node gives false, which covers saved
// positions without a current element.
bool IsAncestorOrSelf(const TiXmlNode* node, const TiXmlNode* of) {
  for (const TiXmlNode* p = of; p != nullptr; p = p->Parent()) {
    if (p == node) return true;
  }
  return false;
}

}  // namespace

// Texts come back exactly as they were saved: white space is kept, and a text of white space
// alone, which TinyXML drops when it reads, is written as a CDATA section.
CTinyXMLParser::CTinyXMLParser() : level_(&doc_) { TiXmlBase::SetCondenseWhiteSpace(false); }

// Callers handle empty text first, because it would pass this test as white space and become a
// CDATA section.
static TiXmlText TextNode(const wchar_t* text) {
  TiXmlText node(Utf8(text));
  node.SetCDATA(node.ValueStr().find_first_not_of(" \t\r\n\v\f") == std::string::npos);
  return node;
}

// Clearing the document deletes its nodes, so the saved positions and the cursor have to be reset
// together with it.
void CTinyXMLParser::Clear() {
  doc_.Clear();
  doc_.ClearError();
  saved_.clear();
  ResetToTop();
}

i32 CTinyXMLParser::LoadFile(const wchar_t* path) {
  Clear();
  std::string text;
  if (path == nullptr || !ReadWhole(path, &text)) return 0;
  if (text.empty()) return 1;  // an empty file is an empty document
  doc_.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  // A parse error may leave a partial tree behind; it is dropped, so a failed load ends with an
  // empty document.
  if (doc_.Error()) {
    Clear();
    return 0;
  }
  return 1;
}

// Starts after current_, or at the first child when there is none; a null name matches any
// element. With children a, b, a, searching for "a" finds the first, then the third, then returns
// 0. A failed search leaves current_ on the last match, so it can still be read.
i32 CTinyXMLParser::FindElement(const wchar_t* name) {
  if (exhausted_) return 0;
  std::string wanted = Utf8(name);
  TiXmlElement* e = current_ != nullptr ? current_->NextSiblingElement() : level_->FirstChildElement();
  for (; e != nullptr; e = e->NextSiblingElement()) {
    if (name == nullptr || e->ValueStr() == wanted) {
      current_ = e;
      return 1;
    }
  }
  exhausted_ = true;
  return 0;
}

i32 CTinyXMLParser::EnterElement() {
  if (current_ == nullptr) return 1;
  level_ = current_;
  current_ = nullptr;
  exhausted_ = false;
  return 1;
}

i32 CTinyXMLParser::LeaveElement() {
  if (level_ == &doc_ || level_->Parent() == nullptr) return 0;
  // The element just left becomes current, so the next FindElement goes on with its following
  // sibling.
  current_ = level_->ToElement();
  level_ = level_->Parent();
  exhausted_ = false;
  return 1;
}

i32 CTinyXMLParser::GetElementName(wchar_t* out, i32 length) {
  if (current_ == nullptr) return 0;
  return CopyOut(current_->Value(), out, length);
}

// Stays in the same level but lets the next search begin again at its first child.
void CTinyXMLParser::ResetLevel() {
  current_ = nullptr;
  exhausted_ = false;
}

void CTinyXMLParser::ResetToTop() {
  level_ = &doc_;
  ResetLevel();
}

// An element without text returns 1 and an empty string; 0 means no current element or an unusable
// buffer.
i32 CTinyXMLParser::GetText(wchar_t* out, i32 length) {
  if (current_ == nullptr) return 0;
  return CopyOut(current_->GetText(), out, length);
}

i32 CTinyXMLParser::GetAttribute(const wchar_t* name, wchar_t* out, i32 length) {
  if (current_ == nullptr || name == nullptr) return 0;
  const char* value = current_->Attribute(Utf8(name).c_str());
  if (value == nullptr) return 0;
  return CopyOut(value, out, length);
}

// The index starts at 1 and counts elements only. The cursor does not move, so this can be called
// in the middle of a search.
i32 CTinyXMLParser::GetChildName(i32 index, wchar_t* out, i32 length) {
  if (index < 1) return 0;
  TiXmlElement* e = level_->FirstChildElement();
  for (i32 i = 1; e != nullptr && i < index; ++i) e = e->NextSiblingElement();
  if (e == nullptr) return 0;
  return CopyOut(e->Value(), out, length);
}

i32 CTinyXMLParser::SavePosition(const wchar_t* name) {
  if (name == nullptr) return 0;
  saved_[name] = Position{level_, current_};
  return 1;
}

// An unknown name leaves the cursor alone. The entry stays stored, so it can be restored again.
void CTinyXMLParser::RestorePosition(const wchar_t* name) {
  if (name == nullptr) return;
  auto it = saved_.find(name);
  if (it == saved_.end()) return;
  level_ = it->second.level;
  current_ = it->second.current;
  exhausted_ = false;
}

// Written beside the target first, so that a failed save leaves the old file as it was.
i32 CTinyXMLParser::SaveFile(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return 0;
  TiXmlPrinter printer;
  printer.SetIndent("  ");
  doc_.Accept(&printer);
  std::wstring temp = std::wstring(path) + L".tmp";
  if (!WriteWhole(temp.c_str(), printer.Str())) {
    DeleteFileW(temp.c_str());
    return 0;
  }
  // The temporary file lies in the target's folder, so this is a rename within one volume and
  // needs no copying.
  if (!MoveFileExW(temp.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
    DeleteFileW(temp.c_str());
    return 0;
  }
  return 1;
}

// Inserts after current_, or at the end of the level when there is none, so repeated calls keep
// their order. For a child, call EnterElement first. The last parameter is ignored.
i32 CTinyXMLParser::AddElement(const wchar_t* name, const wchar_t* text, i32) {
  std::string tag = Utf8(name);
  if (tag.empty()) return 0;
  TiXmlElement element(tag);
  if (text != nullptr && text[0] != L'\0') element.InsertEndChild(TextNode(text));
  TiXmlNode* added = current_ != nullptr ? level_->InsertAfterChild(current_, element) : level_->InsertEndChild(element);
  if (added == nullptr) return 0;
  // TinyXML inserts a clone, so the cursor must take the returned node and not the local element.
  current_ = added->ToElement();
  exhausted_ = false;
  return 1;
}

// Overwrites the value if the attribute already exists.
i32 CTinyXMLParser::AddAttributeInt(const wchar_t* name, i32 value) {
  if (current_ == nullptr || name == nullptr || name[0] == L'\0') return 0;
  current_->SetAttribute(Utf8(name), value);
  return 1;
}

i32 CTinyXMLParser::AddAttributeText(const wchar_t* name, const wchar_t* text) {
  if (current_ == nullptr || name == nullptr || name[0] == L'\0') return 0;
  current_->SetAttribute(Utf8(name), Utf8(text));
  return 1;
}

// Changes an existing attribute only; a missing one gives 0.
i32 CTinyXMLParser::SetAttributeText(const wchar_t* name, const wchar_t* text) {
  if (current_ == nullptr || name == nullptr || current_->Attribute(Utf8(name).c_str()) == nullptr) return 0;
  current_->SetAttribute(Utf8(name), Utf8(text));
  return 1;
}

i32 CTinyXMLParser::SetAttributeInt(const wchar_t* name, i32 value) { return AddAttributeInt(name, value); }

i32 CTinyXMLParser::AddNode(i32 type, const wchar_t* text) {
  if (type != kNodeDeclaration || text == nullptr) return 0;
  for (TiXmlNode* n = doc_.FirstChild(); n != nullptr; n = n->NextSibling()) {
    if (n->ToDeclaration() != nullptr) return 0;
  }
  TiXmlDocument parsed;
  // TinyXML itself parses the declaration in a scratch document, so text such as xml version="1.0"
  // is split into its fields, and text that yields no declaration is refused.
  parsed.Parse(("<?" + Utf8(text) + "?>").c_str(), nullptr, TIXML_ENCODING_UTF8);
  TiXmlNode* first = parsed.FirstChild();
  if (parsed.Error() || first == nullptr || first->ToDeclaration() == nullptr) return 0;
  TiXmlNode* front = doc_.FirstChild();
  TiXmlNode* added = front != nullptr ? doc_.InsertBeforeChild(front, *first) : doc_.InsertEndChild(*first);
  return added != nullptr ? 1 : 0;
}

// The cursor steps back to the previous sibling element, or to none. With a, b, c and b removed, a
// becomes current and the next search continues at c, unless the level is already exhausted.
i32 CTinyXMLParser::RemoveElement() {
  if (current_ == nullptr) return 0;
  TiXmlElement* removed = current_;
  TiXmlNode* previous = removed->PreviousSibling();
  while (previous != nullptr && previous->ToElement() == nullptr) previous = previous->PreviousSibling();
  current_ = previous != nullptr ? previous->ToElement() : nullptr;
  // Must run before RemoveChild, which frees the nodes whose parent links this check follows.
  ForgetPositionsIn(removed);
  level_->RemoveChild(removed);
  return 1;
}

void CTinyXMLParser::ForgetPositionsIn(const TiXmlNode* removed) {
  for (auto it = saved_.begin(); it != saved_.end();) {
    // The second test catches a position saved in the parent level with the removed element as its
    // current one.
    bool inside = IsAncestorOrSelf(removed, it->second.level) || IsAncestorOrSelf(removed, it->second.current);
    it = inside ? saved_.erase(it) : std::next(it);
  }
}

// Replaces only the direct text nodes; child elements stay. Null or empty text just removes the
// old text.
i32 CTinyXMLParser::SetText(const wchar_t* text) {
  if (current_ == nullptr) return 0;
  for (TiXmlNode* n = current_->FirstChild(); n != nullptr;) {
    TiXmlNode* next = n->NextSibling();
    if (n->ToText() != nullptr) current_->RemoveChild(n);
    n = next;
  }
  if (text == nullptr || text[0] == L'\0') return 1;
  TiXmlText node = TextNode(text);
  // The text goes in front because TinyXML's GetText looks only at the first child.
  TiXmlNode* front = current_->FirstChild();
  TiXmlNode* added = front != nullptr ? current_->InsertBeforeChild(front, node) : current_->InsertEndChild(node);
  return added != nullptr ? 1 : 0;
}

// Returns null for another id or when memory runs out. The caller ends the object with Release.
extern "C" Vorel::IComponent* CreateComponent(Vorel::u32 id, Vorel::u32) {
  if (id != CTinyXMLParser::DefaultComponentID) return nullptr;
  return new (std::nothrow) CTinyXMLParser();
}
