// Each outside library links and works from the cross-built program.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "Alloc.h"
#include "Lzma86.h"
#include "tinyxml.h"
#include "unzip.h"
#include "zlib.h"

// Ten thousand equal letters pack into a few dozen long matches, as one deflate match covers at
// most 258 bytes, so the 200 byte limit leaves ample room.
TEST(Dependencies, ZlibCompressRoundTrip) {
  std::string text(10000, 'a');
  // compressBound gives the worst-case size for the buffer; compress then overwrites packedSize
  // with the length it really wrote, and uncompress must get that one.
  uLongf packedSize = compressBound(text.size());
  std::vector<Bytef> packed(packedSize);
  ASSERT_EQ(Z_OK, compress(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  EXPECT_LT(packedSize, 200u);
  std::string back(text.size(), '\0');
  uLongf backSize = back.size();
  ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&back[0]), &backSize, packed.data(), packedSize));
  EXPECT_EQ(text, back);
  EXPECT_EQ(0x352441C2u, crc32(0, reinterpret_cast<const Bytef*>("abc"), 3));
}

TEST(Dependencies, TinyXmlParsesAndPrints) {
  TiXmlDocument doc;
  doc.Parse("<?xml version=\"1.0\"?><a x=\"1\"><b>text</b></a>");
  ASSERT_FALSE(doc.Error());
  TiXmlElement* a = doc.RootElement();
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("1", a->Attribute("x"));
  EXPECT_STREQ("text", a->FirstChildElement("b")->GetText());
}

// Our patch: a digit may start an element name; a tag that starts with one and is no whole
// element stays the unknown node it was, so what parsed before still parses.
TEST(Dependencies, TinyXmlNamesThatStartWithADigit) {
  // printed is the whole document written back on one line, or null where parsing must fail.
  struct Case {
    const char* text;
    bool error;
    const char* printed;
  } cases[] = {
      {"<a><4>1</4><10/></a>", false, "<a><4>1</4><10 /></a>"},
      {"<IsStartClient><4>1</4></IsStartClient>", false, "<IsStartClient><4>1</4></IsStartClient>"},
      {"<r><4><5></4></r>", false, "<r><4><5></4></r>"},
      {"<a><4></a>", false, "<a><4></a>"},
      {"<a><4 x></a><b/>", false, "<a><4 x></a><b />"},
      {"<r>< 4></r>", false, "<r>< 4></r>"},
      {"<r><4 x='1'>a<b/></4><5></r>", false, "<r><4 x=\"1\">a<b /></4><5></r>"},
      {"<r><4><b></4></r>", true, nullptr},
      {"<r><x>1</y></r>", true, nullptr},
  };
  for (const Case& k : cases) {
    TiXmlDocument doc;
    doc.Parse(k.text);
    EXPECT_EQ(k.error, doc.Error()) << k.text << ": " << doc.ErrorDesc();
    // A failed parse has no agreed printed form, so only its error flag is checked.
    if (k.printed == nullptr) continue;
    TiXmlPrinter printer;
    // Without indent and line breaks the printer's output can be compared with the table as it
    // stands.
    printer.SetIndent("");
    printer.SetLineBreak("");
    doc.Accept(&printer);
    EXPECT_STREQ(k.printed, printer.CStr()) << k.text;
  }
}

TEST(Dependencies, MinizipRejectsNonArchive) {
  EXPECT_EQ(nullptr, unzOpen("no-such-archive.zip"));
}

TEST(Dependencies, Lzma86RoundTripWithBranchFilter) {
  std::vector<unsigned char> data(64 * 1024);
  // The low byte repeats every 8192 positions, so the 64 KB hold eight equal stretches and do
  // compress; for example i = 33 gives 231 ^ 1 = 230.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 7) ^ (i >> 5));
  // 65536 + 32768 + 1024 = 99328 bytes, room even for data that grows when packed. The encoder
  // takes this as the capacity and puts the written length in its place.
  size_t packedSize = data.size() + data.size() / 2 + 1024;
  std::vector<unsigned char> packed(packedSize);
  // The dictionary of 1 << 16 bytes spans the whole input, and SZ_FILTER_YES forces the x86 branch
  // filter instead of leaving the choice to the encoder.
  ASSERT_EQ(SZ_OK, Lzma86_Encode(packed.data(), &packedSize, data.data(), data.size(), 5, 1 << 16, SZ_FILTER_YES));
  UInt64 unpackedSize = 0;
  ASSERT_EQ(SZ_OK, Lzma86_GetUnpackSize(packed.data(), packedSize, &unpackedSize));
  ASSERT_EQ(data.size(), unpackedSize);
  std::vector<unsigned char> back(data.size());
  size_t backSize = back.size();
  // Both sizes go in and out: room and available input before the call, bytes written and bytes
  // consumed after it.
  ASSERT_EQ(SZ_OK, Lzma86_Decode(back.data(), &backSize, packed.data(), &packedSize));
  EXPECT_EQ(data, back);
}
