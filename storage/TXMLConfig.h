/*
 * Declares a component through which callers read and write single values in XML files, each named
 * by a file, an element path and, in the Attr forms, an attribute. Getters take a default value,
 * setters return a status. Behind them the object keeps a map of documents, a cipher with its key,
 * and one lock. Until Init has run, crypt_ and key_ are null.
 */
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/SlimLock.h"
#include "framework/StringManipulate.h"
#include "vorel/ISymmetryCrypt.h"
#include "vorel/ITXMLConfig.h"

// The names alone are enough for the pointer and unique_ptr uses below and keep tinyxml.h out of
// the includers.
class TiXmlDocument;
class TiXmlElement;

namespace Vorel {

class CTXMLConfig : public TComponentImpl<ITXMLConfig, CTXMLConfig, 0x2000011, 1, 0>,
                    public TLogHelp<CTXMLConfig, 0x2000011>,
                    public StringManipulate<CTXMLConfig>,
                    public FileManipulate<CTXMLConfig> {
 public:
  CTXMLConfig();
  // Destroying documents_ deletes TiXmlDocument objects, so the bodies of the destructor and the
  // constructor must stand where tinyxml.h is included. Defaulted in this header they would fail
  // to compile for an includer that knows only the forward declaration.
  ~CTXMLConfig() override;

  i32 Init(const wchar_t* folder, const u8* key, u32 keyLength) override;
  i32 GetInt(const wchar_t* file, const wchar_t* path, i32 def) override;
  double GetFloat(const wchar_t* file, const wchar_t* path, double def) override;
  const wchar_t* GetString(const wchar_t* file, const wchar_t* path, const wchar_t* def) override;
  i32 GetAttrInt(const wchar_t* file, const wchar_t* path, const wchar_t* attr, i32 def) override;
  double GetAttrFloat(const wchar_t* file, const wchar_t* path, const wchar_t* attr, double def) override;
  const wchar_t* GetAttrString(const wchar_t* file, const wchar_t* path, const wchar_t* attr,
                               const wchar_t* def) override;
  i32 SetInt(const wchar_t* file, const wchar_t* path, i32 value) override;
  i32 SetFloat(const wchar_t* file, const wchar_t* path, double value) override;
  i32 SetString(const wchar_t* file, const wchar_t* path, const wchar_t* text) override;
  i32 SetAttrInt(const wchar_t* file, const wchar_t* path, const wchar_t* attr, i32 value) override;
  i32 SetAttrFloat(const wchar_t* file, const wchar_t* path, const wchar_t* attr, double value) override;
  i32 SetAttrString(const wchar_t* file, const wchar_t* path, const wchar_t* attr, const wchar_t* text) override;
  void ComponentFinalize() override;

 private:
  struct Document {
    std::unique_ptr<TiXmlDocument> xml;
    bool damaged = false;  // the file exists but could not be read whole: never written over
  };

  Document* GetDocument(const wchar_t* file);
  bool LoadDocument(const std::wstring& path, Document* doc);
  bool SaveDocument(const std::wstring& path, TiXmlDocument* xml);
  bool Encipher(const std::string& text, std::string* out);
  bool Decipher(const std::string& data, std::string* text);
  // Element text (attr null) or attribute value, UTF-8; false when not found.
  bool ReadValue(const wchar_t* file, const wchar_t* path, const wchar_t* attr, std::string* value);
  i32 WriteValue(const wchar_t* file, const wchar_t* path, const wchar_t* attr, const std::string& value);
  i32 WriteWide(const wchar_t* file, const wchar_t* path, const wchar_t* attr, const wchar_t* text);
  std::wstring FilePath(const wchar_t* file) const;

  std::wstring folder_;
  ISymmetryCrypt* crypt_ = nullptr;  // obtained at Init, so that no lock is held while the factory runs
  std::unique_ptr<u8[]> key_;
  // key_ is a bare array that does not know its size, so this length has to change together with
  // it.
  u32 keyLength_ = 0;
  // std::map leaves its elements in place when others are inserted, so a Document pointer into it
  // holds until that very entry is erased.
  std::map<std::wstring, Document> documents_;
  SlimLock lock_;
};

}  // namespace Vorel
