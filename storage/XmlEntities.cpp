/*
 * Converts between literal characters and XML references, and wraps text as CDATA. Encoding looks
 * at one character at a time and can leave existing references alone; decoding copies the
 * stretches between ampersands and replaces only the references it can resolve. Numeric references
 * pass through UTF-16 into the target code page, so they end up in the same encoding as the
 * surrounding bytes. The functions share no state, and a null text counts as empty.
 */
#include "storage/XmlEntities.h"

#include <string.h>
#include <windows.h>

namespace Vorel {
namespace {

// ASCII ranges only, so the locale has no say and bytes above 0x7F are not letters, even where
// char is signed.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a reference at text ("&name;", "&#...;"), or 0 when none starts there.
size_t ReferenceLength(const char* text) {
  // The text must be zero-terminated: the terminator fails every test below, which keeps p inside
  // the string. Only the shape is checked, not whether the name is known, so "&foo;" gives 5 while
  // "&T " gives 0.
  const char* p = text + 1;
  if (!(IsLetter(*p) || *p == '#' || *p == '_' || *p == ':')) return 0;
  ++p;
  while (IsLetter(*p) || IsDigit(*p) || *p == '_' || *p == ':' || *p == '-' || *p == '.') ++p;
  return *p == ';' ? p + 1 - text : 0;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum : u32 {
  kLastAscii = 0x7F,
  kFirstSupplementary = 0x10000,
  kHighSurrogate = 0xD800,
  kLowSurrogate = 0xDC00,
  kSurrogateBits = 10,
  kSurrogateMask = 0x3FF,
  kLongestCharacterBytes = 8,
};

// Returns false with out unchanged when the conversion yields no bytes; the caller then keeps the
// reference as written.
bool AppendInCodePage(std::string& out, u32 v, UINT codePage) {
  if (v <= kLastAscii) {
    out += static_cast<char>(v);
    return true;
  }
  wchar_t units[2];
  int count = 1;
  if (v < kFirstSupplementary) {
    units[0] = static_cast<wchar_t>(v);
  } else {
    // Code points above 0xFFFF need two UTF-16 units. For 0x1F600 the remainder is 0xF600, its
    // upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    v -= kFirstSupplementary;
    units[0] = static_cast<wchar_t>(kHighSurrogate + (v >> kSurrogateBits));
    units[1] = static_cast<wchar_t>(kLowSurrogate + (v & kSurrogateMask));
    count = 2;
  }
  // No best fit: a character the code page lacks must not read as a different letter.
  DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  char bytes[kLongestCharacterBytes];
  // Windows rejects the no-best-fit flag for UTF-8, hence the zero flags in that case.
  int n = WideCharToMultiByte(codePage, flags, units, count, bytes, sizeof(bytes), nullptr, nullptr);
  if (n <= 0) return false;
  out.append(bytes, n);
  return true;
}

// "&#65;" or "&#x41;" at p (end: one past the last character usable); returns its length,
// 0 when it is not a decodable reference.
size_t CharReference(const char* p, const char* end, u32* value) {
  // The caller has already seen "&#", so scanning starts behind it.
  const char* q = p + 2;
  bool hex = q < end && *q == 'x';
  if (hex) ++q;
  u32 v = 0;
  int digits = 0;
  // Seven digits are enough for 1114111, the last code point, and keep v far below overflow. With
  // an eighth digit the loop stops on that digit instead of ";", and the reference is refused.
  for (; q < end && digits < 7; ++q, ++digits) {
    int d = hex ? HexValue(*q) : (IsDigit(*q) ? *q - '0' : -1);
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + d;
  }
  // Beyond the last code point there is no character to give.
  if (q >= end || *q != ';' || v == 0 || v > 0x10FFFF) return 0;
  *value = v;
  // For "&#x41;" the value is 4 * 16 + 1 = 65 and the length 6.
  return q + 1 - p;
}

struct Named {
  const char* name;
  size_t length;
  char c;
};
const Named kNamed[] = {{"&lt;", 4, '<'}, {"&amp;", 5, '&'}, {"&gt;", 4, '>'},
                        {"&apos;", 6, '\''}, {"&quot;", 6, '"'}};

}  // namespace

std::string EncodeEntities(const char* text, u32 flags) {
  std::string out;
  if (text == nullptr) return out;
  size_t n = strlen(text);
  out.reserve(n + n / 10 + 7);
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': {
        // With kEncodeKeepRefs "&amp;" stays as it is; without it the ampersand is encoded again
        // and gives "&amp;amp;".
        size_t ref = (flags & kEncodeKeepRefs) ? ReferenceLength(p) : 0;
        if (ref) {
          out.append(p, ref);
          // One less than the length, because the loop's own ++p takes the last step.
          p += ref - 1;
        } else {
          out += "&amp;";
        }
        break;
      }
      case '\'':
        if (flags & kEncodeQuotes) out += "&apos;"; else out += *p;
        break;
      case '"':
        if (flags & kEncodeQuotes) out += "&quot;"; else out += *p;
        break;
      default: out += *p;
    }
  }
  return out;
}

// Decodes in a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;"
// and not "<". The length bounds every read, so the text may be a slice of a larger document.
std::string DecodeEntities(const char* text, i32 length, u32 codePage) {
  std::string out;
  if (text == nullptr || length <= 0) return out;
  UINT page = codePage == kDocumentCodePage ? GetACP() : codePage;
  out.reserve(length);
  const char* end = text + length;
  const char* p = text;
  while (p < end) {
    const char* amp = static_cast<const char*>(memchr(p, '&', end - p));
    if (amp == nullptr) {
      out.append(p, end - p);
      break;
    }
    out.append(p, amp - p);
    p = amp;
    size_t used = 0;
    if (p + 1 < end && p[1] == '#') {
      u32 v = 0;
      used = CharReference(p, end, &v);
      // A character that cannot be converted leaves its reference in the output as written.
      if (used && !AppendInCodePage(out, v, page)) used = 0;
    } else {
      for (const Named& e : kNamed) {
        if (static_cast<size_t>(end - p) >= e.length && memcmp(p, e.name, e.length) == 0) {
          out += e.c;
          used = e.length;
          break;
        }
      }
    }
    if (used == 0) {
      // Unknown or broken references lose nothing: the ampersand is copied and the rest follows as
      // ordinary text, so "&nbsp;" comes out the same.
      out += '&';
      used = 1;
    }
    p += used;
  }
  return out;
}

// A section cannot contain its own terminator, so each "]]>" is split over two sections: "]]" ends
// the first and ">" starts the next. Readers that join adjacent sections get the original text
// back. Null gives an empty section.
std::string WrapCData(const char* text) {
  std::string out = "<![CDATA[";
  if (text) {
    for (const char* p = text; *p;) {
      const char* hit = strstr(p, "]]>");
      if (hit == nullptr) {
        out += p;
        break;
      }
      out.append(p, hit - p);
      out += "]]]]><![CDATA[>";
      p = hit + 3;
    }
  }
  out += "]]>";
  return out;
}

}  // namespace Vorel
