/*
 * Serves typed values and attributes from XML files in one folder, enciphered when Init was given
 * a key. Init has to come first, as GetDocument finds nothing without a folder. A getter takes
 * lock_ and goes through ReadValue, GetDocument and Walk to a UTF-8 text, which it then converts.
 * A setter turns its value into text, and WriteValue puts it into the cached tree and saves the
 * whole file. Documents stay in memory until the next successful Init or ComponentFinalize, so
 * later changes made to a file from outside are not seen.
 */
#include "storage/TXMLConfig.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "framework/SlimLock.h"
#include "storage/TXMLConfigAddress.h"
#include "tinyxml.h"
#include "vorel/ISymmetryCrypt.h"

namespace Vorel {

using namespace xmlconfig;

namespace {

const u32 kKeyBytes = 16;
const DWORD kMaxFileBytes = 0x7FFFFF00;  // the cipher counts in signed 32-bit lengths

// Reads leading digits and ignores what follows: "12px" gives 12, and a text without digits gives
// 0. Values out of range stop at the limits, so "99999999999" gives 2147483647.
i32 ParseInt(const std::string& text) {
  const char* p = text.c_str();
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Held at 2147483648 after each digit, so the next multiplication cannot overflow. Negated,
    // that is the smallest i32; the positive case is lowered by one at the end.
    if (v > 0x80000000LL) v = 0x80000000LL;
  }
  if (negative) return static_cast<i32>(-v);
  return v > 0x7FFFFFFFLL ? 0x7FFFFFFF : static_cast<i32>(v);
}

// A text without a number gives 0, not the caller's default. The decimal point follows the C
// locale, as it does in FormatFloat.
double ParseFloat(const std::string& text) { return strtod(text.c_str(), nullptr); }

std::string FormatInt(i32 value) {
  char buffer[128];
  snprintf(buffer, sizeof(buffer), "%d", value);
  return buffer;
}

// Six decimals are kept: 2.5 is stored as "2.500000" and 0.0000001 as "0.000000".
std::string FormatFloat(double value) {
  char buffer[400];  // "%f" of the largest double needs 317 characters
  snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

// One buffer per operation and calling thread: a returned text stays valid until that thread
// asks the same operation again, whichever instance it asks.
const wchar_t* KeepResult(int operation, std::wstring&& text) {
  // The buffers are shared by all instances, so the lock_ of one instance could not protect them.
  static SlimLock lock;
  static std::map<DWORD, std::wstring> buffers[2];
  std::lock_guard<SlimLock> hold(lock);
  // Entries of a std::map do not move when another thread adds its own, so pointers handed out
  // earlier stay valid.
  std::wstring& slot = buffers[operation][GetCurrentThreadId()];
  slot = std::move(text);
  return slot.c_str();
}

bool ReadWholeFile(const std::wstring& path, std::string* data) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  // An empty file counts as a failure, as does one too long for the cipher.
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= kMaxFileBytes;
  DWORD got = 0;
  if (ok) {
    data->assign(static_cast<size_t>(size.QuadPart), '\0');
    ok = ReadFile(file, &(*data)[0], static_cast<DWORD>(size.QuadPart), &got, nullptr) && got == data->size();
  }
  CloseHandle(file);
  return ok;
}

// Written beside the file first and moved over it, so that a failed write leaves the old file.
// 0, or the error that stopped it.
DWORD WriteReplacing(const std::wstring& path, const std::string& bytes) {
  std::wstring temp = path + L".tmp";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0, error = 0;
  if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || !FlushFileBuffers(file)) {
    // Fetched before CloseHandle, which may change the last error.
    error = GetLastError();
  } else if (written != bytes.size()) {
    // A short write that reports success sets no error code, so one is supplied.
    error = ERROR_HANDLE_DISK_FULL;
  }
  // The file was opened without sharing, so it has to be closed before it can be moved.
  CloseHandle(file);
  if (error == 0 && !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
  }
  if (error != 0) DeleteFileW(temp.c_str());
  return error;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The parse folds every run of white space in a text to one blank and cuts it at both ends; a
// value that would change so is written as CDATA, which reads back as written (unless it holds
// the CDATA end itself).
bool KeepsItsSpaceOnlyAsCData(const std::string& value) {
  // An empty value needs no text node, and "]]>" would end the CDATA section early.
  if (value.empty() || value.find("]]>") != std::string::npos) return false;
  if (IsXmlSpace(value.front()) || IsXmlSpace(value.back())) return true;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\t' || value[i] == '\n' || value[i] == '\r') return true;
    // A single blank between words survives the parse: "a b" stays plain text, while "a  b" needs
    // CDATA.
    if (value[i] == ' ' && i + 1 < value.size() && IsXmlSpace(value[i + 1])) return true;
  }
  return false;
}

// No exception may leave an interface operation; running out of memory reads as not found.
template <class R, class F>
R NoThrow(R fallback, F&& body) {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

}  // namespace

CTXMLConfig::CTXMLConfig() = default;
CTXMLConfig::~CTXMLConfig() = default;

// Everything that is checked or fetched comes before the lock, and members change only afterwards,
// so an Init that answers 0 leaves the previous folder, key and documents in use. A null key means
// plain files.
i32 CTXMLConfig::Init(const wchar_t* folder, const u8* key, u32 keyLength) {
  if (folder == nullptr) return 0;
  if (key != nullptr && keyLength < kKeyBytes) return 0;  // the cipher reads 16 bytes
  wchar_t full[260];
  // A relative folder that would be cut to fit would name another folder.
  if (IsRelativePath(folder) && StrLen(GetHostExeDirectory()) + 1 + StrLen(folder) >= GetMaxPathChars()) return 0;
  if (!GetFullPath(folder, full, GetMaxPathChars())) return 0;
  ISymmetryCrypt* crypt = nullptr;
  if (key != nullptr && !GetSharedComponent(&crypt)) return 0;
  std::unique_ptr<u8[]> copy;
  if (key != nullptr) {
    // Init does not run inside NoThrow, so a failed allocation is reported as null and not thrown.
    copy.reset(new (std::nothrow) u8[keyLength]);
    if (!copy) return 0;
    memcpy(copy.get(), key, keyLength);
  }

  std::lock_guard<SlimLock> hold(lock_);
  folder_ = full;
  crypt_ = crypt;
  key_ = std::move(copy);
  keyLength_ = key != nullptr ? keyLength : 0;
  documents_.clear();  // documents of the previous folder or key must not be saved into this one
  return 1;
}

// folder_ must not be empty, as back() needs a character; GetDocument checks that first.
std::wstring CTXMLConfig::FilePath(const wchar_t* file) const {
  std::wstring path = folder_;
  if (path.back() != L'\\') path += L'\\';
  return path + file;
}

// Call with lock_ held. The pointer leads into documents_ and must not be used after the lock is
// released, since Init may clear them.
CTXMLConfig::Document* CTXMLConfig::GetDocument(const wchar_t* file) {
  if (file == nullptr || folder_.empty()) return nullptr;
  auto it = documents_.find(file);
  if (it != documents_.end()) return &it->second;

  std::wstring path = FilePath(file);
  Document doc;
  doc.xml.reset(new TiXmlDocument);
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    if (!LoadDocument(path, &doc)) return nullptr;
  } else {
    // A missing file is created at once with nothing but a declaration, even when the caller only
    // wants to read.
    doc.xml->LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    if (!SaveDocument(path, doc.xml.get())) return nullptr;
  }
  // Entered only after loading or creating succeeded, so a file that could not be read is tried
  // again at the next call. A damaged one is kept and not parsed again.
  Document& kept = documents_[file];
  kept = std::move(doc);
  return &kept;
}

// False only when the file yields no bytes. A document that cannot be deciphered or parsed still
// answers true, with damaged set, so that GetDocument keeps it and WriteValue can refuse it.
bool CTXMLConfig::LoadDocument(const std::wstring& path, Document* doc) {
  std::string data, text;
  if (!ReadWholeFile(path, &data)) {
    LogError(L"[CTXMLConfig::LoadDocument] %s is empty or cannot be read; defaults are read", path.c_str());
    return false;
  }
  // Without a key the bytes are already the text and are swapped over, which spares a copy of the
  // file.
  bool read = key_ ? Decipher(data, &text) : (text.swap(data), true);
  if (read) {
    doc->xml->Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    read = !doc->xml->Error();
  }
  if (!read) {
    doc->damaged = true;
    LogError(L"[CTXMLConfig::LoadDocument] %s cannot be deciphered or parsed; defaults are read and the file is "
             L"left as it is",
             path.c_str());
  }
  return true;
}

bool CTXMLConfig::Decipher(const std::string& data, std::string* text) {
  std::vector<u8> plain(data.size() + 2, 0);
  // Passes the room in and brings the text length back. ReadWholeFile limits the size to
  // 0x7FFFFF00, so even with the two extra bytes it fits an i32.
  i32 length = static_cast<i32>(plain.size());
  if (!crypt_->Decrypt(reinterpret_cast<const u8*>(data.data()), static_cast<i32>(data.size()), key_.get(),
                      plain.data(), &length)) {
    return false;
  }
  text->assign(reinterpret_cast<const char*>(plain.data()), length);
  return true;
}

bool CTXMLConfig::Encipher(const std::string& text, std::string* out) {
  // Rounds to a multiple of 8 with 17 to 24 bytes to spare: 5 bytes of text get 24, and 8 bytes
  // get 32. The string is then cut to the length the cipher reports.
  out->assign((text.size() + 24) / 8 * 8, '\0');
  i32 length = 0;
  crypt_->Encrypt(reinterpret_cast<const u8*>(text.c_str()), static_cast<i32>(text.size()), key_.get(),
                 reinterpret_cast<u8*>(&(*out)[0]), &length);
  out->resize(length);
  return length > 0;
}

bool CTXMLConfig::SaveDocument(const std::wstring& path, TiXmlDocument* xml) {
  TiXmlPrinter printer;
  xml->Accept(&printer);
  std::string text(printer.CStr(), printer.Size()), bytes;
  // Enciphering comes before anything on disk is touched, so its failure leaves the file as it
  // was.
  if (key_) {
    if (!Encipher(text, &bytes)) return false;
  } else {
    bytes.swap(text);
  }
  if (GetFileAttributesW(folder_.c_str()) == INVALID_FILE_ATTRIBUTES && !EnsureParentFolder(path.c_str())) return false;
  DWORD error = WriteReplacing(path, bytes);
  if (error == 0) return true;
  LogError(L"[CTXMLConfig::SaveDocument] cannot write %s, error %u", path.c_str(), error);
  return false;
}

// The address and attribute name are checked before GetDocument, so a malformed request neither
// loads nor creates a file. A null attr asks for the element's own text.
bool CTXMLConfig::ReadValue(const wchar_t* file, const wchar_t* path, const wchar_t* attr, std::string* value) {
  std::vector<Step> steps;
  std::string attrName;
  if (path == nullptr || !ParseAddress(path, &steps)) return false;
  if (attr != nullptr && !ToUtf8(attr, &attrName)) return false;
  Document* doc = GetDocument(file);
  if (doc == nullptr) return false;
  TiXmlElement* element = Walk(doc->xml.get(), steps, false);
  if (element == nullptr) return false;
  // GetText answers null when the element has no child or its first child is not text, so an empty
  // element reads as not found and the caller gets the default.
  const char* found = attr == nullptr ? element->GetText() : element->Attribute(attrName.c_str());
  if (found == nullptr) return false;
  value->assign(found);
  return true;
}

i32 CTXMLConfig::WriteValue(const wchar_t* file, const wchar_t* path, const wchar_t* attr, const std::string& value) {
  std::vector<Step> steps;
  std::string attrName;
  if (path == nullptr || !ParseAddress(path, &steps)) return 0;
  // The name is checked because an invalid one would be saved into a file that could not be parsed
  // again.
  if (attr != nullptr && (!ToUtf8(attr, &attrName) || !IsValidName(attrName))) return 0;
  Document* doc = GetDocument(file);
  if (doc == nullptr) return 0;
  if (doc->damaged) {
    LogError(L"[CTXMLConfig::WriteValue] %s was not read whole; it is not written over", FilePath(file).c_str());
    return 0;
  }
  TiXmlElement* element = Walk(doc->xml.get(), steps, true);
  if (element == nullptr) return 0;
  if (attr != nullptr) {
    element->SetAttribute(attrName, value);
  } else {
    for (TiXmlNode* child = element->FirstChild(); child != nullptr; child = child->NextSibling()) {
      if (child->ToText() == nullptr) continue;
      // RemoveChild deletes the node, so the loop has to end here and not ask it for its sibling.
      // Child elements are left in place.
      element->RemoveChild(child);
      break;
    }
    // An empty value leaves the element without text, which ReadValue later reports as not found.
    if (!value.empty()) {
      TiXmlText* text = new TiXmlText(value);
      text->SetCDATA(KeepsItsSpaceOnlyAsCData(value));
      // The element takes ownership of the node, so it is not deleted here.
      element->LinkEndChild(text);
    }
  }
  return SaveDocument(FilePath(file), doc->xml.get()) ? 1 : 0;
}

i32 CTXMLConfig::WriteWide(const wchar_t* file, const wchar_t* path, const wchar_t* attr, const wchar_t* text) {
  std::string value;
  if (!ToUtf8(text, &value)) return 0;
  return WriteValue(file, path, attr, value);
}

// The default stands for a missing value or an exception; a text that is found but holds no number
// gives 0 through ParseInt.
i32 CTXMLConfig::GetInt(const wchar_t* file, const wchar_t* path, i32 def) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(def, [&] {
    std::string value;
    return ReadValue(file, path, nullptr, &value) ? ParseInt(value) : def;
  });
}

double CTXMLConfig::GetFloat(const wchar_t* file, const wchar_t* path, double def) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(def, [&] {
    std::string value;
    return ReadValue(file, path, nullptr, &value) ? ParseFloat(value) : def;
  });
}

// The default is handed back as the caller's own pointer, while a found text lives in the calling
// thread's buffer. Copy it before asking again.
const wchar_t* CTXMLConfig::GetString(const wchar_t* file, const wchar_t* path, const wchar_t* def) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(def, [&] {
    std::string value;
    std::wstring text;
    if (!ReadValue(file, path, nullptr, &value) || !ToWide(value, &text)) return def;
    return KeepResult(0, std::move(text));
  });
}

i32 CTXMLConfig::GetAttrInt(const wchar_t* file, const wchar_t* path, const wchar_t* attr, i32 def) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(def, [&] {
    std::string value;
    // A null attribute has to be caught here, because ReadValue would take it as a request for the
    // element's text.
    return attr != nullptr && ReadValue(file, path, attr, &value) ? ParseInt(value) : def;
  });
}

double CTXMLConfig::GetAttrFloat(const wchar_t* file, const wchar_t* path, const wchar_t* attr, double def) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(def, [&] {
    std::string value;
    return attr != nullptr && ReadValue(file, path, attr, &value) ? ParseFloat(value) : def;
  });
}

const wchar_t* CTXMLConfig::GetAttrString(const wchar_t* file, const wchar_t* path, const wchar_t* attr,
                                          const wchar_t* def) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(def, [&] {
    std::string value;
    std::wstring text;
    if (attr == nullptr || !ReadValue(file, path, attr, &value) || !ToWide(value, &text)) return def;
    // A slot of its own, so a text from GetString stays valid across this call on the same thread.
    return KeepResult(1, std::move(text));
  });
}

i32 CTXMLConfig::SetInt(const wchar_t* file, const wchar_t* path, i32 value) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(0, [&] {
    return WriteValue(file, path, nullptr, FormatInt(value));
  });
}

i32 CTXMLConfig::SetFloat(const wchar_t* file, const wchar_t* path, double value) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(0, [&] {
    return WriteValue(file, path, nullptr, FormatFloat(value));
  });
}

i32 CTXMLConfig::SetString(const wchar_t* file, const wchar_t* path, const wchar_t* text) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(0, [&] {
    return WriteWide(file, path, nullptr, text);
  });
}

i32 CTXMLConfig::SetAttrInt(const wchar_t* file, const wchar_t* path, const wchar_t* attr, i32 value) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(0, [&] {
    // A null attribute is refused, as WriteValue would otherwise replace the element's text.
    return attr != nullptr ? WriteValue(file, path, attr, FormatInt(value)) : 0;
  });
}

i32 CTXMLConfig::SetAttrFloat(const wchar_t* file, const wchar_t* path, const wchar_t* attr, double value) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(0, [&] {
    return attr != nullptr ? WriteValue(file, path, attr, FormatFloat(value)) : 0;
  });
}

i32 CTXMLConfig::SetAttrString(const wchar_t* file, const wchar_t* path, const wchar_t* attr, const wchar_t* text) {
  std::lock_guard<SlimLock> hold(lock_);
  return NoThrow(0, [&] {
    return attr != nullptr ? WriteWide(file, path, attr, text) : 0;
  });
}

// Nothing has to be saved here, since each setter writes its file before it returns. key_ and
// crypt_ go together, because a set key_ makes loading and saving call crypt_.
void CTXMLConfig::ComponentFinalize() {
  std::lock_guard<SlimLock> hold(lock_);
  documents_.clear();
  key_.reset();
  keyLength_ = 0;
  crypt_ = nullptr;
}

VOREL_REGISTER_COMPONENT(CTXMLConfig);

}  // namespace Vorel
