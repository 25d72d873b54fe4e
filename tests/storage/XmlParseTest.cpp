// The markup engine's parse: the element table, lenient handling of broken markup, node
// scanning, entity coding and whole-file load and save.
#include <windows.h>
#include <gtest/gtest.h>

#include "XmlTestTable.h"
#include "storage/XmlEntities.h"
#include "storage/XmlScan.h"

using namespace Vorel;
using xmltest::CheckLinks;
using xmltest::DumpTable;

TEST(XmlParse, EmptyTextHasOnlyTheDocumentEntry) {
  XmlMarkupEngine e;
  // Entry 0 stands for the document itself, so elements are numbered from 1 and an empty table
  // already has 1 as its next free entry.
  EXPECT_EQ(1u, e.NextFree());
  EXPECT_EQ("Empty document", e.ResultText());
  EXPECT_EQ(0, e.CheckWellFormed());
  // A null text is handled like an empty one.
  EXPECT_EQ(0, e.AssignText(nullptr));
  EXPECT_EQ("Empty document", e.ResultText());
  EXPECT_EQ(0u, e.Entry(0).firstChild);
}

TEST(XmlParse, TableRecordsPositionsLinksAndLevels) {
  XmlMarkupEngine e;
  // The instruction takes 21 bytes and the line break 2, so r starts at 23. Its start tag has 9
  // bytes and its end tag 4, and with the content between them it spans 40, which the dump shows
  // as 23+40 [9/4]. The last number is the level.
  const char* doc = "<?xml version=\"1.0\"?>\r\n<r a='1'>\r\n\t<b/>\r\n\t<c>x<d></d></c>\r\n</r>\r\n";
  ASSERT_EQ(1, e.AssignText(doc));
  EXPECT_EQ("", e.ResultText());
  EXPECT_EQ(
      "r 23+40 [9/4] 0\n"
      "  b 35+4 [4/0] 1\n"
      "  c 42+15 [3/4] 1\n"
      "    d 46+7 [3/4] 2\n",
      DumpTable(e));
  EXPECT_EQ("", CheckLinks(e));
  const ElementEntry& r = e.Entry(e.Entry(0).firstChild);
  EXPECT_TRUE(r.Has(kEntryFirstChild));
  u32 b = r.firstChild;
  EXPECT_TRUE(e.Entry(b).IsEmpty());
  EXPECT_EQ(e.Entry(b).next, e.Entry(b).prev);  // first child points back to the last
  // The document entry covers the whole text, including the line break behind the root, and has no
  // start tag of its own.
  EXPECT_EQ(static_cast<i32>(strlen(doc)), e.Entry(0).length);
  EXPECT_EQ(0, e.Entry(0).StartTagLen());
}

// Broken markup still yields a table that covers the text, with the faults recorded.
struct Lenient {
  const char* text;
  // One line for each element: name, start+length, the lengths of start and end tag in brackets,
  // then flags and level in hex. So 100001 is an element without end tag at level 1, and 200000
  // marks a fault in the content of a top element. The indentation follows the links.
  const char* table;
  const char* result;
  u32 docFlags;
};

class XmlLenient : public ::testing::TestWithParam<Lenient> {};

TEST_P(XmlLenient, BuildsTheTableAndRecordsTheFirstFault) {
  const Lenient& c = GetParam();
  XmlMarkupEngine e;
  e.AssignText(c.text);
  EXPECT_EQ(c.table, DumpTable(e)) << c.text;
  EXPECT_EQ(c.result, e.ResultText()) << c.text;
  EXPECT_EQ("", CheckLinks(e)) << c.text;
  EXPECT_EQ(0, e.CheckWellFormed());
}

// An element without end tag shrinks to its start tag, and its children move up beside it. In
// <a><b><c/></a>, b keeps 3 bytes and c is linked next to it. The level of c stays 2, the depth at
// which it was read, while the dump indents it by its new place.
INSTANTIATE_TEST_SUITE_P(
    Cases, XmlLenient,
    ::testing::Values(
        Lenient{"<a><b></a>", "a 0+10 [3/4] 0\n  b 3+3 [3/0] 100001\n",
                "End tag 'a' at offset 7 does not match start tag 'b' at offset 3"},
        Lenient{"<a></b></a>", "a 0+11 [3/4] 200000\n", "No start tag for end tag 'b' at offset 3"},
        // b, then a, closed without end tag; b moves up beside a.
        Lenient{"<a><b>", "a 0+3 [3/0] 100000\nb 3+3 [3/0] 100001\n", "Root element has sibling"},
        Lenient{"<a><b><c/></a>", "a 0+14 [3/4] 0\n  b 3+3 [3/0] 100001\n  c 6+4 [4/0] 2\n",
                "End tag 'a' at offset 11 does not match start tag 'b' at offset 3"},
        Lenient{"<a/><b/>", "a 0+4 [4/0] 0\nb 4+4 [4/0] 0\n", "Root element has sibling"},
        Lenient{"", "", "Empty document"},
        Lenient{"<?xml version=\"1.0\"?>", "", "No root element"},
        Lenient{"just text", "", "No root element"},
        Lenient{"</x>", "", "No root element"},
        Lenient{"<a>1 < 2</a>", "a 0+12 [3/4] 200000\n", "Incorrect tag name character at offset 5"},
        Lenient{"<a><!x></a>", "a 0+11 [3/4] 200000\n", "Incorrect ! tag at offset 3"},
        Lenient{"<a><!-x--></a>", "a 0+14 [3/4] 200000\n", "Incorrect comment tag at offset 3"},
        Lenient{"<a><![x[]]></a>", "a 0+15 [3/4] 200000\n", "Incorrect tag at offset 3"},
        Lenient{"<a><!-- x", "a 0+3 [3/0] 100000\n", "Comment at offset 3 unterminated"},
        Lenient{"<a><![CDATA[ x", "a 0+3 [3/0] 100000\n", "CDATA Section at offset 3 unterminated"},
        Lenient{"<a><?pi x", "a 0+3 [3/0] 100000\n", "Processing instruction at offset 3 unterminated"},
        Lenient{"<a><!DOCTYPE a [", "a 0+3 [3/0] 100000\n", "Doctype at offset 3 unterminated"},
        Lenient{"<a x='1", "", "No root element"},
        // A fault inside an element closed without end tag is handed to its parent.
        Lenient{"<a><b><!x></a>", "a 0+14 [3/4] 200000\n  b 3+3 [3/0] 100001\n",
                "Incorrect ! tag at offset 6"},
        Lenient{"<a></a", "a 0+3 [3/0] 100000\n", "Element end tag at offset 3 unterminated"},
        Lenient{"<a><", "a 0+3 [3/0] 100000\n", "tag at offset 3 unterminated"},
        Lenient{"<A></a>", "A 0+3 [3/0] 100000\n", "No start tag for end tag 'a' at offset 3"}));

TEST(XmlParse, ResultTextKeepsOnlyTheFirstFaultThenTheRootCheck) {
  XmlMarkupEngine e;
  // There are two faults here, the stray </b> at offset 9 and the unclosed c. Only the first is
  // reported.
  e.AssignText("<a x='1'></b><c></a>");
  EXPECT_EQ("No start tag for end tag 'b' at offset 9", e.ResultText());
  // "No root element" is noted even when faults came first.
  e.AssignText("<!x></b>");
  EXPECT_EQ("No root element", e.ResultText());
}

TEST(XmlParse, CaseBlindFlagMatchesEndTags) {
  XmlMarkupEngine e;
  // The flag has to be set before the text is assigned. Without it, </a> would find no start tag,
  // as the case <A></a> above shows.
  e.SetDocFlags(kDocNoCase);
  EXPECT_EQ(1, e.AssignText("<A><b/></a>"));
  EXPECT_EQ(kDocNoCase, e.DocFlags());
}

TEST(XmlParse, QuotesKeepGreaterThanAndSlashInsideValues) {
  XmlMarkupEngine e;
  EXPECT_EQ(1, e.AssignText("<a x='1>2'/>"));
  // The ">" in the value ends nothing, so the whole text of 12 bytes is one empty tag.
  EXPECT_EQ("a 0+12 [12/0] 0\n", DumpTable(e));
  // A single quote inside a double-quoted value opens nothing.
  EXPECT_EQ(1, e.AssignText("<a x=\"it's\"/>"));
  EXPECT_TRUE(e.Entry(1).IsEmpty());
  EXPECT_EQ(1, e.AssignText("<a x=\"it's\">y</a>"));
  EXPECT_EQ("a 0+17 [12/4] 0\n", DumpTable(e));
  // The "/" of an unquoted value does not make the element empty.
  e.AssignText("<a x=1/>");
  EXPECT_EQ("a 0+8 [8/0] 100000\n", DumpTable(e));
  EXPECT_EQ("Element 'a' at offset 0 not ended", e.ResultText());
}

// The declaration takes 48 bytes and r the other 42. What looks like a tag inside the declaration,
// comment, section or instruction must not become an element, so r is the only line of the dump.
TEST(XmlParse, NodesBuildNoEntries) {
  XmlMarkupEngine e;
  EXPECT_EQ(1, e.AssignText("<!DOCTYPE r [<!ENTITY x \"a>b\"><!ELEMENT r ANY>]>"
                            "<r><!--<x>--><![CDATA[<y>]]><?p <z>?>t</r>"));
  EXPECT_EQ("r 48+42 [3/4] 0\n", DumpTable(e));
}

struct Scanned {
  const char* text;
  // Kinds above 0 are single bits. A lone end tag is 0, a fault -1, and the end of the text -2.
  i32 kind;
  // The number of bytes the scan consumed. The scan starts at offset 0, so the cursor must stand
  // at the same number afterwards.
  i32 length;
  const char* info;  // name or message
};

class XmlScanNode : public ::testing::TestWithParam<Scanned> {};

TEST_P(XmlScanNode, KindLengthAndText) {
  const Scanned& s = GetParam();
  ScanCursor c;
  c.text = s.text;
  NodeInfo n;
  EXPECT_EQ(s.kind, ScanNode(c, n)) << s.text;
  EXPECT_EQ(s.length, n.length) << s.text;
  EXPECT_EQ(s.length, c.next) << s.text;
  EXPECT_EQ(s.info, n.text) << s.text;
}

// Blanks before other text belong to it, so "  x y<" is one text of 5 bytes, while blanks alone
// are a kind of their own. After a fault the scan goes on as early as it can: <<a> gives up one
// byte, so that <a> can still be read, and <![x< stops before the second "<".
INSTANTIATE_TEST_SUITE_P(
    Kinds, XmlScanNode,
    ::testing::Values(
        Scanned{"", -2, 0, ""}, Scanned{" \t\r\n<a>", 4, 4, ""}, Scanned{" \t", 4, 2, ""},
        Scanned{"  x y<", 2, 5, ""}, Scanned{"a>b", 2, 2, ""}, Scanned{" >>b", 2, 3, ""},
        Scanned{"<ab c='>'>", 1, 10, "ab"}, Scanned{"<a/>", 1, 4, "a"}, Scanned{"<\xe4\xb8\xad>", 1, 5, "\xe4\xb8\xad"},
        Scanned{"<{x>", 1, 4, "{x"}, Scanned{"</a >x", 0, 5, ""}, Scanned{"<?xml v='1'?>", 16, 13, "xml"},
        Scanned{"<?>", 16, 3, ""}, Scanned{"<!---->", 32, 7, ""}, Scanned{"<!-->x", 32, 5, ""},
        Scanned{"<!-- a -- b -->", 32, 15, ""}, Scanned{"<![CDATA[a]>]]>", 8, 15, ""},
        Scanned{"<!DOCTYPE a [<!ENTITY b '>'>]>x", 64, 30, ""},
        Scanned{"<!DOCTYPE a SYSTEM \"x>y\">", 64, 25, ""}, Scanned{"<!ENTITY b '>'>", 64, 15, ""},
        Scanned{"<!-x>", -1, 5, "Incorrect comment tag at offset 0"},
        Scanned{"<![x<", -1, 4, "Incorrect tag at offset 0"},
        Scanned{"<!x>", -1, 4, "Incorrect ! tag at offset 0"},
        Scanned{"<1 x>", -1, 5, "Incorrect tag name character at offset 0"},
        Scanned{"<<a>", -1, 1, "Incorrect tag name character at offset 0"},
        Scanned{"<", -1, 1, "tag at offset 0 unterminated"},
        Scanned{"<!", -1, 2, "tag at offset 0 unterminated"},
        Scanned{"<!-", -1, 3, "tag at offset 0 unterminated"},
        Scanned{"<a b='>", -1, 7, "Element tag at offset 0 unterminated"},
        Scanned{"</a", -1, 3, "Element end tag at offset 0 unterminated"},
        Scanned{"<?a ?", -1, 5, "Processing instruction at offset 0 unterminated"},
        Scanned{"<!-- -", -1, 6, "Comment at offset 0 unterminated"},
        Scanned{"<![CDATA[]]", -1, 11, "CDATA Section at offset 0 unterminated"},
        Scanned{"<!DOCTYPE a [<!ENTITY b '>", -1, 26, "Doctype at offset 0 unterminated"},
        Scanned{"<!ATTLIST a", -1, 11, "Doctype at offset 0 unterminated"}));

// In <a x=1/> the slash belongs to the unquoted value, so the tag is not empty. In <a x='/'> it
// lies inside the quotes.
TEST(XmlScan, EmptyElementNeedsSlashAfterNameBlankOrQuote) {
  struct {
    const char* text;
    bool empty;
  } cases[] = {{"<a/>", true}, {"<a />", true}, {"<a x='1'/>", true}, {"<a x=\"1\"/>", true},
               {"<a x=1/>", false}, {"<a>", false}, {"<a x='/'>", false}};
  for (auto& k : cases) {
    ScanCursor c;
    c.text = k.text;
    NodeInfo n;
    ASSERT_EQ(1, ScanNode(c, n)) << k.text;
    EXPECT_EQ(k.empty, (n.flags & kNodeEmptyTag) != 0) << k.text;
  }
}

TEST(XmlScan, NamesAndMatching) {
  ScanCursor c;
  // The blanks in front are skipped, and a name ends at a blank, "=" or "/". The last two come
  // back as names of one character, which lets a caller walk through a tag piece by piece. Only
  // blanks are left at the end, so the result is 0 and the cursor text is empty.
  c.text = "  item[2] =x/ ";
  EXPECT_EQ(1, ScanName(c));
  EXPECT_EQ("item[2]", CursorText(c));
  EXPECT_EQ(1, ScanName(c));
  EXPECT_EQ("=", CursorText(c));
  EXPECT_EQ(1, ScanName(c));
  EXPECT_EQ("x", CursorText(c));
  EXPECT_EQ(1, ScanName(c));
  EXPECT_EQ("/", CursorText(c));
  EXPECT_EQ(0, ScanName(c));
  EXPECT_EQ("", CursorText(c));

  c.text = "item";
  // The cursor still stands at the end of the old text, so it has to go back to 0 before the new
  // one is scanned.
  c.next = 0;
  ScanName(c);
  EXPECT_TRUE(NameMatches(c, "item"));
  // The given name counts up to a bracket, blank or "=", so a longer expression can be passed as
  // it is. Within the name itself both must have the same length: neither "items" nor "ite"
  // matches.
  EXPECT_TRUE(NameMatches(c, "item[2]"));
  EXPECT_TRUE(NameMatches(c, "item x"));
  EXPECT_TRUE(NameMatches(c, "item=1"));
  EXPECT_FALSE(NameMatches(c, "items"));
  EXPECT_FALSE(NameMatches(c, "ite"));
  EXPECT_FALSE(NameMatches(c, "ITEM"));
  c.flags = kDocNoCase;
  EXPECT_TRUE(NameMatches(c, "ITEM"));
}

TEST(XmlEntities, EncodeWithAndWithoutFlags) {
  EXPECT_EQ("a&lt;b&amp;c&gt;d'\"", EncodeEntities("a<b&c>d'\"", 0));
  EXPECT_EQ("&apos;&quot;", EncodeEntities("'\"", kEncodeQuotes));
  // With kEncodeKeepRefs only the form counts, not whether the name is known: &x-1.b; is kept. A
  // bare &, an empty name and a name that starts with a digit are no references, so their & is
  // escaped.
  EXPECT_EQ("&lt; &#65; &x-1.b; &amp; &amp;; &amp;1;", EncodeEntities("&lt; &#65; &x-1.b; & &; &1;", kEncodeKeepRefs));
  EXPECT_EQ("", EncodeEntities(nullptr, 0));
}

// A character reference comes out as the same character would stand in the text: in the code
// page the document is in.
TEST(XmlEntities, DecodeReferences) {
  const u32 kUtf8 = CP_UTF8, kWestern = 1252, kCyrillic = 1251, kChinese = 936;
  // One reference gives different bytes by page: &#233; is the byte E9 in 1252, the two bytes C3
  // A9 in UTF-8 and "?" in 1251, which has no such letter. References that are malformed, unknown
  // or above 10FFFF stay in the text as written.
  struct {
    const char* in;
    u32 page;
    const char* out;
  } cases[] = {
      {"&lt;&amp;&gt;&apos;&quot;", kUtf8, "<&>'\""},
      {"&#65;&#x41;", kUtf8, "AA"},
      {"&#65;&#x41;", kCyrillic, "AA"},
      {"&#233;", kUtf8, "\xC3\xA9"},
      {"&#233;", kWestern, "\xE9"},
      {"&#x20AC;", kWestern, "\x80"},
      {"&#1071;", kCyrillic, "\xDF"},
      {"&#x4E2D;", kUtf8, "\xE4\xB8\xAD"},
      {"&#x4E2D;", kChinese, "\xD6\xD0"},
      // Without a form in the code page: its default character, not a look-alike letter.
      {"&#233;", kCyrillic, "?"},
      {"&#x4E2D;", kWestern, "?"},
      {"&#x1F600;", kUtf8, "\xF0\x9F\x98\x80"},  // beyond 16 bits: four bytes, not a truncated code
      {"&#x10FFFF;", kUtf8, "\xF4\x8F\xBF\xBF"},
      {"&#xD800;", kWestern, "?"},  // half a pair is no character either
      {"&#x110000;", kUtf8, "&#x110000;"},
      {"&#0; &#; &#x; &foo; &amp", kUtf8, "&#0; &#; &#x; &foo; &amp"},
      {"&#12345678;", kWestern, "&#12345678;"},
      {"& &&lt;", kWestern, "& &<"},
  };
  for (auto& k : cases)
    EXPECT_EQ(k.out, DecodeEntities(k.in, static_cast<i32>(strlen(k.in)), k.page)) << k.in << " in " << k.page;
  // Unless told otherwise, the machine's ANSI code page.
  char e9[8] = {};
  // The expected bytes come from Windows itself, because the ANSI code page differs between
  // machines and a fixed value would hold on only some of them.
  WideCharToMultiByte(CP_ACP, 0, L"\u00e9", 1, e9, sizeof(e9), nullptr, nullptr);
  EXPECT_EQ(e9, DecodeEntities("&#233;", 6));
  // A name counts only when it lies wholly within the length.
  EXPECT_EQ("&lt", DecodeEntities("&lt;", 3));
  // With a length of 3 the closing semicolon lies outside, so the piece stays as it is although
  // the text goes on behind it.
  EXPECT_EQ("&#6", DecodeEntities("&#65;", 3));
}

TEST(XmlEntities, WrapCDataSplitsItsOwnEnd) {
  EXPECT_EQ("<![CDATA[a<b]]>", WrapCData("a<b"));
  // The end mark is split so that "]]" closes the first section's data and ">" opens the second.
  // Neither section then holds the full mark, and reading the data of r gives back the original
  // value.
  EXPECT_EQ("<![CDATA[x]]]]><![CDATA[>y]]>", WrapCData("x]]>y"));
  XmlMarkupEngine e;
  e.AssignText(("<r>" + WrapCData("x]]>y") + "</r>").c_str());
  EXPECT_EQ("x]]>y", e.ReadData(1));
}

// Inputs that must parse as the rules say, in bounded time and without reading past the text.
TEST(XmlParse, MalformedInputsNeverBreakTheTable) {
  std::vector<std::string> inputs = {
      "<", "&", "<<<<", "&&&;&#;&#x;", "<a", "<a>&unknown;&#xZZ;</a>", "<a b=\"", "<a b='>'",
      "<!", "<!-", "<![", "<![CDATA[", "<!DOCTYPE", "<?", "<?xml", "</", "</>", "<a></>", "<a/>/>",
      ">>><<<", "<a><b><c></a></b></c>", "<a></a></a></a>", "]]>", "<!--->"};
  std::string attrs = "<a";
  // A start tag with 20000 attributes shows that a long tag is read in bounded time, both closed
  // and cut off at the end.
  for (int i = 0; i < 20000; ++i) attrs += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
  inputs.push_back(attrs + ">x</a>");
  inputs.push_back(attrs);  // unterminated
  for (const std::string& in : inputs) {
    XmlMarkupEngine e;
    e.AssignText(in.c_str());
    EXPECT_EQ("", CheckLinks(e)) << in.substr(0, 40);
    // The two reports must agree: the result text is empty exactly when the document is well
    // formed.
    EXPECT_EQ(e.ResultText().empty(), e.CheckWellFormed() == 1) << in.substr(0, 40) << e.ResultText();
  }
  XmlMarkupEngine e;
  EXPECT_EQ(1, e.AssignText((attrs + ">x</a>").c_str()));
  ASSERT_EQ(1, e.NextElement(nullptr));
  // Reads the last of the attributes. Names such as k1999 are the beginning of this one, so the
  // whole name has to be compared.
  EXPECT_EQ("19999", e.ReadAttribute(1, "k19999"));
}

TEST(XmlParse, TagsTooLongForTheTableAreNodesInError) {
  XmlMarkupEngine e;
  // The blanks alone reach the limit, so the tag as a whole is above it. It gets no entry, and r
  // carries the fault flag while still spanning the full text.
  std::string longTag = "<r><a" + std::string(kMaxStartTag, ' ') + "/></r>";
  EXPECT_EQ(0, e.AssignText(longTag.c_str()));
  EXPECT_EQ("r 0+" + std::to_string(longTag.size()) + " [3/4] 200000\n", DumpTable(e));
  EXPECT_EQ("Element tag at offset 3 too long", e.ResultText());
  std::string longEnd = "<r>x</r" + std::string(kMaxEndTag, ' ') + ">";
  EXPECT_EQ(0, e.AssignText(longEnd.c_str()));
  // Only the first 36 characters, the length of this message, are compared, so anything that
  // follows it does not matter.
  EXPECT_EQ("Element end tag at offset 4 too long", e.ResultText().substr(0, 36));
  // The six bytes in front of the value and the three behind it bring the tag to one below the
  // limit, which still gets an entry.
  std::string fits = "<r a='" + std::string(kMaxStartTag - 10, 'x') + "'/>";
  EXPECT_EQ(1, e.AssignText(fits.c_str()));
  EXPECT_EQ(kMaxStartTag - 1, e.Entry(1).StartTagLen());
}

TEST(XmlParse, DeepNestingUsesNoStackAndLinearTime) {
  const int depth = 200000;
  // The start tags are shared by both texts, and only the first one gets the matching end tags.
  std::string closed, open;
  for (int i = 0; i < depth; ++i) closed += "<e>";
  open = closed;
  for (int i = 0; i < depth; ++i) closed += "</e>";
  XmlMarkupEngine e;
  EXPECT_EQ(1, e.AssignText(closed.c_str()));
  // One entry for each element and one for the document.
  EXPECT_EQ(static_cast<u32>(depth + 1), e.NextFree());
  EXPECT_EQ(0xFFFFu, e.Entry(depth).Level());  // the level field tops out, the flags stay clear
  EXPECT_EQ(0u, e.Entry(depth).Flags() & ~kEntryFirstChild);
  // Unclosed: every element ends up beside the first, in text order.
  EXPECT_EQ(0, e.AssignText(open.c_str()));
  // The links have to be right before the list is walked, since a loop in them would keep the
  // count below from ending.
  EXPECT_EQ("", CheckLinks(e));
  u32 n = 0;
  for (u32 x = e.Entry(0).firstChild; x; x = e.Entry(x).next) ++n;
  EXPECT_EQ(static_cast<u32>(depth), n);
  // The first child points back to the last, which has the highest number because the entries are
  // numbered in text order.
  EXPECT_EQ(static_cast<u32>(depth), e.Entry(e.Entry(0).firstChild).prev);
}

TEST(XmlParse, RandomBytesGiveConsistentTables) {
  uint32_t seed = 12345;
  // The comma makes the call store the new state and return its upper 16 bits, which vary better
  // than the low ones.
  auto rnd = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 16; };
  // Mostly characters that mean something in markup, so that short random texts often hit the
  // rules for tags. The zero at the end of the array is left out when drawing, since it would end
  // the text early.
  const char alphabet[] = "<>/!?-[]CDAT=\"' \tab&;#x\r\n";
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    int len = rnd() % 60;
    for (int i = 0; i < len; ++i)
      s += (rnd() % 8) ? alphabet[rnd() % (sizeof alphabet - 1)] : static_cast<char>(rnd() % 255 + 1);
    XmlMarkupEngine e;
    e.AssignText(s.c_str());
    ASSERT_EQ("", CheckLinks(e)) << s;
    // Walking every node of every level reaches its end.
    e.ClearCursor();
    // A text has at most 59 bytes, so 100 steps are enough for its nodes. The cap keeps a walk
    // that fails to move forward from running on without end.
    for (int steps = 0; e.NextNode(0) && steps < 100; ++steps) {
    }
  }
}

TEST(XmlParse, TableGrowsAcrossSegments) {
  std::string doc = "<r>";
  for (int i = 0; i < 150000; ++i) doc += "<i/>";
  doc += "</r>";
  XmlMarkupEngine e;
  ASSERT_EQ(1, e.AssignText(doc.c_str()));
  // The document, r and 150000 children make 150002 entries.
  EXPECT_EQ(150002u, e.NextFree());
  // The children take 4 bytes each behind the 3 of <r>, so the last one starts at 3 + 4 * 149999.
  EXPECT_EQ(3 + 4 * 149999, e.Entry(150001).start);
  EXPECT_EQ(150001u, e.Entry(2).prev);
  EXPECT_EQ(1, e.AssignText("<a/>"));  // a smaller document reuses the table
  // The numbering starts over with the new text, so the entries of the large document do not count
  // any more.
  EXPECT_EQ(2u, e.NextFree());
}
