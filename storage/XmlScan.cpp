/*
 * Splits markup into nodes and tags into names and attributes, working on zero-terminated text
 * through a cursor of offsets. ScanNode picks a reader by the first characters and moves the
 * cursor past the node, so repeated calls walk the text until kScanEnd. Faulty markup comes back
 * as a node with a message and does not stop the walk. LocateAttribute searches a single tag with
 * its own tokens and leaves the cursor on the value found or where a new attribute can go.
 */
#include "storage/XmlScan.h"

#include <stdio.h>
#include <string.h>

namespace Vorel {
namespace {

bool IsNameEnd(char c) { return c == 0 || IsXmlBlank(c) || c == '/' || c == '>'; }

// Takes an unsigned byte so that those above 0x7F, as in UTF-8 names, pass the last test.
bool StartsTagName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x61;
}

bool IsTokenBreak(char c) {
  return IsXmlBlank(c) || c == '<' || c == '>' || c == '=' || c == '\\' || c == '/' || c == '?' ||
         c == '!';
}

// Reads one node. Each reader returns the offset behind the node, and Finish records the kind and
// the length from start.
struct Scan {
  const char* t;
  NodeInfo& node;
  i32 start;

  i32 Finish(i32 kind, i32 end) {
    node.kind = kind;
    node.length = end - start;
    return end;
  }
  i32 Unterminated(const char* what, i32 end) {
    char msg[96];
    snprintf(msg, sizeof msg, "%s at offset %d unterminated", what, start);
    node.text = msg;
    return Finish(kScanError, end);
  }
  // A node in error runs to the next "<" or through the next ">".
  i32 Incorrect(const char* what) {
    char msg[96];
    snprintf(msg, sizeof msg, "Incorrect %s at offset %d", what, start);
    node.text = msg;
    // Starting one past the "<" means at least one character is consumed, so a scan cannot stall
    // here.
    i32 i = start + 1;
    while (t[i] && t[i] != '<' && t[i] != '>') ++i;
    if (t[i] == '>') ++i;
    return Finish(kScanError, i);
  }
  i32 TooLong(const char* what, i32 end) {
    char msg[96];
    snprintf(msg, sizeof msg, "%s at offset %d too long", what, start);
    node.text = msg;
    return Finish(kScanError, end);
  }

  // A run is whitespace until a character other than a blank turns up. A ">" after such a
  // character ends the node, so "a>b" gives "a>" and then "b".
  i32 Chars() {
    i32 i = start;
    i32 kind = kXmlWhitespace;
    for (; t[i] && t[i] != '<'; ++i) {
      if (IsXmlBlank(t[i])) continue;
      if (t[i] == '>' && kind == kXmlText) return Finish(kind, i + 1);
      kind = kXmlText;
    }
    return Finish(kind, i);
  }

  // A ">" inside quotes does not close the tag. The name goes into node.text, without the "<".
  i32 StartTag() {
    i32 i = start + 1;
    while (!IsNameEnd(t[i])) ++i;
    node.text.assign(t + start + 1, i - start - 1);
    i32 nameEnd = i;
    char quote = 0;
    for (; t[i]; ++i) {
      char ch = t[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        break;
      }
    }
    if (!t[i]) return Unterminated("Element tag", i);
    if (i + 1 - start >= kMaxStartTag) return TooLong("Element tag", i + 1);
    if (t[i - 1] == '/') {
      i32 before = i - 2;
      // The slash counts only after the name, a blank or a quote. In "<a b=c/>" it belongs to the
      // unquoted value, so the tag is not empty.
      if (i - 1 == nameEnd || IsXmlBlank(t[before]) || t[before] == '"' || t[before] == '\'')
        node.flags |= kNodeEmptyTag;
    }
    return Finish(kXmlElement, i + 1);
  }

  // Leaves the name in the cursor's left and right, for CursorText to read, and not in node.text.
  i32 EndTag(ScanCursor& c) {
    i32 i = start + 2;
    c.left = i;
    while (!IsNameEnd(t[i])) ++i;
    c.right = i - 1;
    while (t[i] && t[i] != '>') ++i;
    if (!t[i]) return Unterminated("Element end tag", i);
    if (i + 1 - start >= kMaxEndTag) return TooLong("Element end tag", i + 1);
    return Finish(kScanEndTag, i + 1);
  }

  i32 Processing() {
    i32 i = start + 2;
    i32 n = i;
    while (t[n] && !IsXmlBlank(t[n]) && t[n] != '?' && t[n] != '>') ++n;
    node.text.assign(t + i, n - i);
    // Starts right behind "<?", so the same question mark can open and close: "<?>" is a whole
    // node.
    for (; t[i]; ++i)
      if (t[i] == '>' && t[i - 1] == '?') return Finish(kXmlProcessing, i + 1);
    return Unterminated("Processing instruction", i);
  }

  i32 Comment() {
    // The dashes of "<!--" may close it: "<!-->" is a whole comment.
    for (i32 i = start + 4; t[i]; ++i)
      if (t[i] == '>' && t[i - 1] == '-' && t[i - 2] == '-') return Finish(kXmlComment, i + 1);
    return Unterminated("Comment", static_cast<i32>(start + 4 + strlen(t + start + 4)));
  }

  i32 CData() {
    const char* end = strstr(t + start + 3, "]]>");
    if (end == nullptr) return Unterminated("CDATA Section", static_cast<i32>(start + strlen(t + start)));
    return Finish(kXmlCData, static_cast<i32>(end - t) + 3);
  }

  // Runs to the first ">" outside quotes; returns the offset after it, or that of the end.
  i32 ToClose(i32 i, bool* closed) {
    // A quote of the other kind inside a quoted run is plain text, so the opening one is
    // remembered.
    char quote = 0;
    for (; t[i]; ++i) {
      char ch = t[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '>') {
        *closed = true;
        return i + 1;
      }
    }
    *closed = false;
    return i;
  }

  static bool IsDeclLetter(char c) { return c == 'E' || c == 'A' || c == 'N'; }

  // A declaration outside a doctype is reported as a doctype node too.
  i32 Declaration() {
    bool closed = false;
    i32 end = ToClose(start + 2, &closed);
    if (!closed) return Unterminated("Doctype", end);
    return Finish(kXmlDocType, end);
  }

  // Steps over each inner declaration whole, so its ">" does not end the doctype. In "<!DOCTYPE a
  // [<!ELEMENT a ANY>]>" the node runs to the last ">".
  i32 DocType() {
    i32 i = start + 3;
    char quote = 0;
    for (; t[i]; ++i) {
      char ch = t[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '<' && t[i + 1] == '!' && IsDeclLetter(t[i + 2])) {
        bool closed = false;
        // One less than the offset after the ">", because the loop adds it back.
        i = ToClose(i + 2, &closed) - 1;
        if (!closed) break;
      } else if (ch == '>') {
        return Finish(kXmlDocType, i + 1);
      }
    }
    return Unterminated("Doctype", static_cast<i32>(i + strlen(t + i)));
  }

  // Tests for the end of the text before looking one character further, so no read passes the
  // terminator.
  i32 Bang() {
    char c2 = t[start + 2];
    if (c2 == 0) return Unterminated("tag", start + 2);
    if (c2 == '-') {
      if (t[start + 3] == 0) return Unterminated("tag", start + 3);
      return t[start + 3] == '-' ? Comment() : Incorrect("comment tag");
    }
    if (c2 == '[') {
      if (t[start + 3] == 0) return Unterminated("tag", start + 3);
      return t[start + 3] == 'C' ? CData() : Incorrect("tag");
    }
    if (c2 == 'D') return DocType();
    if (IsDeclLetter(c2)) return Declaration();
    return Incorrect("! tag");
  }

  i32 Markup(ScanCursor& c) {
    unsigned char c1 = static_cast<unsigned char>(t[start + 1]);
    if (c1 == 0) return Unterminated("tag", start + 1);
    if (StartsTagName(c1)) return StartTag();
    if (c1 == '/') return EndTag(c);
    if (c1 == '?') return Processing();
    if (c1 == '!') return Bang();
    return Incorrect("tag name character");
  }
};

}  // namespace

i32 ScanNode(ScanCursor& c, NodeInfo& node) {
  node.start = c.next;
  node.flags = 0;
  node.text.clear();
  if (c.text[c.next] == 0) {
    node.kind = kScanEnd;
    node.length = 0;
    return kScanEnd;
  }
  Scan s{c.text, node, c.next};
  c.next = c.text[c.next] == '<' ? s.Markup(c) : s.Chars();
  return node.kind;
}

// Reads one token, a break character counting as a token by itself. At the end of the text it
// returns 0 with an empty span, right being one less than left.
i32 ScanName(ScanCursor& c) {
  const char* t = c.text;
  i32 i = c.next;
  while (IsXmlBlank(t[i])) ++i;
  c.next = i;
  c.left = i;
  if (t[i] == 0) {
    c.right = i - 1;
    return 0;
  }
  if (IsTokenBreak(t[i])) {
    ++i;
  } else {
    while (t[i] && !IsTokenBreak(t[i])) ++i;
  }
  c.right = i - 1;
  c.next = i;
  return 1;
}

std::string CursorText(const ScanCursor& c) {
  if (c.right < c.left) return std::string();
  return std::string(c.text + c.left, c.right - c.left + 1);
}

// Compares only as many characters as the token has, then requires name to end or go on with a
// separator. The token "item" therefore matches "item[2]" but not "items".
bool NameMatches(const ScanCursor& c, const char* name) {
  if (name == nullptr) return false;
  size_t n = c.right >= c.left ? c.right - c.left + 1 : 0;
  const char* token = c.text + c.left;
  bool same = (c.flags & kDocNoCase) ? _strnicmp(token, name, n) == 0 : strncmp(token, name, n) == 0;
  if (!same) return false;
  char after = name[n];
  return after == 0 || after == ' ' || after == '=' || after == '/' || after == '[' || after == ']';
}

}  // namespace Vorel

namespace Vorel {
namespace {

struct Token {
  i32 left = 0;
  i32 right = -1;
  i32 next = 0;
  bool quoted = false;
};

bool IsAttrBreak(char c) {
  return c == '=' || IsXmlBlank(c) || c == '>' || c == '/' || c == '?';
}

// The span leaves out the quotes, while next lies behind the closing one. A quote that is never
// closed runs to the end of the text.
bool ReadAttrToken(const char* t, i32 from, bool afterEquals, Token* tok) {
  i32 i = from;
  while (IsXmlBlank(t[i])) ++i;
  if (t[i] == 0) return false;
  i32 j = i;
  tok->quoted = false;
  if (t[i] == '"' || t[i] == '\'') {
    char q = t[i];
    for (j = i + 1; t[j] && t[j] != q; ++j) {
    }
    tok->quoted = true;
    tok->left = i + 1;
    tok->right = j - 1;
    tok->next = t[j] ? j + 1 : j;
    return true;
  }
  // An unquoted value ends only at a blank or ">", so "/" and "?" may be part of it, as in
  // "href=/x".
  if (afterEquals) {
    while (t[j] && !IsXmlBlank(t[j]) && t[j] != '>') ++j;
  } else {
    while (t[j] && !IsAttrBreak(t[j])) ++j;
    if (j == i) j = i + 1;
  }
  tok->left = i;
  tok->right = j - 1;
  tok->next = j;
  return true;
}

bool IsSingle(const char* t, const Token& tok, char c) {
  return !tok.quoted && tok.left == tok.right && t[tok.left] == c;
}

}  // namespace

// Finds an attribute by name, or by its index from 0 when name is null. The first token is taken
// as the tag name and not counted, so c.next must not lie beyond it.
i32 LocateAttribute(ScanCursor& c, const char* name, i32 index, AttributeHit* hit) {
  const char* t = c.text;
  AttributeHit found;
  bool seenTag = false, afterEquals = false, pending = false, lastName = false;
  i32 count = -1;
  i32 lastEnd = c.next;
  i32 pos = c.next;
  Token tok;
  for (;;) {
    i32 blanks = pos;
    if (!ReadAttrToken(t, pos, afterEquals, &tok)) break;
    pos = tok.next;
    if (afterEquals) {
      afterEquals = false;
      lastEnd = tok.next;
      if (pending) {
        found.hasValue = true;
        found.quoted = tok.quoted;
        found.valueLeft = tok.left;
        found.valueRight = tok.right;
        found.valueNext = tok.next;
        break;
      }
      continue;
    }
    if (IsSingle(t, tok, '>') || IsSingle(t, tok, '/') || IsSingle(t, tok, '?')) break;
    if (!seenTag) {
      seenTag = true;
      lastEnd = tok.next;
      continue;
    }
    if (IsSingle(t, tok, '=')) {
      // An equals sign introduces a value only directly after an unquoted name.
      afterEquals = lastName;
      lastName = false;
      continue;
    }
    lastEnd = tok.next;
    lastName = !tok.quoted;
    if (tok.quoted) continue;
    if (pending) break;  // the hit has no value
    ++count;
    ScanCursor nameCursor = c;
    nameCursor.left = tok.left;
    nameCursor.right = tok.right;
    if (name ? NameMatches(nameCursor, name) : count == index) {
      pending = true;
      found.nameLeft = tok.left;
      found.nameRight = tok.right;
      c.blanksOffset = blanks;
      c.blanksLength = tok.left - blanks;
    }
  }
  if (!pending) {
    // Lies behind the last token before the close: 7 in 'a b="1"/>'. WriteAttribute inserts a new
    // attribute there.
    c.next = lastEnd;
    return 0;
  }
  // The flag may be left from an earlier search, so it is cleared before this result sets it.
  c.flags &= ~kScanInQuotes;
  if (found.hasValue) {
    c.left = found.valueLeft;
    c.right = found.valueRight;
    c.next = found.valueNext;
    if (found.quoted) c.flags |= kScanInQuotes;
  } else {
    c.left = found.nameLeft;
    c.right = found.nameRight;
    c.next = found.nameRight + 1;
  }
  if (hit) *hit = found;
  return 1;
}

}  // namespace Vorel
