// Whole-file load and save of the markup engine.
#include <windows.h>
#include <gtest/gtest.h>

#include "storage/XmlMarkupEngine.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {
// Keeps the low byte of each character, which is right for plain ASCII paths only. It is needed
// because the engine takes narrow paths while TempDir works with wide ones.
std::string Narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += static_cast<char>(c);
  return s;
}
}  // namespace

TEST(XmlFile, LoadTakesTheBytesExactlyAndReportsTheCount) {
  TempDir dir;
  // The three bytes of the UTF-8 mark at the front stay in the text and count towards the reported
  // size.
  std::string bytes = "\xEF\xBB\xBF<r>\r\n<a x='1'/>\r\n</r>";
  std::string path = Narrow(dir.Write(L"a.xml", bytes));
  XmlMarkupEngine e;
  EXPECT_EQ(1, e.LoadText(path.c_str()));
  EXPECT_EQ(bytes, e.DocText());
  EXPECT_EQ(std::to_string(bytes.size()) + " bytes", e.ResultText());

  std::string empty = Narrow(dir.Write(L"e.xml", ""));
  // An empty file gives 0 as a broken one does. The result text tells them apart, with the byte
  // count first and the fault behind it.
  EXPECT_EQ(0, e.LoadText(empty.c_str()));
  EXPECT_EQ("0 bytes, Empty document", e.ResultText());
  std::string broken = Narrow(dir.Write(L"b.xml", "<a><b>"));
  EXPECT_EQ(0, e.LoadText(broken.c_str()));
  EXPECT_EQ("6 bytes, Root element has sibling", e.ResultText());
}

TEST(XmlFile, ZeroByteEndsTheScanButNotTheDocument) {
  TempDir dir;
  // The length is given because the literal holds a zero byte that would otherwise cut it short: 3
  // for <a>, 1 for the zero and 4 for </a>.
  std::string bytes("<a>\0</a>", 8);
  XmlMarkupEngine e;
  EXPECT_EQ(0, e.LoadText(Narrow(dir.Write(L"z.xml", bytes)).c_str()));
  EXPECT_EQ(bytes, e.DocText());
  // The document entry covers all eight bytes, but the scan ends at the zero. It never reaches
  // </a>, so a is reported as not ended.
  EXPECT_EQ(8, e.Entry(0).length);
  EXPECT_EQ("8 bytes, Element 'a' at offset 0 not ended", e.ResultText());
}

TEST(XmlFile, MissingFileKeepsTheDocument) {
  TempDir dir;
  XmlMarkupEngine e;
  e.AssignText("<keep/>");
  EXPECT_EQ(0, e.LoadText(Narrow(dir / L"none.xml").c_str()));
  EXPECT_EQ("<keep/>", e.DocText());
  // Not only the text but also the table is kept: the document entry and keep are still in place.
  EXPECT_EQ(2u, e.NextFree());
  EXPECT_FALSE(e.ResultText().empty());
  EXPECT_EQ(0, e.LoadText(nullptr));
}

TEST(XmlFile, StoreWritesTheTextAndAFailedStoreKeepsTheOldFile) {
  TempDir dir;
  XmlMarkupEngine e;
  e.AssignText("<r>\r\n</r>");
  std::string path = Narrow(dir / L"out.xml");
  EXPECT_EQ(1, e.StoreText(path.c_str()));
  // Three bytes for <r>, two for the line break and four for </r>.
  EXPECT_EQ("9 bytes", e.ResultText());
  EXPECT_EQ("<r>\r\n</r>", TempDir::Read(dir / L"out.xml"));
  e.AssignText("");
  // Storing an empty document succeeds and has to replace the earlier nine bytes, not leave them
  // in the file.
  EXPECT_EQ(1, e.StoreText(path.c_str()));
  EXPECT_EQ("", TempDir::Read(dir / L"out.xml"));

  // A file that cannot be replaced stays as it was; no leftovers beside it.
  std::wstring held = dir.Write(L"held.xml", "<old/>");
  // A share mode of 0 keeps others from opening the file while this handle is open, so the store
  // must fail. The handle has to be closed again before the content can be read back.
  HANDLE lock = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, lock);
  e.AssignText("<new/>");
  EXPECT_EQ(0, e.StoreText(Narrow(held).c_str()));
  CloseHandle(lock);
  EXPECT_EQ("<old/>", TempDir::Read(held));
  // A directory with the name of the target must make the store fail and must still be there
  // afterwards.
  CreateDirectoryW((dir / L"folder.xml").c_str(), nullptr);
  EXPECT_EQ(0, e.StoreText(Narrow(dir / L"folder.xml").c_str()));
  EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((dir / L"folder.xml").c_str()));
  EXPECT_EQ(0, e.StoreText(Narrow(dir / L"no\\such\\dir\\x.xml").c_str()));
  EXPECT_FALSE(e.ResultText().empty());
  // A name near the path limit still saves: the file beside it has a short name.
  std::string longPath = Narrow(dir.path()) + "\\";
  // Pads the whole path to 250 characters, just under the classic Windows limit of 260. The
  // temporary directory must itself be shorter than 250, because the subtraction is unsigned.
  longPath += std::string(250 - longPath.size(), 'n');
  EXPECT_EQ(1, e.StoreText(longPath.c_str()));
  EXPECT_EQ("<new/>", e.DocText());
  WIN32_FIND_DATAW fd;
  // No match gives INVALID_HANDLE_VALUE, so the test passes when neither the failed stores nor the
  // good one left a .tmp file.
  HANDLE h = FindFirstFileW((dir.path() + L"\\*.tmp").c_str(), &fd);
  EXPECT_EQ(INVALID_HANDLE_VALUE, h);
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
}
