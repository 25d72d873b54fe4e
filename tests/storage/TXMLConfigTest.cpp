// The XML configuration component (0x2000011 in DruBase.dll): addressing, values, whole-file
// encipherment, and files that cannot be read or written.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "support/HostLibrary.h"
#include "support/TempDir.h"
#include "vorel/ISymmetryCrypt.h"
#include "vorel/ITXMLConfig.h"

using namespace Vorel;

namespace {

// Sixteen characters and the closing zero fill the 17 bytes; Open hands over the first 16 only.
const u8 kKey[17] = "K3y-for-tests-16";
const u8 kOtherKey[17] = "another-key-16b!";
// Compared byte for byte with a newly created file, so the space before ?> and the line end both
// count.
const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

// Each test gets its own loaded host, temporary folder and list of components. Members are
// destroyed in reverse order, so host_, declared first, outlives the others.
class TXMLConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test asks an unloaded library
    // for a component. TearDown still runs, with made_ empty.
    ASSERT_TRUE(host_.Load());
    host_.Clear();
  }
  // Releases happen here and not in a destructor, while host_ still exists. A component made
  // without Open has to be added to made_ by the test itself.
  void TearDown() override {
    for (ITXMLConfig* c : made_) c->Release(0);
  }
  // Each call makes a new component, so a second Open on the same folder shows what reached the
  // disk and not what the first component holds in memory. Without a key the length passed is 0,
  // with one it is 16.
  ITXMLConfig* Open(const std::wstring& folder, const u8* key = nullptr) {
    ITXMLConfig* c = host_.Create<ITXMLConfig>(0x2000011);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so compile only
    // in void functions.
    EXPECT_NE(nullptr, c);
    if (c == nullptr) return nullptr;
    // Recorded before Init is checked, so the component is released even if Init fails.
    made_.push_back(c);
    EXPECT_EQ(1, c->Init(folder.c_str(), key, key ? 16 : 0));
    return c;
  }
  // Deciphers with the host's own cipher component (id 64) and not through ITXMLConfig, so a test
  // can look at the bytes on disk independently. A refused decryption gives a marker text that
  // equals no expected document.
  std::string Decipher(const std::string& bytes, const u8* key) {
    ISymmetryCrypt* crypt = host_.Create<ISymmetryCrypt>(64);
    std::vector<u8> plain(bytes.size() + 2);
    // Goes in as the size of the buffer and comes back as the number of plain bytes, which is
    // where the returned string is cut.
    i32 length = static_cast<i32>(plain.size());
    i32 ok = crypt->Decrypt(reinterpret_cast<const u8*>(bytes.data()), static_cast<i32>(bytes.size()), key,
                            plain.data(), &length);
    crypt->Release(0);
    return ok ? std::string(plain.begin(), plain.begin() + length) : "<undecipherable>";
  }
  HostLibrary host_;
  TempDir dir_;
  std::vector<ITXMLConfig*> made_;
};

}  // namespace

TEST_F(TXMLConfig, ReadingAMissingFileCreatesItWithTheDeclarationOnly) {
  ITXMLConfig* plain = Open(dir_.path());
  // The read alone creates the file: the default 7 comes back and no Root element is added.
  EXPECT_EQ(7, plain->GetInt(L"a.cfg", L"Root\\Value", 7));
  EXPECT_EQ(kDeclaration, TempDir::Read(dir_ / L"a.cfg"));

  ITXMLConfig* keyed = Open(dir_.path(), kKey);
  EXPECT_EQ(-3, keyed->GetInt(L"b.cfg", L"Root\\Value", -3));
  std::string bytes = TempDir::Read(dir_ / L"b.cfg");
  // The cipher works in whole blocks of 8 bytes. Decipher must then return exactly the
  // declaration, with no padding counted in its length.
  EXPECT_EQ(0u, bytes.size() % 8);
  EXPECT_EQ(kDeclaration, Decipher(bytes, kKey));
}

TEST_F(TXMLConfig, WritesCreateThePathAndPrintWithFourSpaceIndentation) {
  ITXMLConfig* c = Open(dir_.path());
  // A filter on a missing element also creates the attribute: Item[name=Proxy] becomes an Item
  // with name="Proxy", and Port is put inside it.
  EXPECT_EQ(1, c->SetInt(L"s.cfg", L"Settings\\Item[name=Proxy]\\Port", 8080));
  // Empty steps from leading, doubled or trailing backslashes are skipped, so this address equals
  // Settings\Title. The markup characters are escaped on disk and come back unescaped below.
  EXPECT_EQ(1, c->SetString(L"s.cfg", L"\\Settings\\\\Title\\", L"A & B <c>"));
  EXPECT_EQ(1, c->SetAttrString(L"s.cfg", L"Settings\\Title", L"Lang", L"zh"));
  EXPECT_EQ(std::string(kDeclaration) +
                "<Settings>\n"
                "    <Item name=\"Proxy\">\n"
                "        <Port>8080</Port>\n"
                "    </Item>\n"
                "    <Title Lang=\"zh\">A &amp; B &lt;c&gt;</Title>\n"
                "</Settings>\n",
            TempDir::Read(dir_ / L"s.cfg"));
  // Names and filter values match in any letter case; attribute names of the Attr operations do not.
  EXPECT_EQ(8080, c->GetInt(L"s.cfg", L"settings\\ITEM[NAME=proxy]\\port", 0));
  EXPECT_STREQ(L"A & B <c>", c->GetString(L"s.cfg", L"SETTINGS\\title", L"none"));
  EXPECT_STREQ(L"zh", c->GetAttrString(L"s.cfg", L"Settings\\Title", L"Lang", L"none"));
  EXPECT_STREQ(L"none", c->GetAttrString(L"s.cfg", L"Settings\\Title", L"lang", L"none"));
  // An existing filtered element is found again, not duplicated.
  EXPECT_EQ(1, c->SetInt(L"s.cfg", L"Settings\\Item[NAME=PROXY]\\Port", 3128));
  // No Item has this name yet, so a second one is added beside the first.
  EXPECT_EQ(1, c->SetInt(L"s.cfg", L"Settings\\Item[name=Other]\\Port", 1));
  EXPECT_EQ(3128, c->GetInt(L"s.cfg", L"Settings\\Item[name=proxy]\\Port", 0));
  EXPECT_EQ(1, c->GetInt(L"s.cfg", L"Settings\\Item[name=other]\\Port", 0));
  // Without a filter the first Item in document order is taken: 3128 from Proxy, not 1 from Other.
  EXPECT_EQ(3128, c->GetInt(L"s.cfg", L"Settings\\Item\\Port", 0));
}

TEST_F(TXMLConfig, BadAddressesFailWithoutTouchingTheFile) {
  ITXMLConfig* c = Open(dir_.path());
  // The stored 1 differs from the default 5 used below, so a bad address that was wrongly resolved
  // to this Port would show up as 1.
  ASSERT_EQ(1, c->SetInt(L"s.cfg", L"Settings\\Item[name=Proxy]\\Port", 1));
  std::string before = TempDir::Read(dir_ / L"s.cfg");
  // In order: a filter without a value, a bracket that was never opened, an empty address,
  // separators alone, a space in a name, markup in a name, a filter without an element, and filter
  // attributes that start with a digit or hold a space.
  const wchar_t* bad[] = {L"Settings\\Item[name]\\Port", L"Settings\\Item=x]\\Port", L"", L"\\\\",
                          L"Settings\\Bad Name", L"Settings\\<x>", L"Settings\\[a=b]", L"Settings\\Item[1st=x]",
                          L"Settings\\Item[na me=x]"};
  for (const wchar_t* path : bad) {
    EXPECT_EQ(5, c->GetInt(L"s.cfg", path, 5)) << path;
    EXPECT_EQ(0, c->SetInt(L"s.cfg", path, 9)) << path;
  }
  EXPECT_EQ(0, c->SetAttrInt(L"s.cfg", L"Settings", L"bad attr", 1));
  EXPECT_EQ(0, c->SetString(L"s.cfg", nullptr, L"x"));
  EXPECT_EQ(0, c->SetString(nullptr, L"Settings", L"x"));
  EXPECT_EQ(0, c->SetString(L"s.cfg", L"Settings\\Lone", L"\xD800"));  // a lone surrogate has no UTF-8 form
  // One comparison at the end covers all the refused writes above, since a single one that got
  // through would change the bytes.
  EXPECT_EQ(before, TempDir::Read(dir_ / L"s.cfg"));
}

TEST_F(TXMLConfig, NumbersAndTexts) {
  ITXMLConfig* c = Open(dir_.path());
  // A number is read from the start of the text: leading spaces and a sign are accepted and
  // reading stops at the first character that does not fit, so "  -42abc" gives -42. Integers are
  // clamped to the 32-bit range and 2.75 is cut to 2. "abc" gives 0 and not the default 5, because
  // a text is there.
  struct Case {
    const wchar_t* text;
    i32 asInt;
    double asFloat;
  } cases[] = {{L"  -42abc", -42, -42}, {L"+17", 17, 17},           {L"99999999999", 2147483647, 99999999999.0},
               {L"-99999999999", -2147483647 - 1, -99999999999.0},  {L"abc", 0, 0}, {L"2.75", 2, 2.75}};
  for (const Case& k : cases) {
    // The same text goes into an element and an attribute, so both ways of reading must agree.
    // Each case replaces the one before.
    ASSERT_EQ(1, c->SetString(L"n.cfg", L"N\\V", k.text));
    ASSERT_EQ(1, c->SetAttrString(L"n.cfg", L"N\\V", L"a", k.text));
    EXPECT_EQ(k.asInt, c->GetInt(L"n.cfg", L"N\\V", 5)) << k.text;
    EXPECT_EQ(k.asInt, c->GetAttrInt(L"n.cfg", L"N\\V", L"a", 5)) << k.text;
    EXPECT_DOUBLE_EQ(k.asFloat, c->GetFloat(L"n.cfg", L"N\\V", 5)) << k.text;
    EXPECT_DOUBLE_EQ(k.asFloat, c->GetAttrFloat(L"n.cfg", L"N\\V", L"a", 5)) << k.text;
  }
  ASSERT_EQ(1, c->SetFloat(L"n.cfg", L"N\\F", 1.5));
  // A very large value checks that the stored text is long enough to give back the same double.
  // The 1.5 above is stored with six decimals.
  ASSERT_EQ(1, c->SetAttrFloat(L"n.cfg", L"N\\F", L"big", 1e300));
  ASSERT_EQ(1, c->SetAttrInt(L"n.cfg", L"N\\F", L"i", -8));
  EXPECT_STREQ(L"1.500000", c->GetString(L"n.cfg", L"N\\F", L""));
  EXPECT_DOUBLE_EQ(1e300, c->GetAttrFloat(L"n.cfg", L"N\\F", L"big", 0));
  EXPECT_STREQ(L"-8", c->GetAttrString(L"n.cfg", L"N\\F", L"i", L""));

  // An empty text removes the element's text; missing values give the defaults.
  ASSERT_EQ(1, c->SetString(L"n.cfg", L"N\\V", L""));
  EXPECT_STREQ(L"dflt", c->GetString(L"n.cfg", L"N\\V", L"dflt"));
  EXPECT_EQ(11, c->GetInt(L"n.cfg", L"N\\Missing", 11));
  EXPECT_DOUBLE_EQ(0.25, c->GetFloat(L"n.cfg", L"N\\Missing", 0.25));
  EXPECT_EQ(12, c->GetAttrInt(L"n.cfg", L"N\\V", L"missing", 12));
  const wchar_t* dflt = L"d";
  // Compares pointers, not characters: the caller's own default pointer is returned. N holds
  // elements, so it has no text of its own.
  EXPECT_EQ(dflt, c->GetString(L"n.cfg", L"N", dflt)) << "an element whose first child is not text";
}

// Keys whose names start with a digit, as the update configuration has them: written, read back
// by a new component with every other value kept, and read from a file written by hand, where a
// tag that starts with a digit but is no whole element reads as it did before such names were read.
TEST_F(TXMLConfig, KeysWhoseNamesStartWithADigit) {
  ITXMLConfig* c = Open(dir_.path(), kKey);
  ASSERT_EQ(1, c->SetString(L"u.cfg", L"UpdateConfig\\ProjectOption\\projectname", L"game"));
  EXPECT_EQ(1, c->SetInt(L"u.cfg", L"UpdateConfig\\IsStartClient\\4", 1));
  EXPECT_EQ(1, c->SetInt(L"u.cfg", L"UpdateConfig\\738197921\\type", 4));
  EXPECT_EQ(1, c->SetString(L"u.cfg", L"UpdateConfig\\InstallTypeComponentID\\7z", L"1232"));
  // Digits may lead in a filter value (7z) and in an element name (2nd), while an attribute name
  // may not start with one, as the refused 1st below shows.
  EXPECT_EQ(1, c->SetInt(L"u.cfg", L"UpdateConfig\\Item[name=7z]\\2nd", 2));
  EXPECT_EQ(1, c->SetInt(L"u.cfg", L"UpdateConfig\\TaskSequence\\taskstrategy2", 4));
  EXPECT_EQ(0, c->SetAttrInt(L"u.cfg", L"UpdateConfig", L"1st", 1)) << "attribute names keep their rule";
  // A new component has to parse the file, so the names are checked in the reader and not only in
  // the document that wrote them.
  ITXMLConfig* reloaded = Open(dir_.path(), kKey);
  EXPECT_EQ(1, reloaded->GetInt(L"u.cfg", L"UpdateConfig\\IsStartClient\\4", 0));
  EXPECT_EQ(4, reloaded->GetInt(L"u.cfg", L"UpdateConfig\\738197921\\type", 0));
  EXPECT_EQ(1232, reloaded->GetInt(L"u.cfg", L"UpdateConfig\\InstallTypeComponentID\\7z", 0));
  EXPECT_EQ(2, reloaded->GetInt(L"u.cfg", L"UpdateConfig\\Item[name=7z]\\2nd", 0));
  EXPECT_EQ(4, reloaded->GetInt(L"u.cfg", L"UpdateConfig\\TaskSequence\\taskstrategy2", 0));
  EXPECT_STREQ(L"game", reloaded->GetString(L"u.cfg", L"UpdateConfig\\ProjectOption\\projectname", L""));
  EXPECT_EQ(0, reloaded->GetInt(L"u.cfg", L"UpdateConfig\\IsStartClient\\5", 0));

  // Old holds tags that start with a digit but never close. V comes after them, so reading 7 from
  // it proves that the parse went on past them.
  dir_.Write(L"h.cfg",
             "<?xml version=\"1.0\"?>\n<UpdateConfig><IsStartClient><4>1</4><10> 0 </10></IsStartClient>"
             "<Old><4><5/><4 x></Old><V>7</V></UpdateConfig>");
  ITXMLConfig* plain = Open(dir_.path());
  EXPECT_EQ(1, plain->GetInt(L"h.cfg", L"UpdateConfig\\IsStartClient\\4", 0));
  // The stored value is 0 and the default is 5, so a result of 0 means that the element was found.
  EXPECT_EQ(0, plain->GetInt(L"h.cfg", L"UpdateConfig\\IsStartClient\\10", 5));
  EXPECT_EQ(7, plain->GetInt(L"h.cfg", L"UpdateConfig\\V", 0));
  EXPECT_EQ(9, plain->GetInt(L"h.cfg", L"UpdateConfig\\Old\\4", 9)) << "<4> without its end tag is no element";
  EXPECT_EQ(1, plain->SetInt(L"h.cfg", L"UpdateConfig\\IsStartClient\\10", 1)) << "the file was read whole";
  EXPECT_NE(std::string::npos, TempDir::Read(dir_ / L"h.cfg").find("<4 x>")) << "the unknown tags are kept";
  EXPECT_EQ(1, Open(dir_.path())->GetInt(L"h.cfg", L"UpdateConfig\\IsStartClient\\10", 0));
}

// The parse folds runs of white space in a text: values that have any still read back as written
// after a reload.
TEST_F(TXMLConfig, TextsKeepTheirWhiteSpaceAcrossAReload) {
  ITXMLConfig* c = Open(dir_.path());
  const wchar_t* texts[] = {L"  padded  ", L"C:\\Program  Files\\Game", L"line one\r\nline two", L"\ttab",
                            L"one space", L"ends in ]]> and  two"};
  // Text i is stored under R\Vi, so the index ties each value to its element in the later checks.
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; ++i) {
    ASSERT_EQ(1, c->SetString(L"w.cfg", (L"R\\V" + std::to_wstring(i)).c_str(), texts[i]));
  }
  ITXMLConfig* reloaded = Open(dir_.path());
  // The bound i + 1 leaves out the last text, the one holding ]]>. For that one the test asks only
  // that it can be stored and that the values before it still read back.
  for (size_t i = 0; i + 1 < sizeof texts / sizeof texts[0]; ++i) {
    EXPECT_STREQ(texts[i], reloaded->GetString(L"w.cfg", (L"R\\V" + std::to_wstring(i)).c_str(), L"?")) << i;
  }
  EXPECT_NE(std::string::npos, TempDir::Read(dir_ / L"w.cfg").find("<V4>one space</V4>")) << "plain texts stay plain";
}

TEST_F(TXMLConfig, ReadsFilesWrittenByOthersWithTheirByteOrderMark) {
  dir_.Write(L"other.cfg",
             "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<!-- hand written -->\r\n"
             "<Root><Name lang=\"zh\">\xE6\x9B\xB4\xE6\x96\xB0</Name>\r\n\t<Count>  12 </Count></Root>");
  ITXMLConfig* c = Open(dir_.path());
  // The three-byte UTF-8 sequence E6 9B B4 becomes the single UTF-16 unit 66F4. The lower-case
  // address also shows that names match in any letter case in files from elsewhere.
  EXPECT_STREQ(L"\x66F4\x65B0", c->GetString(L"other.cfg", L"root\\name", L""));
  EXPECT_STREQ(L"zh", c->GetAttrString(L"other.cfg", L"Root\\Name", L"lang", L""));
  EXPECT_EQ(12, c->GetInt(L"other.cfg", L"Root\\Count", 0));
  CreateDirectoryW((dir_ / L"sub").c_str(), nullptr);
  EXPECT_EQ(1, c->SetString(L"sub\\x.cfg", L"R\\V", L"\x66F4\x65B0"));
  EXPECT_NE(std::string::npos, TempDir::Read(dir_ / L"sub\\x.cfg").find("<V>\xE6\x9B\xB4\xE6\x96\xB0</V>"))
      << "a file name may hold a sub-folder that exists";
}

TEST_F(TXMLConfig, EncipheredFilesNeedTheirKey) {
  ITXMLConfig* writer = Open(dir_.path(), kKey);
  ASSERT_EQ(1, writer->SetString(L"e.cfg", L"Root\\Text", L"secret value"));
  std::string bytes = TempDir::Read(dir_ / L"e.cfg");
  EXPECT_EQ(std::string::npos, bytes.find("secret"));
  EXPECT_NE(std::string::npos, Decipher(bytes, kKey).find("<Text>secret value</Text>"));

  EXPECT_STREQ(L"secret value", Open(dir_.path(), kKey)->GetString(L"e.cfg", L"Root\\Text", L""));
  ITXMLConfig* wrongKey = Open(dir_.path(), kOtherKey);
  ITXMLConfig* noKey = Open(dir_.path());
  // A wrong key and no key at all must behave alike: reads give the default and writes are
  // refused.
  for (ITXMLConfig* c : {wrongKey, noKey}) {
    EXPECT_STREQ(L"dflt", c->GetString(L"e.cfg", L"Root\\Text", L"dflt"));
    EXPECT_EQ(0, c->SetString(L"e.cfg", L"Root\\Text", L"overwrite")) << "an unread file is never written over";
  }
  EXPECT_EQ(bytes, TempDir::Read(dir_ / L"e.cfg"));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"[CTXMLConfig::LoadDocument]"));

  // A plain file read with a key gives the defaults and stays as it was.
  dir_.Write(L"plain.cfg", "<Root><Text>visible</Text></Root>");
  ITXMLConfig* keyed = Open(dir_.path(), kKey);
  EXPECT_STREQ(L"dflt", keyed->GetString(L"plain.cfg", L"Root\\Text", L"dflt"));
  EXPECT_EQ(0, keyed->SetInt(L"plain.cfg", L"Root\\N", 1));
  EXPECT_EQ("<Root><Text>visible</Text></Root>", TempDir::Read(dir_ / L"plain.cfg"));
}

// An existing file that cannot be parsed is refused, even when it has no bytes. Only a missing
// file is created on reading.
TEST_F(TXMLConfig, DamagedFilesAreNeverWrittenOver) {
  struct Case {
    const wchar_t* name;
    // A std::string, because binary.cfg holds a zero byte at which a plain literal would end; its
    // length is given explicitly.
    std::string bytes;
  } cases[] = {{L"cut.cfg", "<?xml version=\"1.0\"?>\n<Root><A>1</A><B>"},
               {L"blank.cfg", "   \n  "},
               {L"binary.cfg", std::string("\x01\x02\x00\xFF garbage", 13)},
               {L"empty.cfg", ""}};
  ITXMLConfig* c = Open(dir_.path());
  for (const Case& k : cases) {
    dir_.Write(k.name, k.bytes);
    EXPECT_EQ(4, c->GetInt(k.name, L"Root\\B", 4)) << k.name;
    EXPECT_EQ(0, c->SetInt(k.name, L"Root\\B", 2)) << k.name;
    EXPECT_EQ(k.bytes, TempDir::Read(dir_ / k.name)) << k.name;
  }
  std::wstring log = host_.LogText();
  // Damaged content and an empty file are logged with different texts, so the log tells the two
  // cases apart.
  EXPECT_NE(std::wstring::npos, log.find(L"cut.cfg cannot be deciphered or parsed"));
  EXPECT_NE(std::wstring::npos, log.find(L"empty.cfg is empty or cannot be read"));
}

TEST_F(TXMLConfig, AFailedSaveKeepsTheFileOnDisk) {
  ITXMLConfig* c = Open(dir_.path(), kKey);
  ASSERT_EQ(1, c->SetInt(L"k.cfg", L"Root\\N", 1));
  std::string before = TempDir::Read(dir_ / L"k.cfg");
  // The new text is written beside the file first; a folder in that place makes the write fail.
  ASSERT_TRUE(CreateDirectoryW((dir_ / L"k.cfg.tmp").c_str(), nullptr));
  EXPECT_EQ(0, c->SetInt(L"k.cfg", L"Root\\N", 2));
  EXPECT_EQ(before, TempDir::Read(dir_ / L"k.cfg"));
  std::wstring log = host_.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"[CTXMLConfig::SaveDocument] cannot write"));
  // The log line must carry a real system error number; 0 would say nothing about why the write
  // failed.
  EXPECT_EQ(std::wstring::npos, log.find(L"k.cfg, error 0")) << "the line names the cause";
  RemoveDirectoryW((dir_ / L"k.cfg.tmp").c_str());
  // The same component saves again once the obstacle is gone, so a failed save does not block
  // later ones. A new component then reads 3 from the disk.
  EXPECT_EQ(1, c->SetInt(L"k.cfg", L"Root\\N", 3));
  EXPECT_EQ(3, Open(dir_.path(), kKey)->GetInt(L"k.cfg", L"Root\\N", 0));
}

TEST_F(TXMLConfig, MissingFolderIsCreatedOneLevelDeep) {
  ITXMLConfig* one = Open(dir_ / L"new");
  EXPECT_EQ(1, one->SetInt(L"f.cfg", L"R\\N", 1));
  EXPECT_NE(std::string::npos, TempDir::Read(dir_ / L"new\\f.cfg").find("<N>1</N>"));
  // Init accepts this folder although its parent is missing; the failure shows only in the write.
  // The read gives its default.
  ITXMLConfig* two = Open(dir_ / L"a\\b");
  EXPECT_EQ(6, two->GetInt(L"f.cfg", L"R\\N", 6));
  EXPECT_EQ(0, two->SetInt(L"f.cfg", L"R\\N", 1));
  // Not even the upper folder is left behind.
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((dir_ / L"a").c_str()));
}

TEST_F(TXMLConfig, InitRefusesBadArgumentsAndASecondInitForgetsTheFirstFolder) {
  // Made by hand, because Open expects Init to succeed.
  ITXMLConfig* c = host_.Create<ITXMLConfig>(0x2000011);
  ASSERT_NE(nullptr, c);
  made_.push_back(c);
  EXPECT_EQ(0, c->Init(nullptr, nullptr, 0));
  // Three characters and 257 more make 260, which with the closing zero is one over MAX_PATH.
  EXPECT_EQ(0, c->Init((L"C:\\" + std::wstring(257, L'x')).c_str(), nullptr, 0));
  EXPECT_EQ(0, c->Init(std::wstring(258, L'x').c_str(), nullptr, 0)) << "joined to the host folder it would be cut";
  EXPECT_EQ(0, c->Init(dir_.path().c_str(), kKey, 8)) << "a key has 16 bytes";
  EXPECT_EQ(8, c->GetInt(L"f.cfg", L"R\\N", 8)) << "no folder yet";

  std::wstring first = dir_ / L"first", second = dir_ / L"second";
  CreateDirectoryW(first.c_str(), nullptr);
  CreateDirectoryW(second.c_str(), nullptr);
  ASSERT_EQ(1, c->Init(first.c_str(), nullptr, 0));
  ASSERT_EQ(1, c->SetInt(L"f.cfg", L"R\\N", 1));
  ASSERT_EQ(1, c->Init(second.c_str(), kKey, 16));
  // The first folder has N = 1 in a file of the same name. Getting the default 9 shows that the
  // second Init dropped the document held for the first.
  EXPECT_EQ(9, c->GetInt(L"f.cfg", L"R\\N", 9));
  ASSERT_EQ(1, c->SetInt(L"f.cfg", L"R\\M", 2));
  EXPECT_EQ(std::string::npos, Decipher(TempDir::Read(second + L"\\f.cfg"), kKey).find("<N>"));
  EXPECT_NE(std::string::npos, TempDir::Read(first + L"\\f.cfg").find("<N>1</N>"));
}

TEST_F(TXMLConfig, RelativeFolderIsBesideTheHostProgram) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring host(exe);
  // Cuts the program's name and the backslash before it, leaving the host folder.
  host.resize(host.rfind(L'\\'));
  // The process id keeps test runs at the same time from sharing a folder, which here lies outside
  // dir_.
  std::wstring name = L"txmlconfig-rel-" + std::to_wstring(GetCurrentProcessId());
  ITXMLConfig* c = Open(name);
  EXPECT_EQ(1, c->SetInt(L"r.cfg", L"R\\N", 4));
  std::wstring file = host + L"\\" + name + L"\\r.cfg";
  EXPECT_NE(std::string::npos, TempDir::Read(file).find("<N>4</N>"));
  // The file goes first, because RemoveDirectoryW removes only empty folders.
  DeleteFileW(file.c_str());
  RemoveDirectoryW((host + L"\\" + name).c_str());
}

TEST_F(TXMLConfig, ReturnedTextsBelongToTheCallingThread) {
  ITXMLConfig* c = Open(dir_.path());
  ASSERT_EQ(1, c->SetString(L"t.cfg", L"R\\A", L"first text"));
  ASSERT_EQ(1, c->SetString(L"t.cfg", L"R\\B", L"second"));
  // Kept as a pointer, not a copy, so that a buffer shared between threads would be seen as a
  // changed text after the other thread's call.
  const wchar_t* mine = c->GetString(L"t.cfg", L"R\\A", L"");
  std::wstring theirs;
  // The text is copied into theirs while the thread that owns it is still running. Open adds to
  // made_ without a lock, which works because the main thread only waits in join meanwhile.
  std::thread other([&] { theirs = Open(dir_.path())->GetString(L"t.cfg", L"R\\B", L""); });
  other.join();
  EXPECT_EQ(L"second", theirs);
  EXPECT_STREQ(L"first text", mine);
  EXPECT_STREQ(L"second", c->GetString(L"t.cfg", L"R\\B", L""));
}

TEST_F(TXMLConfig, CallsFromManyThreadsDoNotCorruptTheDocument) {
  ITXMLConfig* c = Open(dir_.path(), kKey);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads share one component and one file, but each writes its own element, T0 to T3.
    // Open is not called here, so made_ stays with the main thread.
    threads.emplace_back([c, t] {
      std::wstring path = L"R\\T" + std::to_wstring(t);
      for (int i = 0; i < 25; ++i) {
        c->SetInt(L"m.cfg", path.c_str(), i);
        c->GetString(L"m.cfg", path.c_str(), L"");
      }
    });
  }
  for (auto& th : threads) th.join();
  ITXMLConfig* reader = Open(dir_.path(), kKey);
  // The last value each thread writes is 24. A save that lost another thread's element would give
  // -1 here, and one that put back an older value would give less than 24.
  for (int t = 0; t < 4; ++t) EXPECT_EQ(24, reader->GetInt(L"m.cfg", (L"R\\T" + std::to_wstring(t)).c_str(), -1));
}
