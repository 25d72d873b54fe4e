// The INI file storage (113) through DruBase.dll: direct and cached values, the file format, and
// the section operations, on UTF-16LE and ANSI files.
#include <gtest/gtest.h>

#include "StorageTestUtil.h"
#include "vorel/IINIFileStorage.h"

using namespace Vorel;
using namespace storagetest;

namespace {
// A stored value that differs from this text only in letter case is reported as a missing key, so
// tests must not store it as ordinary data. MissingKeysGiveTheDefaultInBothModes stores it in
// capitals under B and also pins its length at 45 characters.
const wchar_t kMissingText[] = L"@#$_&(*7^%566^%&%4*&^jhkdsfiuerkj*&(*kjhsdfvc";

// Gives each test its own storage object and a folder for its files. Get, Names and Keys ask the
// storage, while Text reads the bytes on disk. In cached mode the two can differ until a save, and
// many tests rest on that difference.
class INIStorage : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    ini_ = Make<IINIFileStorage>(113);
    // A fatal failure in SetUp makes the framework skip the test body, so the tests use ini_
    // without checking it again.
    ASSERT_NE(nullptr, ini_);
  }
  // Puts the byte-order mark before the text and returns the full path. The text must bring its
  // own \r\n line ends, because nothing is added to it.
  std::wstring Ini(const std::wstring& name, const std::wstring& text) { return dir_.Write(name, kBom + U16(text)); }
  // Bypasses the storage, so unsaved cached changes do not show here. The file must hold at least
  // the two bytes of the mark, since substr(2) throws on shorter content. A missing mark is
  // reported, but the first two bytes are cut off all the same.
  static std::wstring Text(const std::wstring& path) {
    std::string bytes = TempDir::Read(path);
    EXPECT_EQ(kBom, bytes.substr(0, 2)) << "no byte-order mark";
    return FromU16(bytes.substr(2));
  }
  // The buffer starts as <untouched>, so a test can tell three outcomes apart: the stored value,
  // the default, and a call that wrote nothing. The return value goes to lastResult_, to be
  // checked before the next Get replaces it.
  std::wstring Get(const wchar_t* key, const wchar_t* def = L"<default>") {
    wchar_t out[1024] = L"<untouched>";
    lastResult_ = ini_->GetString(key, out, 1024, def);
    return out;
  }
  // Asks for at most 16 names, so a test file with more sections would be cut short. The order of
  // the answer is kept, and comparisons therefore check the order as well.
  std::vector<std::wstring> Names(const std::wstring& file) {
    wchar_t names[16][128];
    i32 n = ini_->GetSectionNames(file.c_str(), names, 16);
    return std::vector<std::wstring>(names, names + n);
  }
  // Returns up to 16 records in the order the storage gives them, so comparing with a KeyList also
  // checks order and repeated keys.
  std::vector<std::pair<std::wstring, std::wstring>> Keys(const std::wstring& file, const wchar_t* section) {
    INIKeyValue records[16];
    i32 n = ini_->GetSectionKeys(file.c_str(), section, records, 16);
    std::vector<std::pair<std::wstring, std::wstring>> out;
    for (i32 i = 0; i < n; ++i) out.emplace_back(records[i].key, records[i].value);
    return out;
  }
  IINIFileStorage* ini_ = nullptr;
  i32 lastResult_ = -1;
};
typedef std::vector<std::pair<std::wstring, std::wstring>> KeyList;
}  // namespace

TEST_F(INIStorage, DirectModeWritesAUtf16FileAndReadsItBack) {
  std::wstring path = dir_ / L"直接.ini";
  ASSERT_TRUE(ini_->Open(path.c_str(), L"主要"));
  EXPECT_FALSE(ini_->IsCacheMode());
  EXPECT_TRUE(ini_->SetString(L"名字", L"值 ü"));
  EXPECT_TRUE(ini_->SetInt(L"Count", -42));
  // 4000000000 is above the largest i32, 2147483647, so it comes back intact only if the unsigned
  // calls do not pass through a signed conversion.
  EXPECT_TRUE(ini_->SetUInt(L"Big", 4000000000u));
  EXPECT_EQ(L"值 ü", Get(L"名字"));
  EXPECT_TRUE(lastResult_);
  i32 count = 0;
  u32 big = 0;
  // The key was written as Count, so this read also shows that lookup ignores letter case.
  EXPECT_TRUE(ini_->GetInt(L"count", &count, 7));
  EXPECT_EQ(-42, count);
  EXPECT_TRUE(ini_->GetUInt(L"Big", &big, 7));
  EXPECT_EQ(4000000000u, big);
  // There was no Close before this read: in direct mode each Set has already reached the file when
  // it returns.
  std::wstring text = Text(path);
  EXPECT_NE(std::wstring::npos, text.find(L"[主要]\r\n")) << text;
  EXPECT_NE(std::wstring::npos, text.find(L"名字=值 ü\r\n")) << text;
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"文件 " + path + L"，字段 主要"));
}

TEST_F(INIStorage, MissingKeysGiveTheDefaultInBothModes) {
  std::wstring path = Ini(L"m.ini", L"[S]\r\nA=1\r\nB=@#$_&(*7^%566^%&%4*&^JHKDSFIUERKJ*&(*KJHSDFVC\r\n");
  // The mode is set before Open because it decides whether Open loads a model or leaves the work
  // to direct reads. Both passes must give the same answers from the same file.
  for (i32 cached : {0, 1}) {
    ini_->SetCacheMode(cached);
    ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
    EXPECT_EQ(L"<default>", Get(L"Nope"));
    EXPECT_FALSE(lastResult_);
    EXPECT_EQ(L"<default>", Get(L"B")) << "the missing-value text in other case";
    EXPECT_FALSE(lastResult_);
    i32 n = 0;
    EXPECT_FALSE(ini_->GetInt(L"Nope", &n, 99));
    // The default is stored even though the call reports failure, so a caller who ignores the
    // result still gets 99.
    EXPECT_EQ(99, n);
    // Key A exists and holds 1. The call fails because there is nowhere to put the number.
    EXPECT_FALSE(ini_->GetInt(L"A", nullptr, 99));
  }
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"Read from ini by key Nope is null"));
  EXPECT_EQ(45u, wcslen(kMissingText));
}

TEST_F(INIStorage, NumbersParseLikeDecimalTextToTheFirstNonDigit) {
  // Signed reads stop at the limits, while unsigned reads wrap modulo 4294967296. So 99999999999
  // gives 2147483647 signed, and 99999999999 - 23 * 4294967296 = 1215752191 unsigned. The lowest
  // i32 is written as -2147483647 - 1 because 2147483648 does not fit an int literal.
  struct Case {
    const wchar_t* stored;
    i32 asInt;
    u32 asUInt;
  } cases[] = {
      {L"12abc", 12, 12},        {L"abc", 0, 0},           {L"-1", -1, 4294967295u},
      {L"+7", 7, 7},             {L"99999999999", 2147483647, 1215752191u},
      {L"4294967296", 2147483647, 0}, {L"-2147483649", -2147483647 - 1, 2147483647u},
  };
  std::wstring path = dir_ / L"n.ini";
  ASSERT_TRUE(ini_->Open(path.c_str(), L"N"));
  for (const Case& c : cases) {
    ASSERT_TRUE(ini_->SetString(L"v", c.stored));
    // The variables start at 5 and the default is 1, and no case expects either number. A 0 for
    // abc therefore proves that the text was parsed, not skipped or replaced by the default.
    i32 i = 5;
    u32 u = 5;
    EXPECT_TRUE(ini_->GetInt(L"v", &i, 1)) << c.stored;
    EXPECT_TRUE(ini_->GetUInt(L"v", &u, 1)) << c.stored;
    EXPECT_EQ(c.asInt, i) << c.stored;
    EXPECT_EQ(c.asUInt, u) << c.stored;
  }
}

TEST_F(INIStorage, ValuesThatDoNotFitLeaveTheBufferUnchanged) {
  std::wstring path = Ini(L"f.ini", L"[S]\r\nK=abcdef\r\nL=" + std::wstring(60, L'9') + L"\r\n");
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  // The buffer is exactly full: three characters and the terminator. The value abcdef would need
  // seven places.
  wchar_t small[4] = L"xyz";
  // The result tells whether the key exists, not whether the value was copied. It is true here
  // although small keeps xyz, and false below for a missing key whose default is too long as well.
  EXPECT_TRUE(ini_->GetString(L"K", small, 4, L"d"));
  EXPECT_EQ(std::wstring(L"xyz"), small);
  EXPECT_FALSE(ini_->GetString(L"none", small, 4, L"long default"));
  EXPECT_EQ(std::wstring(L"xyz"), small);
  i32 n = 3;
  EXPECT_TRUE(ini_->GetInt(L"L", &n, 3));  // 60 digits do not fit the 50-character buffer
  // The key exists, so the default 3 is not used. The result is 0 and not the upper limit
  // 2147483647 that a long number gives when its text fits.
  EXPECT_EQ(0, n);
}

TEST_F(INIStorage, BadArgumentsChangeNothing) {
  EXPECT_FALSE(ini_->Open(nullptr, L"S"));
  EXPECT_FALSE(ini_->Open(L"x.ini", nullptr));
  EXPECT_NE(std::wstring::npos, host_.LogText().find(L"文件名或字段名为空"));
  wchar_t out[8] = L"keep";
  // Both calls to Open above failed, so there is no current file. In that state not even the
  // default is written to the buffer.
  EXPECT_FALSE(ini_->GetString(L"K", out, 8, L"d")) << "nothing opened yet";
  EXPECT_EQ(std::wstring(L"keep"), out);
  EXPECT_FALSE(ini_->SetString(L"K", L"v"));
  std::wstring path = dir_ / L"b.ini";
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  EXPECT_FALSE(ini_->SetString(L"  ", L"v"));
  EXPECT_FALSE(ini_->SetString(nullptr, L"v"));
  EXPECT_FALSE(ini_->SetString(L"K", nullptr));
  // A blank key counts as a bad argument, not as a missing key, so the default d is not delivered.
  EXPECT_FALSE(ini_->GetString(L" ", out, 8, L"d"));
  EXPECT_EQ(std::wstring(L"keep"), out);
  // Open in direct mode does not create the file, and each SetString since then was refused before
  // it could write.
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(ini_->Open((dir_ / std::wstring(260, L'p')).c_str(), L"S"));
  EXPECT_FALSE(ini_->Close()) << "direct mode has nothing to close";
}

TEST_F(INIStorage, CachedChangesStayInMemoryUntilClose) {
  std::wstring original = L"[Main]\r\n Name = x \r\n\r\n[Other]\r\nk=v\r\n";
  std::wstring path = Ini(L"c.ini", original);
  ini_->SetCacheMode(1);
  EXPECT_TRUE(ini_->IsCacheMode());
  ASSERT_TRUE(ini_->Open(path.c_str(), L"Main"));
  EXPECT_EQ(L"x", Get(L"name"));
  EXPECT_TRUE(ini_->SetString(L"NAME", L"y"));
  EXPECT_TRUE(ini_->SetString(L"新", L"值"));
  // Opening another section of the loaded file changes the current section and keeps the model,
  // including the two unsaved changes to Main.
  ASSERT_TRUE(ini_->Open(path.c_str(), L"Third"));
  EXPECT_TRUE(ini_->SetInt(L"n", 3));
  EXPECT_EQ(original, Text(path));
  ASSERT_TRUE(ini_->Open(path.c_str(), L"Main"));
  EXPECT_EQ(L"y", Get(L"Name"));
  EXPECT_TRUE(ini_->Close());
  // Saving writes the model and not the old text: blanks around names and values and the empty
  // line are gone. Name keeps the file's spelling although it was set as NAME, the new key follows
  // the old ones, and the new section comes last.
  EXPECT_EQ(L"[Main]\r\nName=y\r\n新=值\r\n[Other]\r\nk=v\r\n[Third]\r\nn=3\r\n", Text(path));
  EXPECT_FALSE(ini_->Close()) << "nothing loaded any more";
}

TEST_F(INIStorage, CloseWithoutChangesLeavesTheFileAlone) {
  std::wstring original = L"  [Main]  \r\n a = 1 \r\n\r\n\r\n";
  std::wstring path = Ini(L"u.ini", original);
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"Main"));
  EXPECT_EQ(L"1", Get(L"a"));
  EXPECT_TRUE(ini_->Close());
  // Had Close written the model, the result would be [Main] and a=1 without the extra blanks and
  // empty lines. The equal text shows that an unchanged model is not written.
  EXPECT_EQ(original, Text(path));
}

TEST_F(INIStorage, CachedSaveKeepsLinesBeforeTheFirstHeaderAndValuesWithBrackets) {
  std::wstring path = Ini(L"p.ini", L"top=1\r\n; note\r\n[S]\r\nurl = http://h/[x]\r\n# comment\r\nb=2\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  EXPECT_EQ(L"http://h/[x]", Get(L"url"));
  // The lines above [S] belong to no section, and the [x] inside the url value does not start one.
  EXPECT_EQ((std::vector<std::wstring>{L"S"}), Names(path));
  // A line without an equals sign becomes a record with an empty key and the whole line as its
  // value.
  EXPECT_EQ((KeyList{{L"url", L"http://h/[x]"}, {L"", L"# comment"}, {L"b", L"2"}}), Keys(path, L"S"));
  ASSERT_TRUE(ini_->SetString(L"b", L"3"));
  ASSERT_TRUE(ini_->Close());
  // Lines before the first header are written back as they were. The comment inside the section is
  // written like any other record, as an empty key, an equals sign and the value, and so gains a
  // leading equals sign.
  EXPECT_EQ(L"top=1\r\n; note\r\n[S]\r\nurl=http://h/[x]\r\n=# comment\r\nb=3\r\n", Text(path));
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  EXPECT_EQ(L"3", Get(L"b"));
  EXPECT_EQ(L"<default>", Get(L"top")) << "not part of any section";
}

TEST_F(INIStorage, SectionNamedTwiceKeepsItsLaterRecords) {
  std::wstring path = Ini(L"t.ini", L"[A]\r\nx=1\r\n[B]\r\ny=2\r\n[A]\r\nx=3\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"A"));
  EXPECT_EQ(L"3", Get(L"x"));
  ini_->SetString(L"z", L"4");
  ASSERT_TRUE(ini_->Close());
  // The second [A] replaces the records of the first but takes over its place in front of [B]. So
  // x=1 is gone, and the added z follows x=3.
  EXPECT_EQ(L"[A]\r\nx=3\r\nz=4\r\n[B]\r\ny=2\r\n", Text(path));
}

TEST_F(INIStorage, CachedModeReadsAnsiFilesAndSavesThemAsUtf16) {
  // These are plain single-byte characters without a mark. Text demands the mark at the end, so
  // the test passes only if the save converts the whole file, including section T, which was not
  // touched.
  std::wstring path = dir_.Write(L"ansi.ini", "[S]\r\nk=v\r\n[T]\r\nw=1\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  EXPECT_EQ(L"v", Get(L"k"));
  ini_->SetString(L"k", L"v2");
  ASSERT_TRUE(ini_->Close());
  EXPECT_EQ(L"[S]\r\nk=v2\r\n[T]\r\nw=1\r\n", Text(path));
}

TEST_F(INIStorage, CachedOpenOfAMissingFileCreatesItOnClose) {
  std::wstring path = dir_ / L"新的.ini";
  ini_->SetCacheMode(1);
  // A missing file is not an error in cached mode: Open starts with an empty model, and the file
  // first appears when Close saves it.
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  EXPECT_FALSE(Exists(path));
  ini_->SetString(L"k", L"v");
  ASSERT_TRUE(ini_->Close());
  EXPECT_EQ(L"[S]\r\nk=v\r\n", Text(path));
}

TEST_F(INIStorage, OpeningAnotherFileSavesTheFirst) {
  std::wstring a = Ini(L"a.ini", L"[S]\r\nk=a\r\n"), b = Ini(L"b.ini", L"[S]\r\nk=b\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(a.c_str(), L"S"));
  ini_->SetString(L"k", L"a2");
  // The model holds one file at a time, so changes to a must be written before b is loaded. No
  // Close is called here.
  ASSERT_TRUE(ini_->Open(b.c_str(), L"S"));
  EXPECT_EQ(L"b", Get(L"k"));
  EXPECT_EQ(L"[S]\r\nk=a2\r\n", Text(a));
}

TEST_F(INIStorage, FullPathKeepsTheModelAndRelativePathReloads) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe);
  // The file must lie beside the test program, because the bare name opened further down is looked
  // for there.
  folder.resize(folder.rfind(L'\\'));
  // The process id keeps two runs of the tests at the same time from using the same file.
  std::wstring name = L"ini-relative-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
  std::wstring full = folder + L"\\" + name;
  TempDir::Read(full);
  HANDLE h = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  std::string bytes = kBom + U16(L"[S]\r\nk=1\r\n");
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(h);
  // Replaces the file behind the storage's back. A later Get then shows whether the value came
  // from the model loaded earlier or from a fresh read.
  auto rewrite = [&](const wchar_t* value) {
    std::string b = kBom + U16(std::wstring(L"[S]\r\nk=") + value + L"\r\n");
    HANDLE f = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD w = 0;
    WriteFile(f, b.data(), static_cast<DWORD>(b.size()), &w, nullptr);
    CloseHandle(f);
  };
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(full.c_str(), L"S"));
  rewrite(L"2");
  ASSERT_TRUE(ini_->Open(full.c_str(), L"S"));
  EXPECT_EQ(L"1", Get(L"k")) << "the loaded model stays";
  // The model has no changes at this point, so leaving it does not write the old value 1 over the
  // 2 on disk.
  ASSERT_TRUE(ini_->Open(name.c_str(), L"S"));
  EXPECT_EQ(L"2", Get(L"k")) << "a relative path never names the current file";
  rewrite(L"3");
  ASSERT_TRUE(ini_->Open(name.c_str(), L"S"));
  EXPECT_EQ(L"3", Get(L"k"));
  ini_->Close();
  // This file lies outside the test's own folder, so the test has to remove it itself.
  DeleteFileW(full.c_str());
}

TEST_F(INIStorage, FailedSaveKeepsTheChangesForTheNextClose) {
  std::wstring path = Ini(L"held.ini", L"[S]\r\nk=old\r\nother=kept\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  ini_->SetString(L"k", L"new");
  {
    HeldFile reader(path, GENERIC_READ, FILE_SHARE_READ);  // no sharing of writes or renames
    ASSERT_TRUE(reader.ok());
    EXPECT_FALSE(ini_->Close());
    // A failed Close does not unload the model. The value still comes from memory while the file
    // on disk keeps the old one.
    EXPECT_EQ(L"new", Get(L"k"));
    EXPECT_EQ(L"[S]\r\nk=old\r\nother=kept\r\n", Text(path));
    std::wstring other = Ini(L"second.ini", L"[S]\r\n");
    EXPECT_FALSE(ini_->Open(other.c_str(), L"S")) << "switching files would drop the changes";
  }
  // The refused Open also leaves the current file and section as they were, so the next Close
  // still saves held.ini.
  EXPECT_EQ(L"new", Get(L"k"));
  EXPECT_TRUE(ini_->Close());
  EXPECT_EQ(L"[S]\r\nk=new\r\nother=kept\r\n", Text(path));
  WIN32_FIND_DATAW data;
  // Neither the failed save nor the successful one may leave a temporary file next to the ini
  // file.
  HANDLE find = FindFirstFileW((dir_ / L"*.tmp").c_str(), &data);
  EXPECT_EQ(INVALID_HANDLE_VALUE, find) << "a temporary file was left behind";
  if (find != INVALID_HANDLE_VALUE) FindClose(find);
}

TEST_F(INIStorage, AFileThatCannotBeReadIsNotLoadedAsEmpty) {
  std::wstring path = Ini(L"locked.ini", L"[S]\r\nk=v\r\n");
  ini_->SetCacheMode(1);
  {
    // Sharing mode 0 keeps others from opening the file at all. Loading it as an empty model would
    // be worse than failing, because a later Close could then replace the real content.
    HeldFile writer(path, GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.ok());
    EXPECT_FALSE(ini_->Open(path.c_str(), L"S"));
  }
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  EXPECT_EQ(L"v", Get(L"k"));
}

TEST_F(INIStorage, WithoutTextFileComponentsCachedOpenFailsAndTheFileStays) {
  std::wstring path = Ini(L"r.ini", L"[S]\r\nk=v\r\n");
  // Makes the host refuse component 183, the text file, which cached loading depends on.
  // DeleteSection fails for the same reason, and both must leave the file alone.
  host_.Control(L"refuse 183");
  ini_->SetCacheMode(1);
  EXPECT_FALSE(ini_->Open(path.c_str(), L"S"));
  EXPECT_FALSE(ini_->DeleteSection(path.c_str(), L"S", 1));
  host_.Control(L"reset");
  EXPECT_EQ(L"[S]\r\nk=v\r\n", Text(path));
}

TEST_F(INIStorage, DirectDeleteSectionRewritesTheFile) {
  std::wstring body = L"; head\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n# c\r\n\r\n[C]\r\nz=3\r\n";
  // B without its header loses y=2, the comment and the empty line up to [C]. The name b also
  // matches [B]. Z does not exist, yet the call succeeds and the text stays the same.
  struct Case {
    const wchar_t* section;
    i32 removeHeader;
    const wchar_t* expected;
  } cases[] = {
      {L"B", 0, L"; head\r\n[A]\r\nx=1\r\n\r\n[B]\r\n[C]\r\nz=3\r\n"},
      {L"b", 1, L"; head\r\n[A]\r\nx=1\r\n\r\n[C]\r\nz=3\r\n"},
      {L"Z", 1, L"; head\r\n[A]\r\nx=1\r\n\r\n[B]\r\ny=2\r\n# c\r\n\r\n[C]\r\nz=3\r\n"},
  };
  for (const Case& c : cases) {
    std::wstring path = Ini(L"d.ini", body);
    EXPECT_TRUE(ini_->DeleteSection(path.c_str(), c.section, c.removeHeader)) << c.section;
    EXPECT_EQ(c.expected, Text(path)) << c.section;
  }
  // Three inputs are refused: a missing file, a folder in place of a file, and a blank section
  // name.
  EXPECT_FALSE(ini_->DeleteSection((dir_ / L"none.ini").c_str(), L"A", 1));
  EXPECT_FALSE(ini_->DeleteSection(dir_.path().c_str(), L"A", 1));
  EXPECT_FALSE(ini_->DeleteSection(Ini(L"e.ini", body).c_str(), L" ", 1));
}

TEST_F(INIStorage, DeleteSectionOfAnAnsiFileKeepsTheRest) {
  std::wstring path = dir_.Write(L"ansi.ini", "[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
  EXPECT_TRUE(ini_->DeleteSection(path.c_str(), L"A", 1));
  // The remaining section survives, and the rewritten file now carries the byte-order mark that
  // Text checks for.
  EXPECT_EQ(L"[B]\r\ny=2\r\n", Text(path));
}

TEST_F(INIStorage, DeleteSectionOfAHeldFileFailsAndKeepsIt) {
  std::wstring path = Ini(L"h.ini", L"[A]\r\nx=1\r\n");
  // The handle lets others read but not write, so the storage can read the section yet cannot
  // replace the file.
  HeldFile reader(path, GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(ini_->DeleteSection(path.c_str(), L"A", 1));
  EXPECT_EQ(L"[A]\r\nx=1\r\n", Text(path));
}

TEST_F(INIStorage, CachedDeleteSectionAndDeleteKey) {
  std::wstring path = Ini(L"k.ini", L"[A]\r\nx=1\r\ny=2\r\nx=3\r\n[B]\r\nz=1\r\n");
  EXPECT_FALSE(ini_->DeleteKey(path.c_str(), L"A", L"x")) << "direct mode";
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"A"));
  // Null for file and section means the ones opened last. Blanks around the key and its letter
  // case are ignored, and only the first x is removed, so x=3 remains.
  EXPECT_TRUE(ini_->DeleteKey(nullptr, nullptr, L" X "));
  EXPECT_EQ((KeyList{{L"y", L"2"}, {L"x", L"3"}}), Keys(path, L"A"));
  EXPECT_FALSE(ini_->DeleteKey(path.c_str(), L"A", L"missing"));
  EXPECT_FALSE(ini_->DeleteKey(path.c_str(), L"Nope", L"y"));
  // Without removing the header, the section stays in the list with no records.
  EXPECT_TRUE(ini_->DeleteSection(path.c_str(), L"A", 0));
  EXPECT_EQ((std::vector<std::wstring>{L"A", L"B"}), Names(path));
  EXPECT_TRUE(ini_->DeleteSection(path.c_str(), L"B", 1));
  EXPECT_EQ((std::vector<std::wstring>{L"A"}), Names(path));
  // In the cached model a section that is already gone makes the call fail, unlike direct mode,
  // where deleting an unknown section succeeds.
  EXPECT_FALSE(ini_->DeleteSection(path.c_str(), L"B", 1));
  EXPECT_EQ(L"[A]\r\nx=1\r\ny=2\r\nx=3\r\n[B]\r\nz=1\r\n", Text(path)) << "only the model changed";
  ASSERT_TRUE(ini_->Close());
  EXPECT_EQ(L"[A]\r\n", Text(path));
}

// A key that comes twice in a section: reads find the first, a removal hands the key on to the
// next one, and a new key goes to the end; the save keeps the file's order around the edits.
TEST_F(INIStorage, CachedEditsOfRepeatedKeysKeepTheirOrder) {
  std::wstring path = Ini(L"r.ini",
                          L"; top\r\n[Main]\r\nName = first\r\n[Extra]\r\nA=1\r\n[Main]\r\n Name = later\r\n"
                          L"# note\r\nNAME=dup\r\nB=2\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"Main"));
  EXPECT_EQ(L"later", Get(L"name"));
  EXPECT_TRUE(ini_->DeleteKey(nullptr, nullptr, L" nAmE "));
  EXPECT_EQ(L"dup", Get(L"Name"));
  EXPECT_TRUE(ini_->SetString(L"name", L"new"));
  EXPECT_TRUE(ini_->SetString(L"C", L"3"));
  EXPECT_TRUE(ini_->DeleteKey(nullptr, nullptr, L"b"));
  // The key is found with or without its blanks but is stored as given. Get finds it as B, while
  // the saved line is " b =4".
  EXPECT_TRUE(ini_->SetString(L" b ", L"4"));
  EXPECT_EQ(L"4", Get(L"B"));
  ASSERT_TRUE(ini_->Open(path.c_str(), L"Extra"));
  EXPECT_TRUE(ini_->SetString(L"a", L"x"));
  ASSERT_TRUE(ini_->Close());
  // Name=first was dropped on loading, when the later [Main] replaced the earlier one. Deleting
  // nAmE removed later, so the new value went to the dup line, which keeps its spelling NAME.
  EXPECT_EQ(L"; top\r\n[Main]\r\n=# note\r\nNAME=new\r\nC=3\r\n b =4\r\n[Extra]\r\nA=x\r\n", Text(path));
}

// Removals from the middle of a large section move the records behind them; every lookup
// afterwards still finds its own record.
TEST_F(INIStorage, CachedLookupsStayRightAfterRemovalsInALargeSection) {
  enum { kKeys = 300 };
  std::wstring path = Ini(L"large.ini", L"");  // removals need the file to exist
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(ini_->SetInt((L"k" + std::to_wstring(i)).c_str(), i));
  // Removes every third key, 100 of the 300, using capital K. Most of these removals have other
  // records behind them.
  for (int i = 0; i < kKeys; i += 3) ASSERT_TRUE(ini_->DeleteKey(nullptr, nullptr, (L"K" + std::to_wstring(i)).c_str()));
  // The key k0 was just removed, so this adds a new record at the end. That is why the expected
  // text gets k0=-1 last and not first.
  ASSERT_TRUE(ini_->SetInt(L"k0", -1));
  std::wstring expected = L"[S]\r\n";
  for (int i = 0; i < kKeys; ++i) {
    // 12345 is larger than any stored number, so it cannot be mistaken for another record's value
    // when a lookup misses.
    i32 value = 12345;
    i32 found = ini_->GetInt((L"k" + std::to_wstring(i)).c_str(), &value, 12345);
    SCOPED_TRACE(i);
    if (i % 3 != 0) {
      EXPECT_TRUE(found);
      EXPECT_EQ(i, value);
      expected += L"k" + std::to_wstring(i) + L"=" + std::to_wstring(i) + L"\r\n";
    } else {
      EXPECT_EQ(i == 0, found != 0);
      EXPECT_EQ(i == 0 ? -1 : 12345, value);
    }
  }
  ASSERT_TRUE(ini_->Close());
  EXPECT_EQ(expected + L"k0=-1\r\n", Text(path));
}

TEST_F(INIStorage, CopySectionReplacesTheTargetKeys) {
  std::wstring src = Ini(L"src.ini", L"[From]\r\na=1\r\n# note\r\nb=二\r\n");
  std::wstring dst = Ini(L"dst.ini", L"[To]\r\na=0\r\nonly=gone\r\n[Keep]\r\nk=v\r\n");
  EXPECT_TRUE(ini_->CopySection(src.c_str(), L"From", dst.c_str(), L"To"));
  // The copy takes the place of the old records, so only=gone disappears. The comment line of the
  // source is not carried over.
  EXPECT_EQ((KeyList{{L"a", L"1"}, {L"b", L"二"}}), Keys(dst, L"To"));
  EXPECT_EQ((KeyList{{L"k", L"v"}}), Keys(dst, L"Keep"));
  EXPECT_TRUE(ini_->CompareSections(src.c_str(), L"From", src.c_str(), L"From"));
  // Source and target are the same section here. Clearing the target before the source has been
  // read would lose both keys.
  EXPECT_TRUE(ini_->CopySection(src.c_str(), L"From", src.c_str(), L"From")) << "onto itself";
  EXPECT_EQ((KeyList{{L"a", L"1"}, {L"b", L"二"}}), Keys(src, L"From"));
  // The source file exists but has no such section. That counts as an empty source, so the call
  // succeeds and empties the target.
  EXPECT_TRUE(ini_->CopySection(src.c_str(), L"Empty", dst.c_str(), L"Keep"));
  EXPECT_EQ((KeyList{}), Keys(dst, L"Keep"));
  EXPECT_FALSE(ini_->CopySection((dir_ / L"none.ini").c_str(), L"From", dst.c_str(), L"To"));
  EXPECT_FALSE(ini_->CopySection(src.c_str(), L"From", L" ", L"To"));
}

TEST_F(INIStorage, CopySectionIntoTheCachedFileUpdatesTheModelAndKeepsTheCurrentSection) {
  std::wstring src = Ini(L"src.ini", L"[From]\r\na=1\r\n");
  std::wstring dst = Ini(L"dst.ini", L"[To]\r\nold=1\r\n[Mine]\r\nm=x\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(dst.c_str(), L"Mine"));
  ini_->SetString(L"m", L"changed");
  // The target file is the loaded one, so the copy must go into the model. Writing it to disk
  // alone would be undone when Close saves the model.
  EXPECT_TRUE(ini_->CopySection(src.c_str(), L"From", dst.c_str(), L"To"));
  EXPECT_TRUE(ini_->IsCacheMode());
  EXPECT_EQ(L"changed", Get(L"m"));
  EXPECT_EQ((KeyList{{L"a", L"1"}}), Keys(dst, L"To"));
  ASSERT_TRUE(ini_->Close());
  EXPECT_EQ(L"[To]\r\na=1\r\n[Mine]\r\nm=changed\r\n", Text(dst));
}

TEST_F(INIStorage, DuplicateSectionOnlyInTheCachedModel) {
  std::wstring path = Ini(L"dup.ini", L"[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
  EXPECT_FALSE(ini_->DuplicateSection(L"A", L"B"));
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"A"));
  // B already exists, so its y=2 is replaced and it keeps its place. C does not exist yet and is
  // added at the end.
  EXPECT_TRUE(ini_->DuplicateSection(L"A", L"B"));
  EXPECT_TRUE(ini_->DuplicateSection(L"A", L"C"));
  EXPECT_FALSE(ini_->DuplicateSection(L"Nope", L"D"));
  ASSERT_TRUE(ini_->Close());
  EXPECT_EQ(L"[A]\r\nx=1\r\n[B]\r\nx=1\r\n[C]\r\nx=1\r\n", Text(path));
}

TEST_F(INIStorage, SectionListsCountOrCopyUpToMax) {
  std::wstring path = Ini(L"l.ini", L"[A]\r\n1=a\r\n2=b\r\n3=c\r\n[B]\r\n[C]\r\n");
  for (i32 cached : {0, 1}) {
    ini_->SetCacheMode(cached);
    ASSERT_TRUE(ini_->Open(path.c_str(), L"A"));
    INIKeyValue records[2];
    wchar_t names[2][128];
    // A null array asks for the total and the maximum is ignored: 0 still gives 3 here, and 5
    // gives 3 for the names below. With an array the answer is the number copied, at most the
    // maximum.
    EXPECT_EQ(3, ini_->GetSectionKeys(path.c_str(), L"A", nullptr, 0));
    EXPECT_EQ(2, ini_->GetSectionKeys(path.c_str(), L"A", records, 2));
    EXPECT_EQ(std::wstring(L"2"), records[1].key);
    EXPECT_EQ(3, ini_->GetSectionNames(path.c_str(), nullptr, 5));
    EXPECT_EQ(2, ini_->GetSectionNames(path.c_str(), names, 2));
    EXPECT_EQ(std::wstring(L"B"), names[1]);
    EXPECT_EQ(0, ini_->GetSectionKeys(path.c_str(), L"Z", nullptr, 0));
    EXPECT_EQ(0, ini_->GetSectionKeys((dir_ / L"none.ini").c_str(), L"A", nullptr, 0));
    EXPECT_EQ(0, ini_->GetSectionNames((dir_ / L"none.ini").c_str(), nullptr, 0));
    ini_->Close();
  }
}

TEST_F(INIStorage, CompareSectionsMatchesKeysLooselyAndValuesExactly) {
  std::wstring a = Ini(L"a.ini", L"[S]\r\nk=Value\r\nj=2\r\n[Same]\r\nJ=2\r\nK=Value\r\n[Case]\r\nk=value\r\nj=2\r\n[One]\r\nk=Value\r\n");
  // Same lists the keys in another order and in capitals and still matches. Case differs in one
  // letter of a value, and One lacks j, so both count as different.
  struct Case {
    const wchar_t* other;
    bool same;
  } cases[] = {{L"S", true}, {L"Same", true}, {L"Case", false}, {L"One", false}, {L"Missing", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.same, ini_->CompareSections(a.c_str(), L"S", a.c_str(), c.other) != 0) << c.other;
  }
  // Two sections missing from an existing file are equal, as both are empty. A missing file makes
  // the comparison fail instead.
  EXPECT_TRUE(ini_->CompareSections(a.c_str(), L"Missing", a.c_str(), L"Gone"));
  EXPECT_FALSE(ini_->CompareSections(a.c_str(), L"S", (dir_ / L"none.ini").c_str(), L"S"));
}

TEST_F(INIStorage, WithoutMemorySectionCopiesAndComparisonsFailAndChangeNothing) {
  std::wstring src = Ini(L"src.ini", L"[From]\r\na=1\r\n");
  std::wstring dst = Ini(L"dst.ini", L"[To]\r\nb=2\r\n");
  // Makes the storage's memory requests fail. CopySection must get its memory before it clears the
  // target, or b=2 would be lost.
  host_.Control(L"nomemory 113");
  EXPECT_FALSE(ini_->CompareSections(src.c_str(), L"From", src.c_str(), L"From"));
  EXPECT_FALSE(ini_->CopySection(src.c_str(), L"From", dst.c_str(), L"To"));
  host_.Control(L"reset");
  EXPECT_EQ(L"[To]\r\nb=2\r\n", Text(dst));
}

TEST_F(INIStorage, TheModelIsSavedToItsOwnFileAfterADirectOpenOfAnother) {
  std::wstring a = Ini(L"a.ini", L"[S]\r\nk=a\r\n"), b = Ini(L"b.ini", L"[S]\r\nk=b\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(a.c_str(), L"S"));
  ini_->SetString(L"k", L"a2");
  // Going to direct mode does not drop the model of a. Opening b then changes the current file,
  // while the model remembers the file it was loaded from.
  ini_->SetCacheMode(0);
  ASSERT_TRUE(ini_->Open(b.c_str(), L"S"));
  ini_->SetCacheMode(1);
  EXPECT_TRUE(ini_->Close());
  EXPECT_EQ(L"[S]\r\nk=a2\r\n", Text(a));
  EXPECT_EQ(L"[S]\r\nk=b\r\n", Text(b));
}

TEST_F(INIStorage, PathsOf259CharactersWorkAndLongerOnesAreRefused) {
  for (i32 cached : {0, 1}) {
    ini_->SetCacheMode(cached);
    for (size_t length : {259u, 260u}) {
      // Fills the name so that folder, backslash and name reach the wanted length. The letter
      // differs by mode, so the cached pass does not meet the file the direct pass made.
      std::wstring path = dir_ / std::wstring(length - dir_.path().size() - 1, cached ? L'c' : L'd');
      ASSERT_EQ(length, path.size());
      EXPECT_EQ(length == 259, ini_->Open(path.c_str(), L"S") != 0) << length;
      if (length == 259) {
        EXPECT_TRUE(ini_->SetString(L"k", L"v"));
        if (cached) {
          EXPECT_TRUE(ini_->Close());
        }
        EXPECT_EQ((KeyList{{L"k", L"v"}}), Keys(path, L"S"));
      }
    }
  }
}

TEST_F(INIStorage, SaveWithoutATextFileComponentFailsAndKeepsTheChanges) {
  std::wstring path = Ini(L"w.ini", L"[S]\r\nk=old\r\n");
  ini_->SetCacheMode(1);
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  ini_->SetString(L"k", L"new");
  host_.Control(L"refuse 183");
  // Here the component is refused after loading, so it is the save that fails. The model keeps
  // k=new, and the second Close can still write it.
  EXPECT_FALSE(ini_->Close());
  host_.Control(L"reset");
  EXPECT_EQ(L"[S]\r\nk=old\r\n", Text(path));
  EXPECT_TRUE(ini_->Close());
  EXPECT_EQ(L"[S]\r\nk=new\r\n", Text(path));
}

TEST_F(INIStorage, DirectModeReadsAnsiFilesThroughThePlatform) {
  std::wstring path = dir_.Write(L"plain.ini", "[S]\r\nk = ansi value\r\n");
  ASSERT_TRUE(ini_->Open(path.c_str(), L"S"));
  // The blanks around the equals sign do not belong to the value, while the one inside it stays.
  EXPECT_EQ(L"ansi value", Get(L"k"));
  EXPECT_EQ((KeyList{{L"k", L"ansi value"}}), Keys(path, L"S"));
}
