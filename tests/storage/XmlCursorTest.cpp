// The markup engine's cursor: moves by element and by node, reads of names, data, markup and
// attributes, and named positions.
#include <gtest/gtest.h>

#include "storage/XmlMarkupEngine.h"
#include "storage/XmlScan.h"

using namespace Vorel;

namespace {
// Many expectations hang on the exact layout: the blanks between the children of cfg are counted
// as nodes, and the attributes cover double quotes, single quotes, no quotes and no value at all.
const char* kDoc =
    "<?xml version=\"1.0\" encoding='gbk'?>\r\n"
    "<!DOCTYPE cfg>\r\n"
    "<cfg>\r\n"
    "\t<item id=\"1\" name='a &amp; b'>one</item>\r\n"
    "\t<other/>\r\n"
    "\t<item id=\"2\">t<!--c-->w<![CDATA[<o>]]>&lt;</item>\r\n"
    "\t<option selected v=x>\r\n"
    "\t\t<sub/>\r\n"
    "\t</option>\r\n"
    "</cfg>\r\n";
}  // namespace

TEST(XmlCursor, ElementsByNameAndLevel) {
  XmlMarkupEngine e;
  ASSERT_EQ(1, e.AssignText(kDoc));
  ASSERT_EQ(1, e.NextElement("cfg"));
  EXPECT_EQ("cfg", e.ReadNodeName());
  EXPECT_EQ(0, e.NextElement(nullptr));  // the root has no sibling
  // No child is set, so cfg becomes the parent and no element is current; the next search starts
  // at its first child.
  EXPECT_EQ(1, e.Descend());
  EXPECT_EQ(1, e.NextElement("item"));
  EXPECT_EQ("1", e.ReadAttribute(e.Current(), "id"));
  EXPECT_EQ(1, e.NextElement("item"));
  EXPECT_EQ("2", e.ReadAttribute(e.Current(), "id"));
  EXPECT_EQ(0, e.NextElement("item"));
  EXPECT_EQ("2", e.ReadAttribute(e.Current(), "id"));  // a failed move keeps the cursor
  // The number in brackets asks for the first match after the cursor.
  EXPECT_EQ(1, e.NextElement("option[1]"));
  // Moves only the child position; option stays current until Descend.
  EXPECT_EQ(1, e.NextChildElement("sub"));
  EXPECT_EQ("sub", e.ReadTagName(e.Child()));
  EXPECT_EQ(1, e.Descend());
  // With a child set, Descend makes that child the current element, so no further search is
  // needed.
  EXPECT_EQ("sub", e.ReadNodeName());
  // sub is empty, so the test accepts either a refused Descend or a search that finds nothing.
  EXPECT_EQ(0, e.Descend() && e.NextElement(nullptr));
  e.ClearCursor();
  EXPECT_EQ(1, e.NextElement(nullptr));
  EXPECT_EQ(0, e.Ascend());
  e.ResetCurrent();
  // Position 0 means that no element is there.
  EXPECT_EQ(0u, e.Current());
}

// Ascend shifts the cursor up one level: the parent becomes current and the old current becomes
// the child. A child search therefore goes on behind that element, here from other to the second
// item.
TEST(XmlCursor, AscendMakesTheOldPositionsCurrentAndChild) {
  XmlMarkupEngine e;
  e.AssignText(kDoc);
  e.NextElement(nullptr);
  u32 cfg = e.Current();
  e.Descend();
  e.NextElement("other");
  u32 other = e.Current();
  EXPECT_EQ(1, e.Ascend());
  EXPECT_EQ(0u, e.Parent());
  EXPECT_EQ(cfg, e.Current());
  EXPECT_EQ(other, e.Child());
  EXPECT_EQ(1, e.NextChildElement(nullptr));
  EXPECT_EQ("item", e.ReadTagName(e.Child()));
  e.ResetChild();
  EXPECT_EQ(0u, e.Child());
  EXPECT_EQ(cfg, e.Current());
}

TEST(XmlCursor, ChildSearchFirstMovesToTheFirstElement) {
  XmlMarkupEngine e;
  e.AssignText("<r><a/><b x='1'/></r>");
  // Nothing is current yet, so the search first makes r current and then passes a to reach b. A
  // second search goes on from b and finds no more.
  EXPECT_EQ(1, e.NextChildElement("b"));
  EXPECT_EQ("r", e.ReadTagName(e.Current()));
  EXPECT_EQ("1", e.ReadAttribute(e.Child(), "x"));
  EXPECT_EQ(0, e.NextChildElement("b"));
}

// The flag covers element and attribute names alike: ITEM finds item, and id finds ID. Without it
// the same element search fails.
TEST(XmlCursor, CaseBlindNames) {
  XmlMarkupEngine e;
  e.SetDocFlags(kDocNoCase);
  e.AssignText("<r><item ID='7'/></r>");
  e.NextElement(nullptr);
  e.Descend();
  EXPECT_EQ(1, e.NextElement("ITEM"));
  EXPECT_EQ("7", e.ReadAttribute(e.Current(), "id"));
  e.SetDocFlags(0);
  e.AssignText("<r><item/></r>");
  e.NextElement(nullptr);
  e.Descend();
  EXPECT_EQ(0, e.NextElement("ITEM"));
}

TEST(XmlCursor, NodesOfOneLevelInOrder) {
  XmlMarkupEngine e;
  e.AssignText("<r>x<!--c--><a/></r>");
  e.NextElement(nullptr);
  e.Descend();
  // A mask of 0 takes every kind. NextNode returns the kind it found, so 0 means the level has no
  // more nodes, and the cursor then stays where it was.
  EXPECT_EQ(kXmlText, e.NextNode(0));
  EXPECT_EQ("#text", e.ReadNodeName());
  EXPECT_EQ("x", e.ReadData(e.Current()));
  EXPECT_EQ(kXmlComment, e.NextNode(0));
  EXPECT_EQ("#comment", e.ReadNodeName());
  EXPECT_EQ("c", e.ReadData(e.Current()));
  EXPECT_EQ(kXmlElement, e.NextNode(0));
  EXPECT_EQ("a", e.ReadNodeName());
  EXPECT_EQ(0, e.NextNode(0));
  EXPECT_EQ("a", e.ReadNodeName());
}

TEST(XmlCursor, NodeMasksSkipKindsAndStepOverElements) {
  XmlMarkupEngine e;
  e.AssignText(kDoc);
  EXPECT_EQ(kXmlProcessing, e.NextNode(kXmlProcessing));
  EXPECT_EQ("xml", e.ReadNodeName());
  EXPECT_EQ("gbk", e.ReadAttribute(e.Current(), "encoding"));
  // Attributes are numbered from 0, so version is 0 and encoding is 1.
  EXPECT_EQ("encoding", e.ReadAttributeName(1));
  EXPECT_EQ("xml version=\"1.0\" encoding='gbk'", e.ReadData(e.Current()));
  EXPECT_EQ(kXmlDocType, e.NextNode(kXmlDocType));
  EXPECT_EQ("cfg", e.ReadNodeName());
  // The only comment lies inside the second item, and a search does not enter elements. The failed
  // move leaves the document type current.
  EXPECT_EQ(0, e.NextNode(kXmlComment));  // top level: no comment
  EXPECT_EQ(kXmlDocType, e.NodeKind());

  e.ClearCursor();
  e.NextElement(nullptr);
  e.Descend();
  // Only text nodes of cfg's level: the blanks between the items.
  int texts = 0;
  while (e.NextNode(kXmlText | kXmlWhitespace)) ++texts;
  // One run of blanks follows the start tag of cfg and one follows each of its four children: 1 +
  // 4 = 5.
  EXPECT_EQ(5, texts);
  EXPECT_EQ("option", e.ReadTagName(e.Current()));  // the element before the last node
}

// An end tag without a partner becomes a node of its own and does not close r. A tag whose name
// cannot start with a digit becomes an error node, with no name and its whole markup as data.
TEST(XmlCursor, LoneEndTagsAndNodesInError) {
  XmlMarkupEngine e;
  e.AssignText("<r>a</x><1></r>");
  e.NextElement(nullptr);
  e.Descend();
  EXPECT_EQ(kXmlText, e.NextNode(0));
  EXPECT_EQ(kXmlLoneEndTag, e.NextNode(0));
  EXPECT_EQ("x", e.ReadNodeName());
  EXPECT_EQ("x", e.ReadData(e.Current()));
  EXPECT_EQ(kXmlNodeError, e.NextNode(0));
  EXPECT_EQ("", e.ReadNodeName());
  EXPECT_EQ("<1>", e.ReadData(e.Current()));
  EXPECT_EQ(0, e.NextNode(0));
  // Inside an empty element there is nothing.
  e.AssignText("<r/>");
  e.NextElement(nullptr);
  e.Descend();
  EXPECT_EQ(0, e.NextNode(0));
}

TEST(XmlCursor, DataOfElementsAndNodes) {
  XmlMarkupEngine e;
  e.AssignText(kDoc);
  e.NextElement(nullptr);
  // Data is given only where no child elements stand; cfg has some, so the answer is empty.
  EXPECT_EQ("", e.ReadData(e.Current()));  // has child elements
  e.Descend();
  e.NextElement("item");
  EXPECT_EQ("one", e.ReadData(e.Current()));
  e.NextElement("other");
  EXPECT_EQ("", e.ReadData(e.Current()));
  e.NextElement("item");
  // The pieces are joined: t, w, the CDATA content <o> and the decoded &lt;. The comment is left
  // out. ReadInnerMarkup returns the same stretch exactly as written.
  EXPECT_EQ("tw<o><", e.ReadData(e.Current()));
  EXPECT_EQ("t<!--c-->w<![CDATA[<o>]]>&lt;", e.ReadInnerMarkup(e.Current()));
  EXPECT_EQ("", e.ReadData(0));
  EXPECT_EQ("", e.ReadInnerMarkup(0));

  e.AssignText("<r>a&gt;b &#65;</r>");
  // Position 1 is the first element of a newly assigned text, so no cursor move is needed.
  EXPECT_EQ("a>b A", e.ReadData(1));
  e.AssignText("<r>a>b</r>");
  EXPECT_EQ("a>b", e.ReadData(1));
  e.AssignText("<r><![CDATA[x]]></r>");
  e.NextElement(nullptr);
  e.Descend();
  EXPECT_EQ(kXmlCData, e.NextNode(0));
  EXPECT_EQ("#cdata-section", e.ReadNodeName());
  EXPECT_EQ("x", e.ReadData(e.Current()));
}

TEST(XmlCursor, OuterMarkupTakesTheBlanksBeforeTheNextTag) {
  XmlMarkupEngine e;
  e.AssignText("<r>\r\n\t<a>x</a>\r\n\t<b/> tail\r\n</r>");
  e.NextElement(nullptr);
  e.Descend();
  e.NextElement("a");
  // Blanks count as part of the element only if a tag or the end of the text comes next. After b
  // the blank leads to "tail", so it is left out there.
  EXPECT_EQ("<a>x</a>\r\n\t", e.ReadOuterMarkup(e.Current()));
  e.NextElement("b");
  EXPECT_EQ("<b/>", e.ReadOuterMarkup(e.Current()));
  EXPECT_EQ("", e.ReadOuterMarkup(0));
  e.AssignText("<a/>  ");
  EXPECT_EQ("<a/>  ", e.ReadOuterMarkup(1));
}

TEST(XmlCursor, Attributes) {
  XmlMarkupEngine e;
  e.AssignText(kDoc);
  e.NextElement(nullptr);
  e.Descend();
  e.NextElement("item");
  u32 item = e.Current();
  EXPECT_EQ("a & b", e.ReadAttribute(item, "name"));
  EXPECT_EQ("", e.ReadAttribute(item, "missing"));
  EXPECT_EQ("", e.ReadAttribute(item, nullptr));
  // A name must match in full; "i" does not find id.
  EXPECT_EQ("", e.ReadAttribute(item, "i"));
  EXPECT_EQ("id", e.ReadAttributeName(0));
  EXPECT_EQ("name", e.ReadAttributeName(1));
  EXPECT_EQ("", e.ReadAttributeName(2));
  EXPECT_EQ("", e.ReadAttributeName(-1));
  e.NextElement("option");
  // An attribute without a value reads as its own name.
  EXPECT_EQ("selected", e.ReadAttribute(e.Current(), "selected"));
  EXPECT_EQ("x", e.ReadAttribute(e.Current(), "v"));
  EXPECT_EQ("v", e.ReadAttributeName(1));
  EXPECT_EQ("", e.ReadAttribute(0, "id"));

  // The hard cases are blanks around the equals sign, the other kind of quote inside a value, a
  // slash as a bare value, and a quoted > that must not end the tag.
  e.AssignText("<a x = '1' y=\"it's\" z=/ w='>'/>");
  e.NextElement(nullptr);
  EXPECT_EQ("1", e.ReadAttribute(1, "x"));
  EXPECT_EQ("it's", e.ReadAttribute(1, "y"));
  EXPECT_EQ("/", e.ReadAttribute(1, "z"));
  EXPECT_EQ(">", e.ReadAttribute(1, "w"));
}

// A search that fails stops right behind the last attribute, before blanks, slash or bracket. For
// the first case that is offset 8, just after the closing quote.
TEST(XmlCursor, AttributeSearchLeavesTheInsertPointAfterTheLastAttribute) {
  XmlMarkupEngine e;
  struct {
    const char* text;
    const char* before;
  } cases[] = {{"<a x=\"1\" />", "<a x=\"1\""}, {"<a>", "<a"}, {"<a/>", "<a"}, {"<a k>", "<a k"},
               {"<a k='v'\r\n>", "<a k='v'"}};
  for (auto& k : cases) {
    ScanCursor c;
    c.text = k.text;
    // Scanning starts behind the opening bracket, at the tag name.
    c.next = 1;
    EXPECT_EQ(0, LocateAttribute(c, "zz", 0, nullptr)) << k.text;
    // Builds a string from the first c.next characters, the part in front of the insert point.
    EXPECT_EQ(std::string(k.before), std::string(k.text, c.next)) << k.text;
  }
  ScanCursor c;
  c.text = "<a  k='v'>";
  c.next = 1;
  AttributeHit hit;
  EXPECT_EQ(1, LocateAttribute(c, "k", 0, &hit));
  EXPECT_TRUE(hit.quoted);
  EXPECT_NE(0u, c.flags & kScanInQuotes);
  // The two blanks between a and k stand at offsets 2 and 3 and are reported with the hit.
  EXPECT_EQ(2, c.blanksOffset);
  EXPECT_EQ(2, c.blanksLength);
}

// A mark stores parent, current and child together, so returning restores all three. Even the
// empty cursor can be marked, as "top" shows.
TEST(XmlCursor, NamedPositions) {
  XmlMarkupEngine e;
  e.AssignText(kDoc);
  EXPECT_EQ(0, e.MarkPosition(nullptr));
  EXPECT_EQ(1, e.MarkPosition("top"));
  e.NextElement(nullptr);
  e.NextChildElement("option");
  EXPECT_EQ(1, e.MarkPosition("child"));
  u32 option = e.Child(), cfg = e.Current();
  // The first Descend makes option current, the second makes it the parent, so that sub can be
  // found below it.
  e.Descend();
  e.Descend();
  e.NextElement("sub");
  EXPECT_EQ(1, e.MarkPosition("sub"));
  u32 sub = e.Current();
  e.ClearCursor();
  EXPECT_EQ(1, e.ReturnToMark("child"));
  EXPECT_EQ(0u, e.Parent());
  EXPECT_EQ(cfg, e.Current());
  EXPECT_EQ(option, e.Child());
  EXPECT_EQ(1, e.ReturnToMark("sub"));
  EXPECT_EQ(option, e.Parent());
  EXPECT_EQ(sub, e.Current());
  EXPECT_EQ(0u, e.Child());
  EXPECT_EQ(1, e.ReturnToMark("top"));
  EXPECT_EQ(0u, e.Current());
  EXPECT_EQ(0, e.ReturnToMark("unknown"));
  EXPECT_EQ(0, e.ReturnToMark(nullptr));
  // Overwriting keeps one mark; many names in one bucket grow it.
  e.ReturnToMark("sub");
  // "child" now stands for the position of sub and no longer for the one with option as child.
  e.MarkPosition("child");
  e.ClearCursor();
  e.ReturnToMark("child");
  EXPECT_EQ(sub, e.Current());
  // The number differs for every i, so the 100 names are distinct; i = 27 gives "b189".
  for (int i = 0; i < 100; ++i) e.MarkPosition(std::string(1, 'a' + i % 26).append(std::to_string(i * 7)).c_str());
  for (int i = 0; i < 100; ++i) {
    // Clearing first means each return starts from an empty cursor.
    e.ClearCursor();
    ASSERT_EQ(1, e.ReturnToMark(std::string(1, 'a' + i % 26).append(std::to_string(i * 7)).c_str())) << i;
  }
  // A rebuild drops every mark.
  e.AssignText(kDoc);
  // Marks point to elements of the old text, so they must not outlive it, even when the same text
  // is assigned again.
  EXPECT_EQ(0, e.ReturnToMark("top"));
}
