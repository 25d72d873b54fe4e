// The XML parser component (1 in DruBase.dll) driven as a host drives it: files, enciphered
// "xmlz" files and their key setting, the buffer rule, and every operation of the interface.
#include <windows.h>
#include <gtest/gtest.h>

#include <string>

#include "support/HostLibrary.h"
#include "support/TempDir.h"
#include "vorel/ISymmetryCrypt.h"
#include "vorel/IXMLParser.h"

using namespace Vorel;

namespace {

// gtest builds this fixture anew for each test, so xml_, host_ and dir_ start fresh. xml_ is a raw
// pointer handed out by the library, so TearDown has to release it before the destructor of host_
// runs.
class XmlParser : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    host_.Clear();
    xml_ = host_.Create<IXMLParser>(1);
    ASSERT_NE(nullptr, xml_);
  }
  // gtest calls this even when an ASSERT in SetUp stopped the test, so xml_ may still be null
  // here.
  void TearDown() override {
    if (xml_) xml_->Release(0);
    // The key test points this at its own ini file; resetting it keeps that file from deciding the
    // key in a later test.
    host_.SetDLLRegistry(L"");
  }
  std::wstring Doc() {
    // Static because 65,536 wide characters take 128 KB, a lot for the stack. The caller gets a
    // copy, so a later call does not change an earlier result.
    static wchar_t buffer[65536];
    // GetDoc leaves the buffer untouched when the text does not fit, and without this line the
    // result of the previous call would show up again.
    buffer[0] = 0;
    xml_->GetDoc(buffer, 65536);
    return buffer;
  }
  // Holds up to 511 characters and the terminator; a longer text comes back as an empty string,
  // because GetText then writes nothing.
  std::wstring Text() {
    wchar_t buffer[512] = L"";
    xml_->GetText(buffer, 512);
    return buffer;
  }
  // The document text enciphered as an "xmlz" file is: the cipher's output, nothing else.
  std::string Encipher(const std::string& text, const char* key) {
    ISymmetryCrypt* crypt = host_.Create<ISymmetryCrypt>(64);
    EXPECT_NE(nullptr, crypt);
    // The key goes in without its terminator and the rest of the block stays zero. A key may have
    // at most 128 bytes, which nothing here checks.
    u8 block[128] = {};
    memcpy(block, key, strlen(key));
    // GetEncryptedLength gives the room to reserve, Encrypt then reports the bytes it really
    // wrote, and the resize below cuts the string to them.
    std::string out(crypt->GetEncryptedLength(static_cast<i32>(text.size())), '\0');
    i32 length = 0;
    crypt->Encrypt(reinterpret_cast<const u8*>(text.data()), static_cast<i32>(text.size()), block,
                   reinterpret_cast<u8*>(&out[0]), &length);
    crypt->Release(0);
    out.resize(length);
    return out;
  }

  HostLibrary host_;
  IXMLParser* xml_ = nullptr;
  TempDir dir_;
};

// The tab and the CRLF pairs are there on purpose: comparing Doc() with this text shows that
// loading leaves white space as it is.
const char kSettings[] = "<settings>\r\n\t<item id=\"7\">seven</item>\r\n</settings>\r\n";

}  // namespace

TEST_F(XmlParser, IsComponentOneAndEachRequestMakesAnInstance) {
  EXPECT_EQ(1u, xml_->GetComponentID());
  IXMLParser* other = host_.Create<IXMLParser>(1);
  ASSERT_NE(nullptr, other);
  EXPECT_NE(xml_, other);
  // Only the second instance gets a document. xml_ still has none, and an empty document does not
  // count as well formed.
  other->SetDoc(L"<a/>");
  EXPECT_EQ(0, xml_->IsWellFormed());  // documents are per instance
  other->Release(0);
}

// Result 0 has two meanings here. A missing, null or empty path leaves the old document in place,
// while a file that can be read but is malformed replaces it and still gives 0.
TEST_F(XmlParser, LoadsPlainFilesAndKeepsTheDocumentWhenNoneIsThere) {
  std::wstring path = dir_.Write(L"settings.xml", kSettings);
  EXPECT_EQ(1, xml_->Load(path.c_str()));
  EXPECT_EQ(1, xml_->FindElement(L"settings"));
  // The calls build on each other: FindElement picks the current element, FindChildElement a child
  // below it, and GetChildText reads that child.
  EXPECT_EQ(1, xml_->FindChildElement(L"item"));
  wchar_t out[32];
  EXPECT_EQ(1, xml_->GetChildText(out, 32));
  EXPECT_STREQ(L"seven", out);
  EXPECT_EQ(0, xml_->Load((dir_ / L"missing.xml").c_str()));
  EXPECT_EQ(0, xml_->Load(nullptr));
  EXPECT_EQ(0, xml_->Load(L""));
  // sizeof counts the terminating zero, hence the - 1. Widening byte by byte is enough because the
  // text is plain ASCII.
  EXPECT_EQ(std::wstring(kSettings, kSettings + sizeof kSettings - 1), Doc());
  std::wstring broken = dir_.Write(L"broken.xml", "<a><b></a>");
  EXPECT_EQ(0, xml_->Load(broken.c_str()));
  EXPECT_EQ(L"<a><b></a>", Doc());
}

TEST_F(XmlParser, RelativePathsAreTakenFromTheHostFolder) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  // Copies up to the last backslash but not the backslash itself, so C:\\t\\a.exe gives C:\\t.
  std::wstring folder(exe, wcsrchr(exe, L'\\'));
  // The host folder is shared by every run of the program, so the process id keeps two runs at the
  // same time from using one file.
  std::wstring name = L"xmlparser-rel-" + std::to_wstring(GetCurrentProcessId()) + L".xml";
  std::wstring full = folder + L"\\" + name;
  xml_->SetDoc(L"<rel/>");
  ASSERT_EQ(1, xml_->Save(name.c_str()));
  EXPECT_EQ("<rel/>", TempDir::Read(full));
  // Empties the document, so that the text seen after Load can only come from the file.
  xml_->SetDoc(nullptr);
  EXPECT_EQ(1, xml_->Load(name.c_str()));
  EXPECT_EQ(L"<rel/>", Doc());
  // The file lies outside dir_, so the test has to delete it itself.
  DeleteFileW(full.c_str());
  // 300 characters go past MAX_PATH (260); the call has to return 0.
  EXPECT_EQ(0, xml_->Load(std::wstring(300, L'a').c_str()));
}

TEST_F(XmlParser, EncipheredFilesByExtensionAndAsFallback) {
  // The upper-case extension shows that the check for enciphered files ignores case.
  dir_.Write(L"settings.XMLZ", Encipher(kSettings, "Quabz"));
  EXPECT_EQ(1, xml_->Load((dir_ / L"settings.XMLZ").c_str()));
  EXPECT_EQ(1, xml_->FindElement(L"settings"));
  dir_.Write(L"only.xmlz", Encipher("<only/>", "Quabz"));
  EXPECT_EQ(1, xml_->Load((dir_ / L"only.xml").c_str()));  // only.xml is missing: only.xmlz is read
  EXPECT_EQ(L"<only/>", Doc());
  EXPECT_EQ(1, xml_->Load((dir_ / L"only.xmlz ").c_str()));  // blanks after the extension
  EXPECT_EQ(0, xml_->Load((dir_ / L"neither.xml").c_str()));
  EXPECT_EQ(L"<only/>", Doc());
}

TEST_F(XmlParser, UndecipherableFilesFailAndKeepTheDocument) {
  xml_->SetDoc(L"<keep/>");
  struct {
    const wchar_t* name;
    std::string bytes;
  } cases[] = {
      {L"wrongkey.xmlz", Encipher(kSettings, "Other")},
      {L"plain.xmlz", kSettings},
      {L"short.xmlz", std::string(15, 'x')},
      {L"block.xmlz", std::string(16, '\x55')},
  };
  for (auto& k : cases) {
    // The result alone would not be enough, since a malformed plain file also gives 0 but replaces
    // the document; the check of Doc() tells the two apart.
    EXPECT_EQ(0, xml_->Load(dir_.Write(k.name, k.bytes).c_str())) << k.name;
    EXPECT_EQ(L"<keep/>", Doc()) << k.name;
  }
  // An empty file is an empty document, as a plain empty file is.
  EXPECT_EQ(0, xml_->Load(dir_.Write(L"empty.xmlz", "").c_str()));
  EXPECT_EQ(L"", Doc());
}

TEST_F(XmlParser, KeyOfEncipheredFilesIsASetting) {
  std::wstring ini = dir_.Write(L"Vorel.ini", "[XMLParser]\r\nXmlzKey=Other\r\n");
  std::wstring path = dir_.Write(L"k.xmlz", Encipher("<k/>", "Other"));
  EXPECT_EQ(0, xml_->Load(path.c_str()));  // the built-in default does not open it
  // xml_ was created before this call, so the key cannot be fixed at creation; it has to be looked
  // up when a file is loaded.
  host_.SetDLLRegistry(ini.c_str());
  EXPECT_EQ(1, xml_->Load(path.c_str()));
  EXPECT_EQ(L"<k/>", Doc());
  // Rewrites the registered file in place, now without a value, and SetDLLRegistry is not called
  // again.
  dir_.Write(L"Vorel.ini", "[XMLParser]\r\n");
  dir_.Write(L"d.xmlz", Encipher("<d/>", "Quabz"));
  EXPECT_EQ(1, xml_->Load((dir_ / L"d.xmlz").c_str()));  // no value: the default
}

TEST_F(XmlParser, SaveWritesPlainTextAndAFailedSaveKeepsTheFile) {
  xml_->SetDoc(L"<saved a=\"1\"/>");
  std::wstring path = dir_ / L"out.xml";
  EXPECT_EQ(1, xml_->Save(path.c_str()));
  EXPECT_EQ("<saved a=\"1\"/>", TempDir::Read(path));
  std::wstring held = dir_.Write(L"held.xml", "<old/>");
  // Share mode 0 makes any other attempt to open the file fail until this handle is closed, which
  // is what stops the Save below.
  HANDLE lock = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(0, xml_->Save(held.c_str()));
  // Has to come before the Read, which would otherwise run into the same lock.
  CloseHandle(lock);
  EXPECT_EQ("<old/>", TempDir::Read(held));
  // Save does not create missing folders.
  EXPECT_EQ(0, xml_->Save((dir_ / L"no\\such\\x.xml").c_str()));
  EXPECT_EQ(0, xml_->Save(nullptr));
}

// Result 1 says that there is a text, not that it was copied: when the buffer is too small the
// result stays 1 and the buffer keeps its contents. A null buffer or a size of 0 gives 0.
TEST_F(XmlParser, TextResultsFollowTheBufferRule) {
  xml_->SetDoc(L"<r>abc</r>");
  xml_->FindElement(nullptr);
  wchar_t out[8] = L"keep";
  EXPECT_EQ(1, xml_->GetText(out, 1));
  EXPECT_STREQ(L"keep", out);
  EXPECT_EQ(1, xml_->GetText(out, 3));  // "abc" needs 4
  EXPECT_STREQ(L"keep", out);
  EXPECT_EQ(1, xml_->GetText(out, 4));
  EXPECT_STREQ(L"abc", out);
  EXPECT_EQ(0, xml_->GetText(nullptr, 8));
  EXPECT_EQ(0, xml_->GetText(out, 0));
  wcscpy(out, L"keep");
  // The document has 10 characters and needs 11 places, so 5 are too few and "keep" must survive.
  xml_->GetDoc(out, 5);
  EXPECT_STREQ(L"keep", out);
}

TEST_F(XmlParser, EmptyDocumentAndFirstTextNode) {
  EXPECT_EQ(0, xml_->SetDoc(nullptr));
  EXPECT_EQ(0, xml_->IsWellFormed());
  // Without a current element there is no parent for the child, so the call fails and the document
  // stays empty.
  EXPECT_EQ(0, xml_->AddChildElement(L"c", nullptr, 0));
  EXPECT_EQ(L"", Doc());
  EXPECT_EQ(1, xml_->SetDoc(L"<root>\r\n\ttext<a/>\r\n</root>"));
  EXPECT_EQ(1, xml_->FindElement(L"root"));
  EXPECT_EQ(1, xml_->EnterElement());
  // The argument is a node type and the result is the type found; 2 is text, as the name #text
  // below confirms.
  EXPECT_EQ(2, xml_->FindNode(2));
  EXPECT_EQ(2, xml_->GetNodeType());
  wchar_t name[16];
  xml_->GetElementName(name, 16);
  EXPECT_STREQ(L"#text", name);
}

TEST_F(XmlParser, AnsiConversionOfArgumentsAndResults) {
  // "é" exists in the Western code page; under another one both directions agree all the same.
  wchar_t value[] = L"caf\u00e9 & co";
  EXPECT_EQ(1, xml_->SetDoc(L"<r/>"));
  xml_->FindElement(nullptr);
  EXPECT_EQ(1, xml_->SetText(value, 0));
  char ansi[32];
  // The expected value takes the same way through the ANSI code page and back. Comparing with
  // value itself would fail on a system whose code page lacks the accented letter.
  WideCharToMultiByte(CP_ACP, 0, value, -1, ansi, 32, nullptr, nullptr);
  wchar_t back[32];
  MultiByteToWideChar(CP_ACP, 0, ansi, -1, back, 32);
  EXPECT_EQ(back, Text());
}

// Documents built and edited through every operation of the interface.
TEST_F(XmlParser, ElementFamilyAndAttributes) {
  IXMLParser& x = *xml_;
  EXPECT_EQ(1, x.AddElement(L"config", nullptr, 0));
  EXPECT_EQ(1, x.AddChildElementInt(L"count", 3, 0));
  EXPECT_EQ(1, x.AddChildElement(L"name", L"a<b", 0));
  // Insert puts the new child before the current one and makes it current, so the next insert
  // lands before "first". Flag 4 shows in the output as the blank in "<first />".
  EXPECT_EQ(1, x.InsertChildElement(L"first", nullptr, 4));  // before "name"
  EXPECT_EQ(1, x.InsertChildElementInt(L"zero", 0, 0));      // before "first"
  // Child attributes go to the current child, which is "zero" after the insert above.
  EXPECT_EQ(1, x.SetChildAttributeInt(L"id", -5));
  EXPECT_EQ(1, x.AddChildAttribute(L"k", L"v\"q"));
  EXPECT_EQ(1, x.SetAttribute(L"version", L"2"));
  EXPECT_EQ(1, x.AddAttributeInt(L"n", 1));
  // Changes the existing n in place: the output has n="2" once, still after version.
  EXPECT_EQ(1, x.SetAttributeInt(L"n", 2));
  EXPECT_EQ(1, x.AddChildAttributeInt(L"m", 4));
  EXPECT_EQ(L"<config version=\"2\" n=\"2\">\r\n<count>3</count>\r\n<zero id=\"-5\" k=\"v&quot;q\" m=\"4\">0</zero>\r\n"
            L"<first />\r\n<name>a&lt;b</name>\r\n</config>\r\n",
            Doc());
  EXPECT_EQ(1, x.EnterElement());
  EXPECT_EQ(1, x.FindElement(L"first"));
  // Flag 2 leaves out the line breaks. Starting at "first", i goes before it, a after i, b before
  // a and c after b, which gives i, b, c, a, first.
  EXPECT_EQ(1, x.InsertElementInt(L"i", 1, 2));
  EXPECT_EQ(1, x.AddElement(L"a", L"t", 2));
  EXPECT_EQ(1, x.InsertElement(L"b", nullptr, 2));
  EXPECT_EQ(1, x.AddElementInt(L"c", 7, 2));
  wchar_t out[64];
  // The current element is c, which has no attributes; the call must write an empty string into
  // the still unset buffer.
  x.GetAttributeName(0, out, 64);
  EXPECT_STREQ(L"", out);
  EXPECT_EQ(1, x.FindElement(L"first"));
  EXPECT_EQ(1, x.FindElement(L"name"));
  // The element that was left, "name", becomes the current child of "config".
  EXPECT_EQ(1, x.LeaveElement());
  x.GetChildElementName(out, 64);
  EXPECT_STREQ(L"name", out);
  x.GetAttributeName(1, out, 64);
  EXPECT_STREQ(L"n", out);
  EXPECT_EQ(L"<config version=\"2\" n=\"2\">\r\n<count>3</count>\r\n<zero id=\"-5\" k=\"v&quot;q\" m=\"4\">0</zero>\r\n"
            L"<i>1</i><b/><c>7</c><a>t</a><first />\r\n<name>a&lt;b</name>\r\n</config>\r\n",
            Doc());
}

TEST_F(XmlParser, ChildOperations) {
  IXMLParser& x = *xml_;
  ASSERT_EQ(1, x.SetDoc(L"<r><name>a&lt;b</name></r>"));
  x.FindElement(nullptr);
  EXPECT_EQ(1, x.FindChildElement(L"name"));
  wchar_t out[128];
  x.GetChildText(out, 128);
  EXPECT_STREQ(L"a<b", out);
  x.GetChildSubDoc(out, 128);
  EXPECT_STREQ(L"<name>a&lt;b</name>", out);
  EXPECT_EQ(1, x.SetChildTextInt(9));
  x.GetChildText(out, 128);
  EXPECT_STREQ(L"9", out);
  // Flag 1 stores the text as CDATA. As "]]>" would end a section early, it is split over two,
  // "x]]" and ">", and reading joins them again.
  EXPECT_EQ(1, x.SetChildText(L"x]]>", 1));
  x.GetChildText(out, 128);
  EXPECT_STREQ(L"x]]>", out);
  EXPECT_EQ(1, x.AddChildSubDoc(L"<sub><leaf/></sub>"));
  // Goes before "sub", giving name, pre, sub. The next call adds a and b after pre and leaves a
  // current, so a is the child that gets marked and removed.
  EXPECT_EQ(1, x.InsertChildSubDoc(L"<pre/>"));
  EXPECT_EQ(0, x.AddChildSubDoc(L"<a/><b/>"));  // two elements: both go in, the result says so
  EXPECT_EQ(1, x.SavePosition(L"a"));
  EXPECT_EQ(1, x.RemoveChildElement());
  EXPECT_EQ(0, x.RestorePosition(L"a"));  // its mark went with it
  x.GetChildElementName(out, 128);
  EXPECT_STREQ(L"pre", out);  // the one before the removed child
  EXPECT_EQ(L"<r><name><![CDATA[x]]]]><![CDATA[>]]></name><pre/>\r\n<b/>\r\n<sub><leaf/></sub>\r\n</r>", Doc());
  x.ResetChildPosition();
  EXPECT_EQ(0, x.RemoveChildElement());
  EXPECT_EQ(1, x.IsWellFormed());
}

TEST_F(XmlParser, LevelOperations) {
  IXMLParser& x = *xml_;
  ASSERT_EQ(1, x.SetDoc(L"<r>\r\n<a>t</a>\r\n<sub><leaf/></sub>\r\n</r>"));
  x.FindElement(nullptr);
  EXPECT_EQ(1, x.SavePosition(L"root"));
  EXPECT_EQ(1, x.EnterElement());
  EXPECT_EQ(1, x.FindElement(L"sub"));
  wchar_t out[128];
  x.GetSubDoc(out, 128);
  // A subdocument includes the line break behind its end tag; the element content below is only
  // what stands between the tags.
  EXPECT_STREQ(L"<sub><leaf/></sub>\r\n", out);
  x.GetElementContent(out, 128);
  EXPECT_STREQ(L"<leaf/>", out);
  EXPECT_EQ(1, x.SetElementContent(L"<l1/><l2 k='1'/>"));
  EXPECT_EQ(1, x.FindChildElement(L"l2"));
  x.GetChildAttribute(L"k", out, 128);
  EXPECT_STREQ(L"1", out);
  EXPECT_EQ(0, x.SetElementContent(L"<l1></l2>"));
  EXPECT_EQ(1, x.SetElementContent(L"<l/>"));
  EXPECT_EQ(1, x.AddNode(32, L"note"));
  EXPECT_EQ(32, x.GetNodeType());
  EXPECT_EQ(1, x.InsertNode(16, L"pi x='1'"));
  x.GetAttributeName(0, out, 128);
  EXPECT_STREQ(L"x", out);
  x.GetAttribute(L"x", out, 128);
  EXPECT_STREQ(L"1", out);
  EXPECT_EQ(0, x.AddNode(128, L"x"));
  // SetChildText with flag 1 splits this sequence, whereas AddNode refuses it for type 8.
  EXPECT_EQ(0, x.AddNode(8, L"]]>"));
  EXPECT_EQ(1, x.RemoveNode());  // the instruction; the blanks before it are current
  EXPECT_EQ(4, x.GetNodeType());
  EXPECT_EQ(1, x.AddSubDoc(L"<tail/>"));
  EXPECT_EQ(1, x.InsertSubDoc(L"<head/>"));
  EXPECT_EQ(1, x.SetText(L"<v>", 0));
  EXPECT_EQ(L"<v>", Text());
  EXPECT_EQ(1, x.SetTextInt(5));
  EXPECT_EQ(L"5", Text());
  EXPECT_EQ(1, x.FindElement(L"tail"));
  EXPECT_EQ(1, x.RemoveElement());
  EXPECT_EQ(0, x.FindElement(L"tail"));
  EXPECT_EQ(1, x.LeaveElement());
  x.GetElementName(out, 128);
  EXPECT_STREQ(L"r", out);
  // With no current element there is nothing to remove, and at the top there is no level to leave;
  // both calls give 0.
  x.ResetPosition();
  EXPECT_EQ(0, x.RemoveElement());
  x.ResetToTop();
  EXPECT_EQ(0, x.LeaveElement());
  // The mark on "r" outlives all the edits below it, but not IndentDoc, after which the same call
  // fails.
  EXPECT_EQ(1, x.RestorePosition(L"root"));
  EXPECT_EQ(L"<r>\r\n<a>t</a>\r\n<sub><l/></sub>\r\n\r\n<head>5</head>\r\n<!--note-->\r\n</r>", Doc());
  x.IndentDoc();
  EXPECT_EQ(0, x.RestorePosition(L"root"));
  EXPECT_EQ(1, x.IsWellFormed());
  // Each element directly under "r" gets a tab. The comment stays at the margin and "<l/>" stays
  // on the line of its parent.
  EXPECT_EQ(L"<r>\r\n\t<a>t</a>\r\n\t<sub><l/></sub>\r\n\r\n\t<head>5</head>\r\n<!--note-->\r\n</r>", Doc());
  EXPECT_EQ(0u, x.GetDocFlags());
  x.SetDocFlags(8);
  EXPECT_EQ(8u, x.GetDocFlags());
  // Flag 8 makes name matching ignore case: "R" finds "r".
  EXPECT_EQ(1, x.FindElement(L"R"));
}
