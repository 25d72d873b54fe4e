// The text-file component (183) through DruBase.dll: UTF-16LE lines, writing, seeking, ANSI lines
// from memory.
#include <gtest/gtest.h>

#include <vector>

#include "StorageTestUtil.h"
#include "vorel/ITextFile.h"

using namespace Vorel;
using namespace storagetest;

namespace {
// Gives each test a new component in file_ and a temporary folder in dir_. The tests drive a file
// through open, read or write and close, and mostly check raw bytes or whole line lists, so a
// stray line end or a lost character shows.
class TextFile : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    file_ = Make<ITextFile>(183);
    // A fatal failure in SetUp keeps gtest from running the test body, so the tests use file_
    // without checking it.
    ASSERT_NE(nullptr, file_);
  }
  // The name is the same on every call, so a test has one such file at a time. The prefix goes in
  // as raw bytes ahead of the UTF-16 text, which is how a byte order mark is added.
  std::wstring Fixture(const std::wstring& text, const std::string& prefix = "") {
    return dir_.Write(L"f.txt", prefix + U16(text));
  }
  // Every line until ReadLine answers FALSE; the last entry is the buffer of that call.
  std::vector<std::wstring> AllLines(i32 max = 1024) {
    std::vector<std::wstring> lines;
    // max has to exceed the longest line expected, or the pieces of a cut line would come back as
    // separate entries.
    std::vector<wchar_t> buf(max, L'?');
    i32 complete = -1;
    while (file_->ReadLine(buf.data(), max, &complete)) lines.push_back(buf.data());
    // The failing call must empty the buffer itself. If it left it alone, the entry would show the
    // line before, such as <eof:b> instead of <eof:>.
    lines.push_back(L"<eof:" + std::wstring(buf.data()) + L">");
    return lines;
  }
  ITextFile* file_ = nullptr;
};

typedef std::vector<std::wstring> Lines;
}  // namespace

// CR followed by LF counts once, while LF followed by CR counts twice, so "a\n\rb" holds an empty
// line. A line end closing the text opens no further line: "a\r\n" is one line, and an empty file
// has none.
TEST_F(TextFile, LineEndsAreCrLfCrOrLf) {
  struct Case {
    const wchar_t* text;
    Lines lines;
  } cases[] = {
      {L"a\r\nb", {L"a", L"b", L"<eof:>"}},
      {L"a\n\nb", {L"a", L"", L"b", L"<eof:>"}},
      {L"a\r\rb", {L"a", L"", L"b", L"<eof:>"}},
      {L"a\n\rb", {L"a", L"", L"b", L"<eof:>"}},
      {L"a\r\n", {L"a", L"<eof:>"}},
      {L"\r\n", {L"", L"<eof:>"}},
      {L"", {L"<eof:>"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(file_->OpenRead(Fixture(c.text).c_str()));
    EXPECT_EQ(c.lines, AllLines()) << "text of " << wcslen(c.text) << " characters";
    EXPECT_TRUE(file_->Close());
  }
}

TEST_F(TextFile, ByteOrderMarkIsSkippedBySeekingAndNonAsciiTextComesBackExactly) {
  ASSERT_TRUE(file_->OpenRead(Fixture(L"[主要]\r\n名字=值 ü\r\n", kBom).c_str()));
  // Offsets are bytes, so 2 steps over one UTF-16 unit, and ReadLine goes on from there.
  EXPECT_EQ(2u, file_->Seek(2, 0));
  EXPECT_EQ((Lines{L"[主要]", L"名字=值 ü", L"<eof:>"}), AllLines());
}

TEST_F(TextFile, LongLinesAndLineEndsAcrossTheReadAhead) {
  // 2,047 characters put the CR last in the first 4,096 bytes and its LF first in the next.
  std::wstring first(2047, L'x'), second(5000, L'y');
  ASSERT_TRUE(file_->OpenRead(Fixture(first + L"\r\n" + second + L"\r" + L"z" + L"\r").c_str()));
  // The 5,000 characters of the second line take 10,000 bytes and so span several blocks of 4,096.
  // The CR after z is the last character of the file, so its line has to end with no next
  // character to look at.
  EXPECT_EQ((Lines{first, second, L"z", L"<eof:>"}), AllLines(8192));
  file_->Close();
  // A lone CR last in the read-ahead, with the next line's first character after it.
  ASSERT_TRUE(file_->OpenRead(Fixture(first + L"\r" + L"z\r\n").c_str()));
  EXPECT_EQ((Lines{first, L"z", L"<eof:>"}), AllLines(8192));
}

// A buffer of 2 holds one character and the terminator. The character that shows the line is too
// long has already been taken from the file and is not given back.
TEST_F(TextFile, CutLineReportsIncompleteAndLosesTheCharacterThatDidNotFit) {
  ASSERT_TRUE(file_->OpenRead(Fixture(L"abcd\r\nef").c_str()));
  wchar_t buf[2] = {L'?', L'?'};
  i32 complete = -1;
  ASSERT_TRUE(file_->ReadLine(buf, 2, &complete));
  EXPECT_EQ(std::wstring(L"a"), buf);
  EXPECT_EQ(0, complete);
  ASSERT_TRUE(file_->ReadLine(buf, 2, &complete));  // b was consumed by the cut
  EXPECT_EQ(std::wstring(L"c"), buf);
  EXPECT_EQ(0, complete);
  ASSERT_TRUE(file_->ReadLine(buf, 2, &complete));  // d then the line end
  // The second cut took d along, so only the line end is left: an empty string, this time reported
  // as complete.
  EXPECT_EQ(std::wstring(L""), buf);
  EXPECT_EQ(1, complete);
  ASSERT_TRUE(file_->ReadLine(buf, 2, &complete));
  EXPECT_EQ(std::wstring(L"e"), buf);
}

TEST_F(TextFile, ReadLineRefusesBadArgumentsAndAClosedFile) {
  wchar_t buf[8] = L"keep";
  i32 complete = -1;
  EXPECT_FALSE(file_->ReadLine(buf, 8, &complete));  // nothing open
  ASSERT_TRUE(file_->OpenRead(Fixture(L"line\r\n").c_str()));
  EXPECT_FALSE(file_->ReadLine(nullptr, 8, &complete));
  EXPECT_FALSE(file_->ReadLine(buf, 8, nullptr));
  EXPECT_FALSE(file_->ReadLine(buf, 1, &complete));
  // A refused call writes to neither output, unlike the call at the end of the file, which empties
  // the buffer. It takes nothing from the file either, as the full line read next shows.
  EXPECT_EQ(std::wstring(L"keep"), buf);
  EXPECT_EQ(-1, complete);
  EXPECT_TRUE(file_->ReadLine(buf, 8, &complete));
  EXPECT_EQ(std::wstring(L"line"), buf);
}

// The length counts characters without the line end, and asking twice gives the same answer. 0
// stands both for no open file and for the end of the file.
TEST_F(TextFile, PeekLineLengthPutsThePositionBack) {
  EXPECT_EQ(0, file_->PeekLineLength());
  ASSERT_TRUE(file_->OpenRead(Fixture(L"hello\r\nab").c_str()));
  EXPECT_EQ(5, file_->PeekLineLength());
  EXPECT_EQ(5, file_->PeekLineLength());
  EXPECT_EQ((Lines{L"hello", L"ab", L"<eof:>"}), AllLines());
  EXPECT_EQ(0, file_->PeekLineLength());
}

TEST_F(TextFile, SeekAndReadFollowTheLinesAlreadyRead) {
  ASSERT_TRUE(file_->OpenRead(Fixture(L"ab\r\ncdef").c_str()));
  // Eight characters of two bytes each; "ab" and its line end make up the first 8 bytes.
  EXPECT_EQ(16u, file_->GetFileSize());
  wchar_t line[16];
  i32 complete = 0;
  ASSERT_TRUE(file_->ReadLine(line, 16, &complete));
  EXPECT_EQ(8u, file_->Seek(0, 1));  // where the caller stands, not where the system read to
  wchar_t buf[4] = {L'?', L'?', L'?', L'?'};
  // With 1 as the last argument the count includes the terminator: 3 gives "cd" and a null.
  EXPECT_TRUE(file_->Read(buf, 3, 1));
  EXPECT_EQ(std::wstring(L"cd"), buf);
  // Origin 2 counts from the end: 16 - 4 = 12, the offset of e.
  EXPECT_EQ(12u, file_->Seek(-4, 2));
  wchar_t raw[3] = {L'?', L'?', L'!'};
  EXPECT_TRUE(file_->Read(raw, 2, 0));
  EXPECT_EQ(L'e', raw[0]);
  EXPECT_EQ(L'f', raw[1]);
  // With 0 as the last argument exactly two characters arrive and no terminator, so the third
  // element keeps its mark.
  EXPECT_EQ(L'!', raw[2]);
  EXPECT_FALSE(file_->Read(buf, 0, 1));
  EXPECT_FALSE(file_->Read(nullptr, 3, 1));
}

TEST_F(TextFile, WritingLinesAndFormats) {
  std::wstring path = dir_ / L"out.txt";
  ASSERT_TRUE(file_->OpenWrite(path.c_str(), 0));
  EXPECT_FALSE(file_->Read(nullptr, 1, 0));
  wchar_t buf[4];
  EXPECT_FALSE(file_->Read(buf, 4, 1));  // not open for reading
  EXPECT_TRUE(file_->WriteLine(L"\xFEFF" L"[节]"));
  EXPECT_TRUE(file_->WriteLine(L""));
  EXPECT_TRUE(file_->WriteFormat(L"%s=%d", L"键", -5));
  EXPECT_FALSE(file_->WriteLine(nullptr));
  EXPECT_TRUE(file_->Close());
  EXPECT_FALSE(file_->Close());
  // The byte order mark is there because the first line carried it; the component adds none.
  // WriteFormat ends its line as WriteLine does, and the refused null line left no bytes.
  EXPECT_EQ(kBom + U16(L"[节]\r\n\r\n键=-5\r\n"), TempDir::Read(path));
}

// The cut is silent, since the call still answers TRUE. The line end is added after the cut and is
// not part of the 1,023.
TEST_F(TextFile, WriteFormatCutsAt1023Characters) {
  std::wstring path = dir_ / L"long.txt";
  std::wstring text(2000, L'q');
  ASSERT_TRUE(file_->OpenWrite(path.c_str(), 0));
  EXPECT_TRUE(file_->WriteFormat(L"%s", text.c_str()));
  file_->Close();
  EXPECT_EQ(U16(text.substr(0, 1023) + L"\r\n"), TempDir::Read(path));
}

// The second argument of OpenWrite chooses: 1 keeps what is there and writes at the end, 0 starts
// from an empty file.
TEST_F(TextFile, AppendCreatesOrContinuesAndPlainWriteTruncates) {
  std::wstring path = dir_ / L"新文件.txt";
  ASSERT_TRUE(file_->OpenWrite(path.c_str(), 1));
  file_->WriteLine(L"one");
  ASSERT_TRUE(file_->OpenWrite(path.c_str(), 1));  // closes the first handle itself
  file_->WriteLine(L"two");
  file_->Close();
  EXPECT_EQ(U16(L"one\r\ntwo\r\n"), TempDir::Read(path));
  ASSERT_TRUE(file_->OpenWrite(path.c_str(), 0));
  file_->WriteLine(L"three");
  file_->Close();
  EXPECT_EQ(U16(L"three\r\n"), TempDir::Read(path));
}

TEST_F(TextFile, WriteLineFailsInReadMode) {
  std::wstring path = Fixture(L"keep");
  ASSERT_TRUE(file_->OpenRead(path.c_str()));
  EXPECT_FALSE(file_->WriteLine(L"x"));
  file_->Close();
  EXPECT_EQ(U16(L"keep"), TempDir::Read(path));
}

TEST_F(TextFile, OpenFailuresLeaveNothingOpen) {
  EXPECT_FALSE(file_->OpenRead((dir_ / L"missing.txt").c_str()));
  // After a failed open the object behaves as if closed: no line to measure and nothing to close.
  EXPECT_EQ(0, file_->PeekLineLength());
  EXPECT_FALSE(file_->Close());
  EXPECT_FALSE(file_->OpenRead(nullptr));
  EXPECT_FALSE(file_->OpenWrite((dir_ / L"no\\such\\folder.txt").c_str(), 0));
  EXPECT_FALSE(file_->WriteLine(L"x"));
  std::wstring path = Fixture(L"x");
  {
    // Share mode 0 shuts out every other open, so both reading and appending must fail until the
    // block ends.
    HeldFile writer(path, GENERIC_WRITE, 0);
    ASSERT_TRUE(writer.ok());
    EXPECT_FALSE(file_->OpenRead(path.c_str()));
    EXPECT_FALSE(file_->OpenWrite(path.c_str(), 1));
  }
  {
    HeldFile reader(path, GENERIC_READ, FILE_SHARE_READ);
    ASSERT_TRUE(reader.ok());
    // Windows checks sharing both ways, so the component's own open must also allow the reader
    // that is already there.
    EXPECT_TRUE(file_->OpenRead(path.c_str()));  // others may read at the same time
  }
}

// 259 characters and the terminator fill MAX_PATH, which is 260.
TEST_F(TextFile, PathsOf259CharactersOpenAndLongerOnesAreRefused) {
  struct Case {
    size_t length;
    i32 opens;
  } cases[] = {{258, 1}, {259, 1}, {260, 0}, {261, 0}};
  for (const Case& c : cases) {
    // The 1 is the separator. With a folder path of 50 characters, length 259 needs 208 times k:
    // 50 + 1 + 208.
    std::wstring path = dir_ / std::wstring(c.length - dir_.path().size() - 1, L'k');
    ASSERT_EQ(c.length, path.size());
    EXPECT_EQ(c.opens, file_->OpenWrite(path.c_str(), 0)) << c.length;
    file_->Close();
    EXPECT_EQ(c.opens, file_->OpenRead(path.c_str())) << c.length;
    file_->Close();
  }
}

// A shortened name would open or create some other file, so refusal is the only right answer, for
// a relative name as for a full one.
TEST_F(TextFile, PathsTooLongForTheBufferAreRefusedNotCut) {
  std::wstring name(300, L'n');
  EXPECT_FALSE(file_->OpenWrite(name.c_str(), 0));
  EXPECT_FALSE(file_->OpenWrite((dir_ / name).c_str(), 0));
  EXPECT_FALSE(file_->LoadToMemory(name.c_str()));
}

TEST_F(TextFile, RelativePathsAreTakenFromTheHostFolder) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring folder(exe);
  // Drops the program's name together with the backslash before it.
  folder.resize(folder.rfind(L'\\'));
  // The process id keeps test programs running at the same time from sharing the file.
  std::wstring name = L"textfile-relative-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
  ASSERT_TRUE(file_->OpenWrite(name.c_str(), 0));
  file_->WriteLine(L"here");
  file_->Close();
  EXPECT_EQ(U16(L"here\r\n"), TempDir::Read(folder + L"\\" + name));
  // This file lies outside the temporary folder, so the test deletes it itself.
  DeleteFileW((folder + L"\\" + name).c_str());
}

TEST_F(TextFile, ReleaseWithoutCloseLeavesTheFileFree) {
  std::wstring path = dir_ / L"held.txt";
  ITextFile* other = host_.Create<ITextFile>(183);
  ASSERT_NE(nullptr, other);
  ASSERT_TRUE(other->OpenWrite(path.c_str(), 0));
  // Release now meets both an open write handle and a loaded text.
  ASSERT_TRUE(other->LoadToMemory(Fixture(L"x").c_str()));
  other->Release(0);
  // An open with share mode 0 fails while any other handle to the file exists, so success proves
  // that Release closed it.
  HeldFile exclusive(path, GENERIC_WRITE, 0);
  EXPECT_TRUE(exclusive.ok());
}

TEST_F(TextFile, AnsiLinesFromMemory) {
  std::string text = "abc\r\ndef\n\nghi\r\xE9";
  ASSERT_TRUE(file_->LoadToMemory(dir_.Write(L"ansi.txt", text).c_str()));
  wchar_t e9[2] = {0, 0};
  // The expected character comes from the machine's own ANSI code page, because the meaning of
  // byte E9 depends on it.
  MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, e9, 1);
  Lines lines;
  wchar_t out[16];
  i32 complete = 0;
  while (file_->ReadLineFromMemory(out, 16, &complete)) lines.push_back(out);
  // The last line counts although no line end follows it.
  EXPECT_EQ((Lines{L"abc", L"def", L"", L"ghi", e9}), lines);
  EXPECT_EQ(std::wstring(L""), out);
}

TEST_F(TextFile, MemoryLineCutAndEmptyFile) {
  ASSERT_TRUE(file_->LoadToMemory(dir_.Write(L"cut.txt", "abcd\nx").c_str()));
  wchar_t out[3] = {L'?', L'?', L'?'};
  i32 complete = -1;
  ASSERT_TRUE(file_->ReadLineFromMemory(out, 3, &complete));
  // Two characters fit beside the terminator; c is lost to the cut, and the next call returns d as
  // the complete rest.
  EXPECT_EQ(std::wstring(L"ab"), out);
  EXPECT_EQ(0, complete);
  ASSERT_TRUE(file_->ReadLineFromMemory(out, 3, &complete));
  EXPECT_EQ(std::wstring(L"d"), out);
  EXPECT_EQ(1, complete);
  EXPECT_FALSE(file_->ReadLineFromMemory(out, 1, &complete));
  // A size of 1 fails here too, but the buffer is emptied, whereas ReadLine leaves it alone.
  EXPECT_EQ(std::wstring(L""), out);

  EXPECT_FALSE(file_->LoadToMemory(dir_.Write(L"empty.txt", "").c_str()));
  // Text in the buffer makes it visible that the failing read empties it. An empty file does not
  // load and leaves no earlier text to read.
  wcscpy(out, L"zz");
  EXPECT_FALSE(file_->ReadLineFromMemory(out, 3, &complete));
  EXPECT_EQ(std::wstring(L""), out);
  EXPECT_FALSE(file_->LoadToMemory((dir_ / L"missing.txt").c_str()));
  file_->FreeMemory();
  EXPECT_FALSE(file_->ReadLineFromMemory(out, 3, &complete));
}

// Each source keeps its own position and its own encoding: ANSI bytes in memory, UTF-16 in the
// open file.
TEST_F(TextFile, MemoryAndOpenFileAreIndependent) {
  ASSERT_TRUE(file_->OpenRead(Fixture(L"wide\r\n").c_str()));
  ASSERT_TRUE(file_->LoadToMemory(dir_.Write(L"narrow.txt", "narrow\r\n").c_str()));
  wchar_t out[16];
  i32 complete = 0;
  ASSERT_TRUE(file_->ReadLineFromMemory(out, 16, &complete));
  EXPECT_EQ(std::wstring(L"narrow"), out);
  ASSERT_TRUE(file_->ReadLine(out, 16, &complete));
  EXPECT_EQ(std::wstring(L"wide"), out);
}
