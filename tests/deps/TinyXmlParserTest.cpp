// The XML document stand-in (component 1121) as its users reach it: through the stand-in factory.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "support/HostLibrary.h"
#include "support/TempDir.h"
#include "vorel/ITinyXMLParser.h"

using namespace Vorel;

namespace {

// Each test gets a fresh fixture with its own loaded host, factory and folder. Tests take
// documents from NewDocument and give each one back with Release(0).
class TinyXmlParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use factory
    // unchecked.
    ASSERT_TRUE(host.Load());
    // The cast goes by way of void* because a direct one between unrelated function pointer types
    // draws a compiler warning.
    auto create = reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(host.fact, "CreateComponent")));
    factory = static_cast<IVorelComponentFactory*>(create(361, 0));
    ASSERT_NE(nullptr, factory);
  }
  // Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
  // that returns one; after a failure the caller gets null.
  ITinyXMLParser* NewDocument() {
    auto* doc = static_cast<ITinyXMLParser*>(factory->CreateComponent(1121, nullptr));
    EXPECT_NE(nullptr, doc);
    if (doc != nullptr) EXPECT_EQ(1121u, doc->GetComponentID());
    return doc;
  }
  // "<absent>" tells a missing attribute from an empty one, and a leftover "?" would show a call
  // that reported success without writing.
  std::wstring Attr(ITinyXMLParser* doc, const wchar_t* name) {
    wchar_t out[260] = L"?";
    if (!doc->GetAttribute(name, out, 260)) return L"<absent>";
    return out;
  }
  std::wstring Name(ITinyXMLParser* doc) {
    wchar_t out[260] = L"";
    doc->GetElementName(out, 260);
    return out;
  }

  HostLibrary host;
  IVorelComponentFactory* factory = nullptr;
  TempDir dir;
};

// The comment node lies between two elements so that searches have to step over it. The host of
// server2 holds two characters as UTF-8 bytes; the dot after \x95 ends that escape, where a hex
// digit would have been taken into it.
const char kServers[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Server>\n"
    "  <Login count=\"2\" SectionTimeOut=\"1500\">\n"
    "    <server1 catalog=\"1\" host=\"127.0.0.1\"/>\n"
    "    <!-- a comment between elements -->\n"
    "    <server2 catalog=\"2\" host=\"\xE7\x99\xBB\xE5\xBD\x95.example\"/>\n"
    "    <portlist count=\"2\" port1=\"80\" port2=\"8080\"/>\n"
    "  </Login>\n"
    "</Server>\n";

// FindElement moves along one level, EnterElement opens the children of the current element, and
// LeaveElement makes the parent current again.
TEST_F(TinyXmlParserTest, WalksLevelsForwardAndLeavesBackToTheEnteredElement) {
  ITinyXMLParser* doc = NewDocument();
  ASSERT_TRUE(doc->LoadFile(dir.Write(L"server.xml", kServers).c_str()));
  doc->ResetLevel();
  ASSERT_TRUE(doc->FindElement(L"Server"));
  ASSERT_TRUE(doc->EnterElement());
  ASSERT_TRUE(doc->FindElement(L"Login"));
  EXPECT_EQ(L"2", Attr(doc, L"count"));
  EXPECT_EQ(L"1500", Attr(doc, L"SectionTimeOut"));
  EXPECT_EQ(L"<absent>", Attr(doc, L"TotalTimeOut"));
  ASSERT_TRUE(doc->EnterElement());
  ASSERT_TRUE(doc->FindElement(L"server1"));
  EXPECT_EQ(L"127.0.0.1", Attr(doc, L"host"));
  ASSERT_TRUE(doc->FindElement(L"server2"));
  // The six UTF-8 bytes in the file come back as two UTF-16 units.
  EXPECT_EQ(L"\u767B\u5F55.example", Attr(doc, L"host"));
  ASSERT_TRUE(doc->FindElement(L"portlist"));
  EXPECT_EQ(L"8080", Attr(doc, L"port2"));
  wchar_t child[260] = L"";
  // Index 2 names server2 although a comment precedes it; index 4 is past the last child and
  // fails.
  ASSERT_TRUE(doc->GetChildName(2, child, 260));
  EXPECT_STREQ(L"server2", child);
  EXPECT_FALSE(doc->GetChildName(4, child, 260));
  ASSERT_TRUE(doc->LeaveElement());
  EXPECT_EQ(L"Login", Name(doc));
  ASSERT_TRUE(doc->LeaveElement());
  EXPECT_EQ(L"Server", Name(doc));
  // Server stands at the top level, so there is nothing left to leave.
  EXPECT_FALSE(doc->LeaveElement());
  doc->Release(0);
}

TEST_F(TinyXmlParserTest, FailedSearchKeepsTheElementAndEndsSearchingTheLevel) {
  ITinyXMLParser* doc = NewDocument();
  ASSERT_TRUE(doc->LoadFile(dir.Write(L"server.xml", kServers).c_str()));
  // No reset is needed here: a fresh load already stands before the first top-level element.
  ASSERT_TRUE(doc->FindElement(L"Server"));
  doc->EnterElement();
  ASSERT_TRUE(doc->FindElement(L"Login"));
  doc->EnterElement();
  ASSERT_TRUE(doc->FindElement(L"server2"));
  EXPECT_FALSE(doc->FindElement(L"server1")) << "search goes forward only";
  EXPECT_EQ(L"server2", Name(doc));
  // portlist does lie after server2, so only the failed search before it can make this one fail.
  EXPECT_FALSE(doc->FindElement(L"portlist")) << "a failed search ends the level";
  doc->ResetLevel();
  // A null name accepts the next element whatever it is called, and after ResetLevel that is the
  // first child of Login.
  ASSERT_TRUE(doc->FindElement(nullptr));
  EXPECT_EQ(L"server1", Name(doc));
  ASSERT_TRUE(doc->SavePosition(L"first"));
  doc->ResetToTop();
  ASSERT_TRUE(doc->FindElement(L"Server"));
  // The position was saved inside Login, so restoring it must bring back the level as well as the
  // element.
  doc->RestorePosition(L"first");
  EXPECT_EQ(L"server1", Name(doc));
  // Four characters hold "127" and the terminator; the cut still counts as success.
  wchar_t small[4] = L"";
  ASSERT_TRUE(doc->GetAttribute(L"host", small, 4));
  EXPECT_STREQ(L"127", small) << "cut and terminated within the length";
  doc->Release(0);
}

TEST_F(TinyXmlParserTest, BuildsSavesAndLoadsTheSameDocument) {
  std::wstring path = dir / L"new.xml";
  ITinyXMLParser* doc = NewDocument();
  EXPECT_FALSE(doc->LoadFile(path.c_str())) << "no file yet";
  ASSERT_TRUE(doc->AddNode(ITinyXMLParser::kNodeDeclaration, L"xml version=\"1.0\""));
  EXPECT_FALSE(doc->AddNode(ITinyXMLParser::kNodeDeclaration, L"xml version=\"1.0\""));
  ASSERT_TRUE(doc->AddElement(L"root", nullptr, 0));
  // A newly added element becomes the current one, so attributes that follow go to it.
  ASSERT_TRUE(doc->AddAttributeInt(L"count", 3));
  doc->EnterElement();
  // The ampersand and angle brackets must be escaped in the file for this text to come back equal
  // after loading.
  ASSERT_TRUE(doc->AddElement(L"a", L"\u4E2D\u6587 & <text>", 0));
  ASSERT_TRUE(doc->AddAttributeText(L"name", L"x\"y"));
  // SetAttributeText changes only an attribute that exists, while SetAttributeInt below also
  // creates a missing one: n starts as -7 and is then replaced by 9.
  EXPECT_FALSE(doc->SetAttributeText(L"missing", L"1"));
  ASSERT_TRUE(doc->SetAttributeText(L"name", L"z"));
  ASSERT_TRUE(doc->AddElement(L"c", nullptr, 0));
  // The search runs forward only and c is current, so a can be found again only from the start of
  // the level.
  doc->ResetLevel();
  ASSERT_TRUE(doc->FindElement(L"a"));
  ASSERT_TRUE(doc->AddElement(L"b", L"two", 0)) << "inserted after the current element";
  ASSERT_TRUE(doc->SetAttributeInt(L"n", -7));
  ASSERT_TRUE(doc->SetAttributeInt(L"n", 9));
  doc->EndEdit();
  ASSERT_TRUE(doc->SaveFile(path.c_str()));
  doc->Release(0);

  ITinyXMLParser* back = NewDocument();
  ASSERT_TRUE(back->LoadFile(path.c_str()));
  ASSERT_TRUE(back->FindElement(L"root"));
  EXPECT_EQ(L"3", Attr(back, L"count"));
  back->EnterElement();
  // b was added last but stands second, since it went in right after a.
  const wchar_t* order[] = {L"a", L"b", L"c"};
  for (const wchar_t* name : order) {
    ASSERT_TRUE(back->FindElement(nullptr));
    EXPECT_EQ(name, Name(back));
  }
  // The walk ended on c, past both elements that are looked up next.
  back->ResetLevel();
  ASSERT_TRUE(back->FindElement(L"a"));
  wchar_t text[260] = L"";
  ASSERT_TRUE(back->GetText(text, 260));
  EXPECT_STREQ(L"\u4E2D\u6587 & <text>", text);
  EXPECT_EQ(L"z", Attr(back, L"name"));
  ASSERT_TRUE(back->FindElement(L"b"));
  EXPECT_EQ(L"9", Attr(back, L"n"));
  ASSERT_TRUE(back->SetText(L"replaced"));
  ASSERT_TRUE(back->GetValueText(text, 260));
  EXPECT_STREQ(L"replaced", text);
  ASSERT_TRUE(back->SavePosition(L"at-b"));
  ASSERT_TRUE(back->RemoveElement());
  EXPECT_EQ(L"a", Name(back)) << "the element before the removed one is current";
  back->RestorePosition(L"at-b");  // forgotten with the element: the position stays
  EXPECT_EQ(L"a", Name(back));
  // With b gone, the next element after a is c.
  ASSERT_TRUE(back->FindElement(nullptr));
  EXPECT_EQ(L"c", Name(back));
  back->Release(0);
}

TEST_F(TinyXmlParserTest, DamagedOrEmptyFilesLoadAsAnEmptyDocument) {
  ITinyXMLParser* doc = NewDocument();
  ASSERT_TRUE(doc->LoadFile(dir.Write(L"good.xml", kServers).c_str()));
  // sizeof counts the terminating zero, which is no part of the file. Half of the text leaves
  // Server without its end tag.
  std::string damaged(kServers, sizeof kServers - 1);
  damaged.resize(damaged.size() / 2);
  const std::wstring inputs[] = {dir.Write(L"damaged.xml", damaged), dir.Write(L"empty.xml", ""), dir / L"none.xml"};
  for (const std::wstring& path : inputs) {
    // Loading the good file again gives every failing load an old document to discard; without it
    // the later rounds would start from an empty one.
    ASSERT_TRUE(doc->LoadFile(dir.Write(L"good.xml", kServers).c_str()));
    EXPECT_FALSE(doc->LoadFile(path.c_str()));
    EXPECT_FALSE(doc->FindElement(L"Server"));
    doc->ResetToTop();
    EXPECT_FALSE(doc->FindElement(nullptr)) << "the old document is gone";
  }
  doc->Release(0);
}

}  // namespace

namespace {

// A save replaces the file: a handle still open on it, as an exclusive creation leaves one,
// makes the save fail and keeps the old bytes; once it is closed the save goes through.
TEST_F(TinyXmlParserTest, SaveOverAnOpenHandleFailsUntilItIsClosed) {
  std::wstring path = dir / L"held.xml";
  // Sharing leaves out FILE_SHARE_DELETE, so while held is open others may read the file but
  // cannot delete it or rename another over it.
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, held);
  ITinyXMLParser* doc = NewDocument();
  EXPECT_FALSE(doc->LoadFile(path.c_str())) << "an empty new file";
  ASSERT_TRUE(doc->AddNode(ITinyXMLParser::kNodeDeclaration, L"xml version=\"1.0\""));
  ASSERT_TRUE(doc->AddElement(L"filelist", nullptr, 0));
  EXPECT_FALSE(doc->SaveFile(path.c_str()));
  EXPECT_EQ("", TempDir::Read(path));
  EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((path + L".tmp").c_str())) << "the aside copy is removed";
  CloseHandle(held);
  ASSERT_TRUE(doc->SaveFile(path.c_str()));
  // Loading again makes the search below test the saved bytes and not the document still in
  // memory.
  ASSERT_TRUE(doc->LoadFile(path.c_str()));
  EXPECT_TRUE(doc->FindElement(L"filelist"));
  doc->Release(0);
}

}  // namespace
