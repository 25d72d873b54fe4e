// Enciphered values of the INI file storage (113) through DruBase.dll: hashed key names, enciphered
// hex values, the key setting, and values that do not decipher.
#include <gtest/gtest.h>

#include <regex>

#include "StorageTestUtil.h"
#include "vorel/IINIFileStorage.h"
#include "vorel/ISymmetryCrypt.h"

using namespace Vorel;
using namespace storagetest;

namespace {
// MD5 of the UTF-16LE bytes of the names, from Python's hashlib.
const wchar_t kNameHash[] = L"2DFFCF036379C6ECFCBD495538045821";       // "Name"
const wchar_t kLowerNameHash[] = L"993EB62142FDFCE000EEFB5291E4CCCE";  // "name"
const wchar_t kChineseHash[] = L"2A6DD687C845D3CD3CE60A36B36AFF9B";    // "名字"

// Each test gets a storage with enciphering switched on and a path in its own folder. Stored and
// Decipher look at the file without going through the storage, so a mistake made alike in writing
// and reading would still be noticed.
class INIEnciphered : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    host_.SetDLLRegistry(nullptr);
    ini_ = NewStorage();
    ASSERT_NE(nullptr, ini_);
    path_ = dir_ / L"secret.ini";
  }
  void TearDown() override {
    // The key test leaves the settings path pointing at a file in its own folder; clearing it here
    // keeps that key from reaching the next test.
    host_.SetDLLRegistry(nullptr);
    HostTest::TearDown();
  }
  IINIFileStorage* NewStorage() {
    IINIFileStorage* ini = Make<IINIFileStorage>(113);
    if (ini != nullptr) ini->SetEncrypt(1);
    return ini;
  }
  // Drops the two bytes of the byte order mark before converting. The file must exist with at
  // least those two bytes, as substr throws when it starts past the end.
  std::wstring Text() { return FromU16(TempDir::Read(path_).substr(2)); }
  // The stored text of a hashed key in the file, read with the platform's own profile function.
  std::wstring Stored(const wchar_t* section, const wchar_t* hashedKey) {
    wchar_t out[4096] = {0};
    GetPrivateProfileStringW(section, hashedKey, L"<none>", out, 4096, path_.c_str());
    return out;
  }
  std::wstring Get(IINIFileStorage* ini, const wchar_t* key) {
    // The buffer starts with a marker that is neither a value nor the default, so a call that
    // writes nothing can be told from one that returns "<default>". The return code is kept in
    // lastResult_ for the caller to check.
    wchar_t out[1024] = L"<untouched>";
    lastResult_ = ini->GetString(key, out, 1024, L"<default>");
    return out;
  }
  // Turns two digits at a time into a byte, so 64 digits become 32 bytes, and decrypts them
  // directly. length goes in as the room available and comes back as the plain size in bytes,
  // hence the halving for wide characters. "<no>" stands for a failure.
  std::wstring Decipher(const std::wstring& hex, const u8* key) {
    ISymmetryCrypt* cipher = Make<ISymmetryCrypt>(64);
    std::vector<u8> bytes(hex.size() / 2), plain(hex.size() / 2 + 2, 0);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<u8>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    i32 length = static_cast<i32>(plain.size() - 2);
    if (cipher == nullptr || !cipher->Decrypt(bytes.data(), static_cast<i32>(bytes.size()), key, plain.data(), &length)) {
      return L"<no>";
    }
    return std::wstring(reinterpret_cast<const wchar_t*>(plain.data()), length / 2);
  }
  IINIFileStorage* ini_ = nullptr;
  std::wstring path_;
  i32 lastResult_ = -1;
};

// The built-in key text: its first eight characters as UTF-16LE bytes.
const wchar_t kKeyText[] = L"PlumeRoo";
}  // namespace

TEST_F(INIEnciphered, KeyNamesAreMd5DigitsAndValuesHexOfTheCipher) {
  for (i32 cached : {0, 1}) {
    ini_->SetCacheMode(cached);
    ASSERT_TRUE(ini_->Open(path_.c_str(), L"Main"));
    ASSERT_TRUE(ini_->SetString(L"Name", L"秘密 value"));
    ASSERT_TRUE(ini_->SetString(L"名字", L"x"));
    ASSERT_TRUE(ini_->SetInt(L"name", 12));
    // With caching on, the file is looked at only after Close; without it, the values are expected
    // there right after the Set calls.
    if (cached) {
      ASSERT_TRUE(ini_->Close());
    }
    std::wstring text = Text();
    EXPECT_EQ(std::wstring::npos, text.find(L"Name")) << text;
    EXPECT_EQ(std::wstring::npos, text.find(L"秘密")) << text;
    EXPECT_NE(std::wstring::npos, text.find(L"[Main]")) << "section names stay plain";
    std::wstring hex = Stored(L"Main", kNameHash);
    // 9 characters: 18 bytes + 10 → 32 enciphered bytes, 64 digits.
    EXPECT_TRUE(std::regex_match(std::string(hex.begin(), hex.end()), std::regex("[0-9A-F]{64}"))) << hex.c_str();
    EXPECT_EQ(L"秘密 value", Decipher(hex, reinterpret_cast<const u8*>(kKeyText)));
    EXPECT_NE(L"<none>", Stored(L"Main", kChineseHash));
    EXPECT_NE(L"<none>", Stored(L"Main", kLowerNameHash)) << "another case is another digest";

    ASSERT_TRUE(ini_->Open(path_.c_str(), L"Main"));
    EXPECT_EQ(L"秘密 value", Get(ini_, L"Name"));
    EXPECT_TRUE(lastResult_);
    i32 n = 0;
    EXPECT_TRUE(ini_->GetInt(L"name", &n, 0));
    EXPECT_EQ(12, n);
    // Lookup goes through the digest of the name as typed, so "NAME" finds neither "Name" nor
    // "name". Plain profile files ignore the case of keys.
    EXPECT_EQ(L"<default>", Get(ini_, L"NAME"));
    EXPECT_FALSE(lastResult_);
    ini_->Close();
    // The second mode must start without a file, or it could pass on values left by the first.
    DeleteFileW(path_.c_str());
  }
  // The three log texts read "content after encryption", "length after encryption" and "content
  // after encrypting again".
  EXPECT_NE(std::wstring::npos, host_.LogText().find(std::wstring(L"加密后的内容 ") + kNameHash));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"加密后的长度 32"));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"再次加密后的内容 "));
}

TEST_F(INIEnciphered, TwoWritesOfOneValueDifferAndBothRead) {
  ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
  ASSERT_TRUE(ini_->SetString(L"Name", L"same"));
  std::wstring first = Stored(L"S", kNameHash);
  ASSERT_TRUE(ini_->SetString(L"Name", L"same"));
  std::wstring second = Stored(L"S", kNameHash);
  // Equal values do not give equal stored text, so the digits cannot be compared to find out
  // whether a value changed; it has to be read back.
  EXPECT_NE(first, second);
  EXPECT_EQ(L"same", Get(ini_, L"Name"));
}

TEST_F(INIEnciphered, EmptyValueIs32DigitsAndReadsBackEmpty) {
  ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
  ASSERT_TRUE(ini_->SetString(L"Name", L""));
  // An empty value still occupies 16 enciphered bytes. That keeps it distinct from a missing key:
  // reading it succeeds and gives an empty string, not the default.
  EXPECT_EQ(32u, Stored(L"S", kNameHash).size());
  EXPECT_EQ(L"", Get(ini_, L"Name"));
  EXPECT_TRUE(lastResult_);
}

TEST_F(INIEnciphered, LengthLimitsOfBothModes) {
  struct Case {
    i32 cached;
    size_t fits, tooLong;
  } cases[] = {{0, 247, 248}, {1, 119, 120}};
  for (const Case& c : cases) {
    ini_->SetCacheMode(c.cached);
    ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
    std::wstring value(c.fits, L'v');
    EXPECT_TRUE(ini_->SetString(L"Name", value.c_str()));
    EXPECT_FALSE(ini_->SetString(L"Other", std::wstring(c.tooLong, L'w').c_str())) << "refused, not stored cut";
    if (c.cached) {
      ASSERT_TRUE(ini_->Close());
    }
    ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
    EXPECT_EQ(value, Get(ini_, L"Name")) << c.cached;
    EXPECT_EQ(L"<default>", Get(ini_, L"Other"));
    ini_->Close();
    DeleteFileW(path_.c_str());
  }
}

TEST_F(INIEnciphered, ValuesThatDoNotDecipherReadAsMissing) {
  // Three ways to be unreadable, one per key: an odd count of 33 digits, text that is not hex, and
  // 16 well-formed bytes that the cipher rejects.
  std::wstring body = std::wstring(L"[S]\r\n") + kNameHash + L"=" + std::wstring(33, L'A') + L"\r\n" + kLowerNameHash +
                      L"=plain text\r\n" + kChineseHash + L"=00112233445566778899AABBCCDDEEFF\r\n";
  dir_.Write(L"secret.ini", kBom + U16(body));
  for (i32 cached : {0, 1}) {
    ini_->SetCacheMode(cached);
    ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
    for (const wchar_t* key : {L"Name", L"name", L"名字"}) {
      EXPECT_EQ(L"<default>", Get(ini_, key)) << key;
      EXPECT_FALSE(lastResult_) << key;
      i32 n = 0;
      EXPECT_FALSE(ini_->GetInt(key, &n, 77));
      // A failed GetInt still writes to n: it returns false and hands back the default, here 77.
      EXPECT_EQ(77, n);
    }
  }
}

TEST_F(INIEnciphered, KeyIsASettingAndOnlyItsFirstEightCharactersCount) {
  ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
  ASSERT_TRUE(ini_->SetString(L"Name", L"under the built-in key"));
  struct Case {
    const wchar_t* keyText;
    bool reads;
  } cases[] = {{L"PlumeRoo and anything after", true}, {L"Another#Key.123", false}};
  // The first key text shares its first eight characters with the built-in one, so the value
  // reads. The second differs within them, and the value counts as missing.
  for (const Case& c : cases) {
    std::wstring config = dir_.Write(L"Vorel.ini", kBom + U16(std::wstring(L"[INIFileStorage]\r\nCipherKey=") + c.keyText + L"\r\n"));
    host_.SetDLLRegistry(config.c_str());
    // Created after the settings path is set, because ini_ has already worked under the built-in
    // key.
    IINIFileStorage* other = NewStorage();
    ASSERT_NE(nullptr, other);
    ASSERT_TRUE(other->Open(path_.c_str(), L"S"));
    EXPECT_EQ(c.reads ? L"under the built-in key" : L"<default>", Get(other, L"Name")) << c.keyText;
    EXPECT_EQ(c.reads, lastResult_ != 0);
  }
  std::wstring log = host_.LogText();
  // Neither key text may appear in the log, nor the built-in one in the INI file.
  EXPECT_EQ(std::wstring::npos, log.find(L"PlumeRoo"));
  EXPECT_EQ(std::wstring::npos, log.find(L"Another#Key"));
  EXPECT_EQ(std::wstring::npos, Text().find(L"PlumeRoo"));
}

TEST_F(INIEnciphered, MissingHashOrCipherComponentFailsTheOperation) {
  struct Case {
    const wchar_t* refuse;
    bool write;
    const wchar_t* line;
  } cases[] = {{L"refuse 65", true, L"HashString：创建加密模块失败"},
               {L"refuse 64", true, L"CryptString：创建加密模块失败"},
               {L"refuse 64", false, L"DecryptString：创建加密模块失败"}};
  ASSERT_TRUE(ini_->Open(path_.c_str(), L"S"));
  ASSERT_TRUE(ini_->SetString(L"Name", L"v"));
  // Taken while hashing and enciphering still work, so the comparison at the end shows that the
  // refused writes left the stored value alone.
  std::wstring before = Text();
  for (const Case& c : cases) {
    host_.Control(c.refuse);
    IINIFileStorage* fresh = NewStorage();  // collaborators are taken on first use and kept
    ASSERT_NE(nullptr, fresh);
    ASSERT_TRUE(fresh->Open(path_.c_str(), L"S"));
    if (c.write) {
      EXPECT_FALSE(fresh->SetString(L"Name", L"new")) << c.line;
    } else {
      EXPECT_EQ(L"<default>", Get(fresh, L"Name"));
      EXPECT_FALSE(lastResult_);
    }
    EXPECT_NE(std::wstring::npos, host_.LogText().find(c.line)) << c.line;
    // Lifts the refusal so that the next case runs with just its own component missing.
    host_.Control(L"reset");
  }
  EXPECT_EQ(before, Text());
}

TEST_F(INIEnciphered, CopySectionCopiesTheStoredFormOnce) {
  ASSERT_TRUE(ini_->Open(path_.c_str(), L"From"));
  ASSERT_TRUE(ini_->SetString(L"Name", L"copied"));
  ASSERT_TRUE(ini_->CopySection(path_.c_str(), L"From", path_.c_str(), L"To"));
  EXPECT_TRUE(ini_->CompareSections(path_.c_str(), L"From", path_.c_str(), L"To"));
  ASSERT_TRUE(ini_->Open(path_.c_str(), L"To"));
  // Finding the value under its plain name shows that the copy neither hashed the key name again
  // nor enciphered the value a second time.
  EXPECT_EQ(L"copied", Get(ini_, L"Name"));
}
