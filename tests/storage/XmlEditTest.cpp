// Editing the markup engine: splices of the text with the table kept in step, checked against
// a fresh parse of the edited text.
#include <gtest/gtest.h>

#include "XmlTestTable.h"

using namespace Vorel;
using xmltest::CheckLinks;
using xmltest::DumpTable;

namespace {

// The table after edits must equal the table a fresh parse of the same text builds.
::testing::AssertionResult MatchesFreshParse(const XmlMarkupEngine& e) {
  // The links go first: CheckLinks gives an empty string when it finds nothing wrong, and its
  // message names the fault more directly than a difference between two dumps would.
  std::string links = CheckLinks(e);
  if (!links.empty()) return ::testing::AssertionFailure() << links << " in\n" << e.DocText();
  XmlMarkupEngine fresh;
  // The flags must be set before the text is assigned, because they take part in the parse. With
  // kDocNoCase, for example, </a> ends <A>, so a fresh engine without the flag would build another
  // table from the same text.
  fresh.SetDocFlags(e.DocFlags());
  fresh.AssignText(e.DocText().c_str());
  // Both dumps are made with the same arguments, so a difference can only come from the tables.
  // The text is added to the failure message because the offsets in the dumps mean little without
  // it.
  std::string a = DumpTable(e, false, kEntryNoEndTag), b = DumpTable(fresh, false, kEntryNoEndTag);
  if (a != b) return ::testing::AssertionFailure() << "edited:\n" << a << "fresh:\n" << b << "text:\n" << e.DocText();
  return ::testing::AssertionSuccess();
}

// Parses the text and makes its first element current, which the kEditChild edits need as the
// parent of what they add. The result of the parse is not checked, since some callers pass broken
// markup on purpose.
XmlMarkupEngine* Enter(XmlMarkupEngine& e, const char* doc) {
  e.AssignText(doc);
  e.NextElement(nullptr);
  return &e;
}

}  // namespace

// Each case starts on <p> with no child selected. Without kEditBefore the new element then goes
// behind the last child, with it before the first. In the last case c takes the place of a behind
// the tab, and a moves to a line of its own without a tab.
TEST(XmlEdit, ChildOfAnEmptyOrContentlessParentGetsItsOwnLines) {
  struct {
    const char* doc;
    u32 flags;
    const char* after;
  } cases[] = {
      {"<p/>", 0, "<p>\r\n<c/>\r\n</p>"},
      {"<p></p>", 0, "<p>\r\n<c/>\r\n</p>"},
      {"<p></p>", kEditNoBreaks, "<p><c/></p>"},
      {"<p/>", kEditNoBreaks, "<p><c/></p>"},
      {"<r><p></r>", 0, ""},  // an element without end tag is handled below
      {"<p>\r\n\t<a/>\r\n</p>", 0, "<p>\r\n\t<a/>\r\n<c/>\r\n</p>"},
      {"<p>\r\n\t<a/>\r\n</p>", kEditBefore, "<p>\r\n\t<c/>\r\n<a/>\r\n</p>"},
  };
  for (auto& k : cases) {
    // An empty expected text marks a case that this loop leaves out.
    if (!*k.after) continue;
    XmlMarkupEngine e;
    Enter(e, k.doc);
    ASSERT_EQ(1, e.PlaceElement("c", nullptr, kEditChild | k.flags)) << k.doc;
    EXPECT_EQ(k.after, e.DocText()) << k.doc;
    // An element added with kEditChild becomes the selected child, so a following edit can work
    // relative to it.
    EXPECT_EQ("c", e.ReadTagName(e.Child()));
    EXPECT_TRUE(MatchesFreshParse(e)) << k.doc;
  }
  // A start tag without end tag gets one.
  XmlMarkupEngine e;
  // Here p is closed only by the end tag of r. The edit has to write </p> in front of </r> and
  // also clear the flag in the entry of p, or the table would still call it an element without end
  // tag.
  e.AssignText("<r><p></r>");
  e.NextElement(nullptr);
  // No child of r is selected yet, so Descend opens the level with no current element and the
  // search for p begins at its first element.
  e.Descend();
  e.NextElement("p");
  ASSERT_EQ(1, e.PlaceElement("c", "v", kEditChild));
  EXPECT_EQ("<r><p>\r\n<c>v</c>\r\n</p></r>", e.DocText());
  EXPECT_FALSE(e.Entry(e.Current()).Has(kEntryNoEndTag));
  EXPECT_TRUE(MatchesFreshParse(e));
}

TEST(XmlEdit, ElementTextsByFlags) {
  // A null value gives an empty tag, and kEditBlankEmpty puts a blank before its slash. With
  // kEditKeepRefs the ready-made &amp; passes through while the bare & is escaped. Quotes stay as
  // they are unless kEditQuotes asks for &quot;.
  struct {
    const char* value;
    u32 flags;
    const char* text;
  } cases[] = {
      {nullptr, 0, "<x/>"},
      {"", kEditBlankEmpty, "<x />"},
      {nullptr, kEditNoEndTag, "<x>"},
      {"a<b", 0, "<x>a&lt;b</x>"},
      {"a<b", kEditCData, "<x><![CDATA[a<b]]></x>"},
      {"&amp; & \"q\"", kEditKeepRefs, "<x>&amp; &amp; \"q\"</x>"},
      {"\"q\"", kEditQuotes, "<x>&quot;q&quot;</x>"},
  };
  for (auto& k : cases) {
    XmlMarkupEngine e;
    Enter(e, "<r/>");
    // kEditNoBreaks keeps the result on one line, so the expected text is just the element between
    // <r> and </r>. The parent starts as <r/> in each case and is opened by the edit.
    ASSERT_EQ(1, e.PlaceElement("x", k.value, kEditChild | kEditNoBreaks | k.flags));
    EXPECT_EQ(std::string("<r>") + k.text + "</r>", e.DocText());
    EXPECT_TRUE(MatchesFreshParse(e)) << k.text;
  }
  XmlMarkupEngine e;
  Enter(e, "<r/>");
  // A value needs an end tag behind it, so a value together with kEditNoEndTag is refused.
  EXPECT_EQ(0, e.PlaceElement("br", "v", kEditChild | kEditNoEndTag));
  // A name has to be one complete tag name: a blank, a ">", a leading digit, an empty or null name
  // and a name of 1021 characters are turned down.
  EXPECT_EQ(0, e.PlaceElement("a b", nullptr, kEditChild));
  EXPECT_EQ(0, e.PlaceElement("a>", nullptr, kEditChild));
  EXPECT_EQ(0, e.PlaceElement("", nullptr, kEditChild));
  EXPECT_EQ(0, e.PlaceElement(nullptr, nullptr, kEditChild));
  EXPECT_EQ(0, e.PlaceElement("1x", nullptr, kEditChild));
  EXPECT_EQ(0, e.PlaceElement(std::string(1021, 'n').c_str(), nullptr, kEditChild));
  // One check covers the seven refusals above, because text written by any of them would still be
  // here.
  EXPECT_EQ("<r/>", e.DocText());
  // With the cursor cleared there is no parent for a child, so the same kind of call that worked
  // before must now fail without touching the text.
  e.ClearCursor();
  EXPECT_EQ(0, e.PlaceElement("c", nullptr, kEditChild));  // no current element
  EXPECT_EQ("<r/>", e.DocText());
}

// Follows the cursor through a series of insertions. Each new element becomes the current element
// or the selected child, and the next insertion is placed relative to it, so the order of the
// calls decides the final text.
TEST(XmlEdit, AddAndInsertAtTheLevel) {
  XmlMarkupEngine e;
  // With no flags the element goes in at the current level, here the top level of an empty
  // document. It is written with a line break behind it.
  EXPECT_EQ(1, e.PlaceElement("root", nullptr, 0));  // into an empty document
  EXPECT_EQ("<root/>\r\n", e.DocText());
  EXPECT_EQ(1, e.CheckWellFormed() || e.NextFree() == 2);
  EXPECT_EQ(1, e.PlaceElement("a", "1", kEditChild));
  EXPECT_EQ(1, e.PlaceElement("b", "2", kEditChild));
  // The selected child is b, the one added last, so "before" means between a and b and not at the
  // front of root.
  EXPECT_EQ(1, e.PlaceElement("first", nullptr, kEditChild | kEditBefore));
  EXPECT_EQ("<root>\r\n<a>1</a>\r\n<first/>\r\n<b>2</b>\r\n</root>\r\n", e.DocText());
  // Dropping the selected child changes what "before" refers to: with none selected, the new
  // element goes ahead of the first child.
  e.ResetChild();
  EXPECT_EQ(1, e.PlaceElement("zero", nullptr, kEditChild | kEditBefore));
  // Descend makes the selected child, zero, the current element. The next call therefore adds
  // behind zero, and the one after it adds in front of the element just placed, which gives zero,
  // prev, next.
  EXPECT_EQ(1, e.Descend());
  EXPECT_EQ(1, e.PlaceElement("next", nullptr, 0));
  EXPECT_EQ(1, e.PlaceElement("prev", nullptr, kEditBefore));
  EXPECT_EQ("<root>\r\n<zero/>\r\n<prev/>\r\n<next/>\r\n<a>1</a>\r\n<first/>\r\n<b>2</b>\r\n</root>\r\n", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  EXPECT_EQ(1, e.CheckWellFormed());
}

// The current node may be text, which has no entry in the table. The new element must still be
// linked between the right neighbours: x ahead of a, and y behind it.
TEST(XmlEdit, ElementNextToATextNode) {
  XmlMarkupEngine e;
  Enter(e, "<r>one<a/>two</r>");
  e.Descend();
  // A kind of 0 accepts any node, so this stops at the text "one" and does not go on to the
  // element a.
  ASSERT_EQ(kXmlText, e.NextNode(0));
  ASSERT_EQ(1, e.PlaceElement("x", nullptr, kEditNoBreaks));
  EXPECT_EQ("<r>one<x/><a/>two</r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  // The insertion made x current, so the next node is a, and the one after it is the text "two".
  e.NextNode(0);  // a
  ASSERT_EQ(kXmlText, e.NextNode(0));
  ASSERT_EQ(1, e.PlaceElement("y", nullptr, kEditNoBreaks | kEditBefore));
  EXPECT_EQ("<r>one<x/><a/><y/>two</r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
}

TEST(XmlEdit, Attributes) {
  XmlMarkupEngine e;
  Enter(e, "<r><a x=\"1\" y='2' z=3 /><b>t</b><option selected></option></r>");
  e.Descend();
  e.NextElement("a");
  // The new value is written in double quotes whatever quotes the old one had, so both kinds of
  // quote in it are escaped along with <, & and >.
  EXPECT_EQ(1, e.WriteAttribute(e.Current(), "y", "it's \"q\" <&>"));
  // An unquoted value gains its quotes when it is rewritten.
  EXPECT_EQ(1, e.WriteAttribute(e.Current(), "z", "4"));
  // An attribute that is not there yet goes behind the last one and ahead of the blank and slash
  // that close the tag.
  EXPECT_EQ(1, e.WriteAttribute(e.Current(), "n", "-5"));
  EXPECT_EQ("<r><a x=\"1\" y=\"it&apos;s &quot;q&quot; &lt;&amp;&gt;\" z=\"4\" n=\"-5\" /><b>t</b>"
            "<option selected></option></r>",
            e.DocText());
  EXPECT_EQ("it's \"q\" <&>", e.ReadAttribute(e.Current(), "y"));
  EXPECT_TRUE(MatchesFreshParse(e));
  // The tag of a has grown by now, so b is found only if the offsets of the elements behind it
  // were moved along. The same holds for option after the write to b.
  e.NextElement("b");
  // An empty value still writes the attribute, as k="".
  EXPECT_EQ(1, e.WriteAttribute(e.Current(), "k", ""));
  e.NextElement("option");
  // An attribute that stands without a value is given one in place. A second "selected" would be a
  // duplicate.
  EXPECT_EQ(1, e.WriteAttribute(e.Current(), "selected", "yes"));
  EXPECT_EQ("yes", e.ReadAttribute(e.Current(), "selected"));
  EXPECT_NE(std::string::npos, e.DocText().find("<b k=\"\">t</b><option selected=\"yes\"></option>"));
  EXPECT_TRUE(MatchesFreshParse(e));
  // Entry 0 stands for the document, which has no start tag to hold an attribute.
  EXPECT_EQ(0, e.WriteAttribute(0, "k", "v"));
  EXPECT_EQ(0, e.WriteAttribute(e.Current(), "a b", "v"));
  EXPECT_EQ(0, e.WriteAttribute(e.Current(), nullptr, "v"));
}

// A processing instruction takes attributes like a start tag, with the new one placed before the
// closing "?>".
TEST(XmlEdit, AttributeOfAProcessingInstruction) {
  XmlMarkupEngine e;
  e.AssignText("<?xml version=\"1.0\"?>\r\n<r/>");
  ASSERT_EQ(kXmlProcessing, e.NextNode(kXmlProcessing));
  EXPECT_EQ(1, e.WriteAttribute(e.Current(), "encoding", "utf-8"));
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<r/>", e.DocText());
  EXPECT_EQ("utf-8", e.ReadAttribute(e.Current(), "encoding"));
  // The walk goes on from the end of the current node. Had its length not been updated with the
  // edit, the next node would begin inside the instruction and not at the line break behind it.
  EXPECT_EQ(kXmlWhitespace, e.NextNode(0));
  EXPECT_EQ(kXmlElement, e.NextNode(0));
  EXPECT_TRUE(MatchesFreshParse(e));
}

// The return value tells whether the inserted markup is well formed by itself, not whether it went
// in. Markup with two roots, plain text and an unclosed tag give 0 and are written all the same.
TEST(XmlEdit, InsertMarkup) {
  XmlMarkupEngine e;
  Enter(e, "<r>\r\n<a/>\r\n</r>");
  // Blanks around the markup are dropped, while its inside, such as the single quotes, is kept as
  // given.
  EXPECT_EQ(1, e.InsertMarkup("  <m k='1'><n/></m>  ", kEditChild));
  EXPECT_EQ("<r>\r\n<a/>\r\n<m k='1'><n/></m>\r\n</r>", e.DocText());
  EXPECT_EQ("m", e.ReadTagName(e.Child()));
  EXPECT_TRUE(MatchesFreshParse(e));
  // m is the selected child, so both elements go in front of it.
  EXPECT_EQ(0, e.InsertMarkup("<x/><y/>", kEditChild | kEditBefore));  // both go in
  EXPECT_EQ("<r>\r\n<a/>\r\n<x/><y/>\r\n<m k='1'><n/></m>\r\n</r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  EXPECT_EQ(0, e.InsertMarkup("just text", kEditChild));
  EXPECT_TRUE(MatchesFreshParse(e));
  // Neither the plain text nor this tag moves the selected child away from x. Each goes directly
  // behind x, so the later <u> ends up ahead of the earlier text.
  EXPECT_EQ(0, e.InsertMarkup("<u>", kEditChild));  // not well formed: written as given
  EXPECT_NE(std::string::npos, e.DocText().find("<x/><u>just text<y/>")) << e.DocText();
  EXPECT_TRUE(MatchesFreshParse(e));
  e.ClearCursor();
  EXPECT_EQ(0, e.InsertMarkup("<z/>", kEditChild));
  EXPECT_EQ(1, e.NextElement(nullptr));
  // Without kEditChild the markup goes in beside the root and becomes current. The call gives 1
  // because the piece is well formed, although the document now has two top elements.
  EXPECT_EQ(1, e.InsertMarkup("<after/>", 0));
  EXPECT_EQ("after", e.ReadTagName(e.Current()));
}

TEST(XmlEdit, Nodes) {
  XmlMarkupEngine e;
  Enter(e, "<r><a/></r>");
  e.Descend();
  e.NextElement("a");
  // With flags 0 a node goes behind the current one and becomes current itself, so the nodes
  // placed below appear in the text in the order of the calls.
  EXPECT_EQ(1, e.PlaceNode(kXmlComment, "note", 0));
  EXPECT_EQ(kXmlComment, e.NodeKind());
  EXPECT_EQ("note", e.ReadData(e.Current()));
  // Text is escaped on the way in, while the characters of a CDATA section are written as they
  // are.
  EXPECT_EQ(1, e.PlaceNode(kXmlText, "a<b", 0));
  EXPECT_EQ(1, e.PlaceNode(kXmlCData, "<x>", 0));
  EXPECT_EQ(1, e.PlaceNode(kXmlProcessing, "pi x='1'", 0));
  // For an element the text is the inside of its tag, so attributes can follow the name.
  // ReadTagName then gives only the name.
  EXPECT_EQ(1, e.PlaceNode(kXmlElement, "e k='1'", 0));
  EXPECT_EQ("e", e.ReadTagName(e.Current()));
  EXPECT_EQ("<r><a/><!--note-->a&lt;b<![CDATA[<x>]]>\r\n<?pi x='1'?><e k='1'/>\r\n</r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  // Texts that could not stay one node are refused and change nothing.
  std::string before = e.DocText();
  // The "]]>" would end the section early and leave "b]]>" behind as text.
  EXPECT_EQ(0, e.PlaceNode(kXmlCData, "a]]>b", 0));
  EXPECT_EQ(0, e.PlaceNode(kXmlLoneEndTag, "x", 0));
  EXPECT_EQ(0, e.PlaceNode(kXmlComment, "a--><x>", 0));
  // This would give <!-->-->, and the scanner takes <!--> as a complete comment, so the rest would
  // turn into text.
  EXPECT_EQ(0, e.PlaceNode(kXmlComment, ">", 0));
  EXPECT_EQ(0, e.PlaceNode(kXmlProcessing, "a?><x>", 0));
  // For this kind the text has to be the whole declaration, as in the accepted call further down.
  EXPECT_EQ(0, e.PlaceNode(kXmlDocType, "<a/>", 0));
  // The ">" would close the tag after "a" and let a second tag begin.
  EXPECT_EQ(0, e.PlaceNode(kXmlElement, "a><b", 0));
  EXPECT_EQ(before, e.DocText());
  EXPECT_EQ(1, e.PlaceNode(kXmlDocType, "<!DOCTYPE r>", kEditBefore));
  EXPECT_TRUE(MatchesFreshParse(e));
}

TEST(XmlEdit, Data) {
  XmlMarkupEngine e;
  // The elements cover the different starting points: a has text, b is an empty tag, c holds a
  // child element and e has no end tag.
  Enter(e, "<r><a>old</a><b/><c><d/></c><e x='1'></r>");
  e.Descend();
  e.NextElement("a");
  // What is written as n&lt;1 must read back as n<1, so ReadData has to undo the escaping.
  EXPECT_EQ(1, e.WriteData(e.Current(), "n<1", 0));
  EXPECT_EQ("n<1", e.ReadData(e.Current()));
  e.NextElement("b");
  // The value contains the end mark of a section, so it is written as two sections split inside
  // that mark. Reading the data joins them again.
  EXPECT_EQ(1, e.WriteData(e.Current(), "x]]>", kEditCData));
  EXPECT_EQ("x]]>", e.ReadData(e.Current()));
  e.NextElement("c");
  // Writing data replaces the content, which would silently drop the child element d, so the call
  // is refused.
  EXPECT_EQ(0, e.WriteData(e.Current(), "no", 0));  // has a child element
  e.NextElement("e");
  // The value needs an end tag behind it, so </e> is written as well.
  EXPECT_EQ(1, e.WriteData(e.Current(), "7", 0));
  EXPECT_EQ("<r><a>n&lt;1</a><b><![CDATA[x]]]]><![CDATA[>]]></b><c><d/></c><e x='1'>7</e></r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  EXPECT_EQ(0, e.WriteData(0, "x", 0));
  // A current node is rewritten in place.
  Enter(e, "<r>t<!--c--></r>");
  e.Descend();
  e.NextNode(kXmlComment);
  // The longer text moves </r>, so the offsets have to follow although no element was added or
  // removed.
  EXPECT_EQ(1, e.WriteData(e.Current(), "longer comment", 0));
  EXPECT_EQ("<r>t<!--longer comment--></r>", e.DocText());
  // This text would end the comment inside itself, so it is refused here just as it is by
  // PlaceNode.
  EXPECT_EQ(0, e.WriteData(e.Current(), "-->", 0));
  EXPECT_TRUE(MatchesFreshParse(e));
}

TEST(XmlEdit, ReplaceContent) {
  XmlMarkupEngine e;
  Enter(e, "<r><p><old><x/></old></p><q/></r>");
  e.Descend();
  e.NextElement("p");
  // This mark is taken before a child is selected, and the mark "old" after it. Only the second
  // one refers to an element that the replacement removes, which is why "p" survives below and
  // "old" does not.
  e.MarkPosition("p");
  e.NextChildElement("old");
  e.MarkPosition("old");
  EXPECT_EQ(1, e.ReplaceInnerMarkup("<n1/>t<n2><n3/></n2>"));
  EXPECT_EQ("<r><p><n1/>t<n2><n3/></n2></p><q/></r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  EXPECT_EQ(0, e.ReturnToMark("old"));  // the removed element's mark is gone
  EXPECT_EQ(1, e.ReturnToMark("p"));
  e.NextElement("q");
  // The empty tag <q/> has no room for content, so it is opened into a pair of tags first.
  EXPECT_EQ(1, e.ReplaceInnerMarkup("<z/>"));
  EXPECT_EQ("<r><p><n1/>t<n2><n3/></n2></p><q><z/></q></r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  // Mismatched markup gives 0 and leaves the inner fault flag on q. The next replacement has to
  // clear that flag again, since a stale one would report a fault that is no longer in the text.
  EXPECT_EQ(0, e.ReplaceInnerMarkup("<a></b>"));
  EXPECT_TRUE(e.Entry(e.Current()).Has(kEntryInnerFault));
  EXPECT_EQ(1, e.ReplaceInnerMarkup(""));
  EXPECT_FALSE(e.Entry(e.Current()).Has(kEntryInnerFault));
  // Empty content leaves the pair of tags and does not shrink it to <q/>.
  EXPECT_EQ("<q></q>", e.ReadOuterMarkup(e.Current()));
  e.ResetCurrent();
  EXPECT_EQ(0, e.ReplaceInnerMarkup("<z/>"));
}

// Removal takes the blanks behind an element only when nothing but blanks follows up to the next
// tag. Blanks in front of it stay, and blanks that begin a piece of text stay with that text.
TEST(XmlEdit, RemoveElementsWithTheirTrailingBlanks) {
  XmlMarkupEngine e;
  Enter(e, "<p>\r\n\t<a/>\r\n\t<b/>\r\n</p>");
  e.Descend();
  e.NextElement("a");
  e.NextElement("b");
  EXPECT_EQ(1, e.RemoveCurrentElement());
  // The line break behind b has gone with it, while the tab in front of b now stands before </p>.
  EXPECT_EQ("<p>\r\n\t<a/>\r\n\t</p>", e.DocText());
  // The element before the removed one becomes current.
  EXPECT_EQ("a", e.ReadTagName(e.Current()));
  EXPECT_TRUE(MatchesFreshParse(e));
  Enter(e, "<p><a/> tail<b/></p>");
  EXPECT_EQ(1, e.NextChildElement("a"));
  EXPECT_EQ(1, e.RemoveChildElement());
  // The blank belongs to the text " tail", so it is kept.
  EXPECT_EQ("<p> tail<b/></p>", e.DocText());
  // The removed child had no element before it, so no child is selected, and the second removal
  // below has nothing to work on.
  EXPECT_EQ(0u, e.Child());
  EXPECT_TRUE(MatchesFreshParse(e));
  EXPECT_EQ(0, e.RemoveChildElement());
  e.ClearCursor();
  EXPECT_EQ(0, e.RemoveCurrentElement());
}

// After a cut the node before becomes current, or none if the first of the level was cut. The test
// cuts from the middle, from the front and then from the end until r is empty.
TEST(XmlEdit, RemoveNodes) {
  XmlMarkupEngine e;
  Enter(e, "<r>t<!--c--><a/><?p?></r>");
  e.Descend();
  e.NextNode(0);
  e.NextNode(0);
  ASSERT_EQ(kXmlComment, e.NodeKind());
  EXPECT_EQ(1, e.CutNode());
  EXPECT_EQ(kXmlText, e.NodeKind());  // the node before is current
  EXPECT_EQ("t", e.ReadData(e.Current()));
  EXPECT_EQ(1, e.CutNode());
  EXPECT_EQ(0, e.NodeKind());  // the first node of the level: none is left current
  // With no current node the walk starts over at the front of the level, which is now the element
  // a, of kind 1.
  EXPECT_EQ(1, e.NextNode(0));
  EXPECT_EQ(kXmlProcessing, e.NextNode(0));
  EXPECT_EQ(1, e.CutNode());
  EXPECT_EQ(kXmlElement, e.NodeKind());
  // CutNode takes elements as well as the other kinds. The pair of tags of r remains once its last
  // child is gone.
  EXPECT_EQ(1, e.CutNode());
  EXPECT_EQ("<r></r>", e.DocText());
  EXPECT_TRUE(MatchesFreshParse(e));
  e.ResetCurrent();
  EXPECT_EQ(0, e.CutNode());
}

// The end tag </x> matches nothing, so r carries the inner fault flag. When the bad node is cut,
// the content of r has to be judged anew, or the flag would outlive the fault.
TEST(XmlEdit, RemovingTheLoneEndTagClearsTheFault) {
  XmlMarkupEngine e;
  Enter(e, "<r>a</x><b/></r>");
  EXPECT_TRUE(e.Entry(e.Current()).Has(kEntryInnerFault));
  e.Descend();
  e.NextNode(0);
  ASSERT_EQ(kXmlLoneEndTag, e.NextNode(0));
  EXPECT_EQ(1, e.CutNode());
  EXPECT_EQ("<r>a<b/></r>", e.DocText());
  // The cursor is inside r now, so its entry is reached through Parent.
  EXPECT_FALSE(e.Entry(e.Parent()).Has(kEntryInnerFault));
  EXPECT_TRUE(MatchesFreshParse(e));
}

// Tags that begin a line get one tab for each level of depth. In the second document b goes from
// three tabs to one, c from none to two, and </a> loses its three. The comment line gets no tabs,
// and neither c nor its end tag is moved to another line.
TEST(XmlEdit, IndentGivesTagsTabsByDepth) {
  XmlMarkupEngine e;
  e.AssignText("<a>\r\n<b/>\r\n</a>");
  e.IndentDocument();
  EXPECT_EQ("<a>\r\n\t<b/>\r\n</a>", e.DocText());
  e.AssignText("<a>\r\n\t\t\t<b>\r\n<c>x</c>\r\n<!--k-->\r\n\t\t\t</b>\r\n\t\t\t</a>\r\n\t<?x?>");
  e.MarkPosition("m");
  e.IndentDocument();
  EXPECT_EQ("<a>\r\n\t<b>\r\n\t\t<c>x</c>\r\n<!--k-->\r\n\t</b>\r\n</a>\r\n<?x?>", e.DocText());
  // Indenting the document drops the marks set before it, so a caller has to set them again.
  EXPECT_EQ(0, e.ReturnToMark("m"));
  EXPECT_EQ(1, e.CheckWellFormed());
  EXPECT_TRUE(MatchesFreshParse(e));
}

// A long run of random edits and moves; after each the table must match a fresh parse.
TEST(XmlEdit, RandomEditSequenceKeepsTheTableInStep) {
  // The seed is fixed, so a failure repeats at the same step with the same operation.
  uint32_t seed = 2024;
  // A congruential generator whose product wraps at 32 bits. The low bits of such a sequence
  // repeat after few steps, so the lowest eight are shifted out before the remainder is taken.
  auto rnd = [&seed](u32 n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char* names[] = {"a", "b", "item", "cfg"};
  const char* values[] = {nullptr, "", "v", "a<b&c", "it's \"q\"", "x]]>y", "&amp;"};
  const char* markup[] = {"<m/>", "<m k='1'><n>t</n></m>", "<m/><n/>", "plain text", " <m>x</m> "};
  XmlMarkupEngine e;
  e.AssignText("<?xml version=\"1.0\"?>\r\n<cfg>\r\n\t<item id='1'>one</item>\r\n\t<b/>\r\n</cfg>\r\n");
  int unique = 0;
  // Counts for each operation how often it changed the text. The check at the end uses it to show
  // that the edits were not simply refused.
  int changed[22] = {};
  for (int step = 0; step < 5000; ++step) {
    u32 op = rnd(22);
    // The copy serves two ends: it shows whether the step changed the text, and it gives the state
    // before a failing edit in the message.
    std::string before = e.DocText();
    switch (op) {
      case 0: e.NextElement(rnd(2) ? names[rnd(4)] : nullptr); break;
      case 1: e.NextChildElement(rnd(2) ? names[rnd(4)] : nullptr); break;
      case 2: e.Descend(); break;
      case 3: e.Ascend(); break;
      // Either any kind is accepted, or a single kind bit from 1 to 128.
      case 4: e.NextNode(rnd(2) ? 0 : 1 << rnd(8)); break;
      case 5: e.ClearCursor(); e.NextElement(nullptr); break;
      case 6: {
        // The four places an edit can go: behind or before the current position, and the same two
        // among the children.
        static const u32 where[] = {0, kEditBefore, kEditChild, kEditChild | kEditBefore};
        u32 flags = where[rnd(4)] | (rnd(3) == 0 ? kEditNoBreaks : 0) | (rnd(4) == 0 ? kEditCData : 0) |
                    (rnd(4) == 0 ? kEditBlankEmpty : 0) | (rnd(4) == 0 ? kEditQuotes : 0);
        if (rnd(6) == 0) {
          // A name used only once keeps the comparison fair. An unclosed <b> placed inside another
          // b would take the end tag of the outer one in a fresh parse, and the two tables would
          // differ although the edit was right.
          std::string name = "u" + std::to_string(++unique);
          e.PlaceElement(name.c_str(), nullptr, flags | kEditNoEndTag);
        } else {
          e.PlaceElement(names[rnd(4)], values[rnd(7)], flags);
        }
        break;
      }
      case 7:
      // The entry may be 0 when nothing is current or no child is selected. Then the call is
      // refused and the text stays as it is.
      case 8: e.WriteAttribute(rnd(2) ? e.Current() : e.Child(), rnd(2) ? "id" : "k", values[rnd(7)]); break;
      case 9: {
        static const u32 where[] = {0, kEditBefore, kEditChild, kEditChild | kEditBefore};
        e.InsertMarkup(markup[rnd(5)], where[rnd(4)]);
        break;
      }
      case 10: {
        // The two arrays belong together by index, so a kind always comes with a text that suits
        // it.
        static const i32 kinds[] = {kXmlElement, kXmlText, kXmlWhitespace, kXmlCData, kXmlProcessing, kXmlComment};
        static const char* texts[] = {"e", "t & <x>", " \t", "<c>", "pi a='1'", "note"};
        u32 k = rnd(6);
        e.PlaceNode(kinds[k], texts[k], rnd(2) ? kEditBefore : 0);
        break;
      }
      case 11: e.WriteData(rnd(2) ? e.Current() : e.Child(), values[rnd(7)], rnd(3) == 0 ? kEditCData : 0); break;
      case 12: e.ReplaceInnerMarkup(markup[rnd(5)]); break;
      case 13: e.RemoveCurrentElement(); break;
      case 14: e.RemoveChildElement(); break;
      case 15: e.CutNode(); break;
      // Indenting drops the marks and rewrites the whole text, so it runs only about once in 220
      // steps and leaves the other operations room to build up state.
      case 16: if (rnd(10) == 0) e.IndentDocument(); break;
      case 17: e.MarkPosition(names[rnd(4)]); break;
      case 18: e.ReturnToMark(names[rnd(4)]); break;
      case 19: e.ResetChild(); break;
      case 20: e.ResetCurrent(); break;
      default:
        // The document is parsed afresh at each step, so its size decides the running time. Past
        // 6000 bytes a small document takes its place.
        if (e.DocText().size() > 6000) e.AssignText("<cfg>\r\n\t<item/>\r\n</cfg>");
        break;
    }
    if (e.DocText() != before) ++changed[op];
    ASSERT_TRUE(MatchesFreshParse(e)) << "step " << step << " op " << op << "\nbefore:\n" << before;
    // The cursor never stands on a retired entry.
    ASSERT_FALSE(e.Entry(e.Current()).Has(kEntryRetired)) << step;
    ASSERT_FALSE(e.Entry(e.Child()).Has(kEntryRetired)) << step;
    ASSERT_FALSE(e.Entry(e.Parent()).Has(kEntryRetired)) << step;
  }
  // Every kind of edit took effect many times.
  for (int op : {6, 7, 9, 10, 11, 12, 13, 14, 15}) EXPECT_GT(changed[op], 10) << op << " " << ::testing::PrintToString(std::vector<int>(changed, changed + 22));
}

// Edits on broken documents at whatever the cursor points to: the table never leaves the text.
TEST(XmlEdit, EditsOnBrokenDocumentsStayInsideTheText) {
  uint32_t seed = 77;
  auto rnd = [&seed](u32 n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  // Each text but the last two has an unclosed, stray or extra element. Those two bring in the
  // other kinds of node and a ">" inside an attribute value.
  const char* docs[] = {"<a><b></a>", "<a></b></a>", "<a><b>", "<a/><b/>", "<r>a</x><1><!--c-->t</r>",
                        "<r><p>x<q></r>", "x<?p?><!DOCTYPE d [<!ENTITY e 'v'>]><r k=v><s/></r>",
                        "<r><![CDATA[<a>]]><a x='1>2'>y</a></r>"};
  // Half-finished pieces are included, so a splice can bring new faults into the text.
  const char* markup[] = {"<m/>", "<m>", "</r>", "<a></b>", "t&x", ""};
  int changes = 0;
  for (int round = 0; round < 400; ++round) {
    // A new engine for each round keeps the damage of one round out of the next: 400 rounds of 30
    // steps, each round with one of the eight texts.
    XmlMarkupEngine e;
    e.AssignText(docs[rnd(8)]);
    for (int step = 0; step < 30; ++step) {
      std::string before = e.DocText();
      switch (rnd(16)) {
        case 0: e.NextElement(nullptr); break;
        case 1: e.NextChildElement(nullptr); break;
        case 2: e.Descend(); break;
        case 3: e.Ascend(); break;
        case 4: e.NextNode(0); break;
        case 5: e.PlaceElement("n", rnd(2) ? "v" : nullptr, rnd(2) ? kEditChild : kEditBefore); break;
        case 6: e.WriteAttribute(rnd(2) ? e.Current() : e.Child(), "k", "1"); break;
        case 7: e.InsertMarkup(markup[rnd(6)], rnd(2) ? kEditChild : 0); break;
        // The kind is any single bit and the text "x" does not suit them all, so some of these
        // calls are expected to be refused.
        case 8: e.PlaceNode(1 << rnd(8), "x", rnd(2) ? kEditBefore : 0); break;
        case 9: e.WriteData(rnd(2) ? e.Current() : e.Child(), "d", 0); break;
        case 10: e.ReplaceInnerMarkup(markup[rnd(6)]); break;
        case 11: e.RemoveCurrentElement(); break;
        case 12: e.RemoveChildElement(); break;
        case 13: e.CutNode(); break;
        case 14: e.IndentDocument(); break;
        default: e.ClearCursor(); break;
      }
      changes += e.DocText() != before;
      // Only the links are checked here, not equality with a fresh parse: with </r> spliced into
      // r, a fresh parse would end r at that point.
      ASSERT_EQ("", CheckLinks(e)) << e.DocText();
      // The current node must end within the text, also after an edit has made the text shorter.
      ASSERT_LE(e.NodeOffset() + e.NodeLength(), static_cast<i32>(e.DocText().size())) << e.DocText();
      // Every read at the cursor stays inside the text.
      e.ReadData(e.Current());
      e.ReadOuterMarkup(e.Child());
      e.ReadNodeName();
      e.ReadAttributeName(0);
    }
  }
  // Out of 12000 steps more than 2000 must have changed the text, or the checks above would have
  // passed on documents that hardly moved.
  EXPECT_GT(changes, 2000);
}
