/*
 * Declares the component behind IINIFileStorage, which gets, sets, deletes, copies and compares
 * keys and sections of INI files. One object carries a current file and section, two mode flags
 * and a cached model, so the answer to a call depends on state that earlier calls have set. The
 * single-value operations name only a key, while the section operations are told which file and
 * section to work on. The model is spread over order_, sections_ and preamble_, which together
 * describe one file and have to change together.
 */
#pragma once
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "storage/INISectionRecords.h"
#include "vorel/IINIFileStorage.h"
#include "vorel/ITextFile.h"

namespace Vorel {

// The names sit in fixed arrays and the model in containers held by value, so nothing here has to
// be freed by hand.
class CINIFileStorage : public TComponentImpl<IINIFileStorage, CINIFileStorage, 113, 1, 0>,
                        public StringManipulate<CINIFileStorage>,
                        public FileManipulate<CINIFileStorage>,
                        public TLogHelp<CINIFileStorage, 113> {
 public:
  CINIFileStorage();

  i32 Open(const wchar_t* file, const wchar_t* section) override;
  // Any non-zero argument is stored as 1. Only the flag changes: what is already loaded is neither
  // converted nor read again.
  void SetEncrypt(i32 on) override { encrypt_ = on ? 1 : 0; }
  // Switching the mode neither loads, saves nor clears the model, so a model may exist while the
  // flag is 0.
  void SetCacheMode(i32 on) override { cacheMode_ = on ? 1 : 0; }
  i32 IsCacheMode() override { return cacheMode_; }
  i32 Close() override;
  i32 GetInt(const wchar_t* key, i32* out, i32 def) override;
  i32 GetUInt(const wchar_t* key, u32* out, u32 def) override;
  i32 GetString(const wchar_t* key, wchar_t* out, i32 outLen, const wchar_t* def) override;
  i32 SetInt(const wchar_t* key, i32 value) override;
  i32 SetUInt(const wchar_t* key, u32 value) override;
  i32 SetString(const wchar_t* key, const wchar_t* value) override;
  i32 DeleteSection(const wchar_t* file, const wchar_t* section, i32 removeHeader) override;
  i32 DeleteKey(const wchar_t* file, const wchar_t* section, const wchar_t* key) override;
  i32 CopySection(const wchar_t* srcFile, const wchar_t* srcSection, const wchar_t* dstFile,
                  const wchar_t* dstSection) override;
  i32 DuplicateSection(const wchar_t* srcSection, const wchar_t* dstSection) override;
  i32 GetSectionKeys(const wchar_t* file, const wchar_t* section, INIKeyValue* out, i32 max) override;
  // names points to rows of 128 characters, terminator included; ClassifyINILine cuts a header
  // name to 127, which just fits one row.
  i32 GetSectionNames(const wchar_t* file, wchar_t (*names)[128], i32 max) override;
  i32 CompareSections(const wchar_t* file1, const wchar_t* section1, const wchar_t* file2,
                      const wchar_t* section2) override;
  void ComponentFinalize() override {}

 private:
  typedef std::vector<INIKeyValue> Records;
  enum { kValueChars = 1024 };

  // Single values.
  bool CanAccess(const wchar_t* key) const;
  i32 ReadValue(const wchar_t* key, wchar_t* out, i32 outLen);
  bool FetchStored(const wchar_t* key, wchar_t* stored, i32 capacity);
  i32 WriteValue(const wchar_t* key, const wchar_t* value);
  i32 WriteCached(const wchar_t* key, const wchar_t* value);
  // Takes the file and section as arguments, unlike WriteCached, so it can be pointed at a file
  // other than the current one.
  i32 WriteDirect(const wchar_t* file, const wchar_t* section, const wchar_t* key, const wchar_t* value);

  // Enciphered mode.
  bool HashKey(const wchar_t* name, wchar_t* out, i32 capacity);
  bool EncipherValue(const wchar_t* value, wchar_t* out, i32 capacity);
  bool DecipherValue(const wchar_t* text, wchar_t* out, i32 capacity);

  // The cached model.
  bool LoadModel(const wchar_t* file);
  bool ReadModel(const wchar_t* file);
  bool SaveModel();
  bool WriteModel(ITextFile* writer);
  void ResetModel();
  INISectionRecords* FindSection(const wchar_t* section);
  INISectionRecords& AddSection(const wchar_t* section);

  // Sections on disk.
  bool IsCurrent(const wchar_t* file) const;
  bool RewriteWithoutSection(const wchar_t* file, const wchar_t* section, i32 removeHeader);
  i32 SectionKeysFromFile(const wchar_t* file, const wchar_t* section, INIKeyValue* out, i32 max);
  bool FetchSection(const wchar_t* file, const wchar_t* section, INIKeyValue** records, i32* count);
  bool CopyRecords(const wchar_t* dstFile, const wchar_t* dstSection, const INIKeyValue* records, i32 count);

  i32 cacheMode_ = 0;
  i32 encrypt_ = 0;
  i32 changed_ = 0;
  i32 loaded_ = 0;
  // MAX_PATH counts the terminator, so a path of at most 259 characters fits.
  wchar_t file_[MAX_PATH] = {0};
  wchar_t section_[512] = {0};
  // The file the model was loaded from; the current file may have moved on in direct mode.
  wchar_t modelFile_[MAX_PATH] = {0};
  u8 cipherKey_[16] = {0};
  // A std::map iterates by sorted key and cannot give back the order of a file, so a sequence has
  // to be kept beside it.
  std::vector<std::wstring> order_;
  // Adding a section does not move the others, so a pointer to one stays valid until that section
  // is erased or the map is cleared.
  std::map<std::wstring, INISectionRecords> sections_;
  // Lines before the first header: no section holds them, and a save writes them back first.
  std::vector<std::wstring> preamble_;
};

}  // namespace Vorel
