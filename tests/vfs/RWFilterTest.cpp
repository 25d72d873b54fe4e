// The read/write filters of the package file system: letter coder, zlib and LZMA.
#include <gtest/gtest.h>

#include <LzmaEnc.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "VfsBuffers.h"
#include "support/Slots.h"
#include "vfs/LZMARWFilter.h"
#include "vfs/PackageFormat.h"
#include "vorel/IRWFilter.h"

using namespace Vorel;

namespace {

// Runs the letter coder, zlib and LZMA filters over in-memory buffers and compares the bytes they
// give, or checks that they refuse. Save sizes its destination with GetSaveSize before PreSave;
// Load runs PostLoad into a destination whose capacity the test chooses, so exact, short and roomy
// cases go through the same path. The filters belong to the fixture, which gtest builds anew for
// each test, so a key set in one test is unknown to the next. Input comes from generators with
// fixed seeds, so a failure repeats.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Text-like bytes, and bytes with many x86 call instructions (where the branch filter may win).
std::string Sample(size_t n, unsigned seed = 1) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(seed++ * 2654435761u % 100000) + " of the sample\r\n";
  // The loop overshoots by up to one line; the cut makes the length exactly n, and n = 0 gives an
  // empty string.
  s.resize(n);
  return s;
}
std::string CallHeavy(size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) {
    s += '\xE8';
    // The displacement shrinks as the position grows, so position plus displacement stays one of
    // seven addresses, 0x1000 to 0x1060. The first call has size 1 and stores 0xFFF, the second
    // has size 10 and stores 0x1006, which adds up to 0x1010. A branch filter turns such operands
    // into repeating values that compress better.
    unsigned target = 0x1000 - static_cast<unsigned>(s.size()) + (i % 7) * 16;
    s.append(reinterpret_cast<const char*>(&target), 4);
    s += "\x8B\x45\x08\x50";
  }
  s.resize(n);
  return s;
}

// Header fields lie at offsets such as 6, where a direct u64 read could be misaligned; memcpy has
// no such need. The caller must make sure that 8 bytes follow at.
u64 U64At(const std::string& s, size_t at) {
  u64 v = 0;
  memcpy(&v, s.data() + at, sizeof v);
  return v;
}
u32 U32At(const std::string& s, size_t at) {
  u32 v = 0;
  memcpy(&v, s.data() + at, sizeof v);
  return v;
}

class RWFilterTest : public VfsBufferTest {
 protected:
  // PreSave into a destination of the size GetSaveSize asks; empty with ok = false on refusal.
  std::string Save(IRWFilter* f, const std::string& in, bool* ok = nullptr) {
    Held src(Bytes(in));
    Held dst(Bytes("", static_cast<int>(f->GetSaveSize(src))));
    bool done = f->PreSave(src, dst) == 1;
    if (ok) *ok = done;
    return done ? Text(dst) : std::string();
  }
  // An empty result can mean empty data or a refusal, so callers have to look at ok, which must
  // not be null here.
  std::string Load(IRWFilter* f, const std::string& in, int capacity, bool* ok) {
    Held src(Bytes(in));
    Held dst(Bytes("", capacity));
    *ok = f->PostLoad(src, dst) == 1;
    return *ok ? Text(dst) : std::string();
  }
  Filter coder{CreateCoderRWFilter()}, zlib{CreateZlibRWFilter()}, lzma{CreateLZMARWFilter()};
};
}  // namespace

TEST_F(RWFilterTest, InterfaceSlotsAreInOrderAndAnswer) {
  // A host calls these methods by number, so moving or inserting a virtual method in IRWFilter
  // would make it call the wrong one.
  ExpectSlotOf({{"Release", SlotOf(&IRWFilter::Release), 0},
                {"GetSaveSize", SlotOf(&IRWFilter::GetSaveSize), 1},
                {"PreSave", SlotOf(&IRWFilter::PreSave), 2},
                {"PostLoad", SlotOf(&IRWFilter::PostLoad), 3},
                {"SetKey", SlotOf(&IRWFilter::SetKey), 4}});
  // Called by slot number as a host compiled elsewhere would.
  IRWFilter* f = CreateCoderRWFilter();
  ASSERT_NE(nullptr, f);
  Held src(Bytes("\x01\xFE"));
  Held dst(Bytes("", 64));
  EXPECT_EQ(4u * 2 + 10, (CallSlot<u32, IBuffer*>(f, 1, src)));
  // The key comes before slot 2, because the coder refuses PreSave until one is chosen.
  EXPECT_EQ(1, (CallSlot<i32, u8>(f, 4, 1)));
  EXPECT_EQ(1, (CallSlot<i32, IBuffer*, IBuffer*>(f, 2, src, dst)));
  Held back(Bytes("", 8));
  EXPECT_EQ(1, (CallSlot<i32, IBuffer*, IBuffer*>(f, 3, dst, back)));
  EXPECT_EQ("\x01\xFE", Text(back));
  // f is held outside the fixture's Filter members, so nothing else releases it, and it must not
  // be used after this.
  CallSlot<void>(f, 0);
}

TEST_F(RWFilterTest, CoderRoundTripsEveryByteForEveryKey) {
  std::vector<std::string> encodings;
  for (u8 key = 0; key < kCoderKeyCount; ++key) {
    SCOPED_TRACE(key);
    ASSERT_EQ(1, coder->SetKey(key));
    std::string letters = Save(coder.get(), AllBytes());
    // Each byte becomes two letters, one for each half.
    ASSERT_EQ(512u, letters.size());
    for (char c : letters) EXPECT_NE(nullptr, strchr(kCoderAlphabets[key], c));
    // AllBytes puts the value 0x4A at index 0x4A, so its letters are at 148 and 149: alphabet
    // entry 4, then entry 10.
    EXPECT_EQ(kCoderAlphabets[key][0x4], letters[2 * 0x4A]);  // high half first
    EXPECT_EQ(kCoderAlphabets[key][0xA], letters[2 * 0x4A + 1]);
    bool ok = false;
    // Save returns the 512 letters alone; the zero that ends the text is added back here.
    EXPECT_EQ(AllBytes(), Load(coder.get(), letters + '\0', 256, &ok));
    EXPECT_TRUE(ok);
    encodings.push_back(letters);
    // Nothing in, nothing out.
    EXPECT_EQ("", Save(coder.get(), "", &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ("", Load(coder.get(), std::string(1, '\0'), 0, &ok));
    EXPECT_TRUE(ok);
  }
  for (size_t i = 1; i < encodings.size(); ++i) EXPECT_NE(encodings[0], encodings[i]) << i;
}

TEST_F(RWFilterTest, CoderRefusals) {
  Held src(Bytes("abcd"));
  Held exact(Bytes("", 8));  // 2 x length: one too few
  Held roomy(Bytes("", 9));
  // A buffer may hold more than was asked for, so the refusal below proves the limit only if this
  // one holds exactly 8.
  ASSERT_EQ(8, exact->GetCapacity());
  // No key yet: both directions refuse.
  EXPECT_EQ(0, coder->PreSave(src, roomy));
  Held letters(Bytes("KXKX", 5));
  EXPECT_EQ(0, coder->PostLoad(letters, roomy));
  ASSERT_EQ(1, coder->SetKey(2));
  EXPECT_EQ(0, coder->PreSave(src, exact));
  EXPECT_EQ(1, coder->PreSave(src, roomy));
  // Kept to show that the refused SetKey calls below leave the encoding as it was.
  std::string key2 = Text(roomy);
  // Key 5 is refused and key 2 stays chosen.
  EXPECT_EQ(0, coder->SetKey(5));
  EXPECT_EQ(0, coder->SetKey(255));
  EXPECT_EQ(1, coder->PreSave(src, roomy));
  EXPECT_EQ(key2, Text(roomy));
  EXPECT_EQ(0, coder->PreSave(nullptr, roomy));
  EXPECT_EQ(0, coder->PreSave(src, nullptr));
  EXPECT_EQ(0, coder->PostLoad(nullptr, roomy));
  EXPECT_EQ(0u, coder->GetSaveSize(nullptr));
  // These two filters take no key, so they refuse even key 0, which the coder accepts.
  EXPECT_EQ(0, zlib->SetKey(0));
  EXPECT_EQ(0, lzma->SetKey(0));
}

TEST_F(RWFilterTest, CoderDecodesOddForeignAndUnterminatedText) {
  ASSERT_EQ(1, coder->SetKey(0));
  const char* a = kCoderAlphabets[0];
  std::string pair01 = {a[0], a[1]}, pairFF = {a[15], a[15]};
  struct Row {
    const char* name;
    std::string text;
    // Strings with a zero byte inside need an explicit length, or the literal would end at it. A
    // foreign letter clears the whole byte, not just its half: entry 2 followed by 'a' gives 00,
    // not 20.
    std::string bytes;
  } rows[] = {
      {"odd last letter ignored", pair01 + pairFF + a[3] + '\0', "\x01\xFF"},
      {"foreign letter gives 0", pair01 + a[2] + 'a' + pairFF + '\0', std::string("\x01\x00\xFF", 3)},
      {"lower case is foreign", pair01 + "kx" + '\0', std::string("\x01\x00", 2)},
      {"stops at the zero byte", pair01 + '\0' + pairFF, "\x01"},
      {"no zero byte: ends at the length", pair01 + pairFF, "\x01\xFF"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The storage behind the length is full of letters: none of them may be read.
    Held src(Bytes(row.text, static_cast<int>(row.text.size()) + 64));
    // In the row without a zero byte, reading on past the length would show up as extra 55 bytes
    // in the result.
    memset(src->GetData() + row.text.size(), a[5], 64);
    Held dst(Bytes("", 1));  // grown to what the text needs
    ASSERT_EQ(1, coder->PostLoad(src, dst));
    EXPECT_EQ(row.bytes, Text(dst));
  }
}

TEST_F(RWFilterTest, SaveSizes) {
  // The sizes sit on the edges of the formulas: 512 and 513 around the LZMA minimum, and 4096,
  // 16384 and 33554432 (2^25), where the shifts by 12, 14 and 25 first give 1.
  for (u32 n : {0u, 1u, 100u, 512u, 513u, 4096u, 16384u, 65536u, 1u << 20, 33554432u}) {
    SCOPED_TRACE(n);
    Held src(Bytes(std::string(n, '\0')));
    EXPECT_EQ(4 * n + 10, coder->GetSaveSize(src));
    // zlib's own bound, which has grown since the old n + n/4096 + n/16384 + 11.
    EXPECT_EQ(n + (n >> 12) + (n >> 14) + (n >> 25) + 13, zlib->GetSaveSize(src));
    // Both branches meet at 512, where 2 * 512 = 1024; 513 gives 1026.
    EXPECT_EQ(n <= 512 ? 1024u : 2 * n, lzma->GetSaveSize(src));
  }
  EXPECT_EQ(0u, zlib->GetSaveSize(nullptr));
  EXPECT_EQ(0u, lzma->GetSaveSize(nullptr));
}

TEST_F(RWFilterTest, ZlibRoundTripsAndRefusesASmallDestination) {
  for (size_t n : {size_t(0), size_t(1), size_t(5000), size_t(300000)}) {
    SCOPED_TRACE(n);
    std::string data = Sample(n);
    bool ok = false;
    std::string stored = Save(zlib.get(), data, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GE(stored.size(), 2u);
    // 78 is the first byte zlib writes for deflate with a 32 KiB window, so the filter puts no
    // header of its own in front.
    EXPECT_EQ(0x78, static_cast<u8>(stored[0]));  // a bare zlib stream
    EXPECT_EQ(data, Load(zlib.get(), stored, static_cast<int>(n), &ok));
    EXPECT_TRUE(ok);
    if (n > 1) {  // a buffer asked for 0 bytes may hold one
      // The stream is sound and one byte of room is missing: the filter has to refuse rather than
      // return the first n - 1 bytes.
      Load(zlib.get(), stored, static_cast<int>(n - 1), &ok);
      EXPECT_FALSE(ok);
    }
  }
  // Into a destination smaller than compressBound, incompressible data does not fit.
  std::string noise;
  // The product wraps at 32 bits by design, and the shift takes bits 16 to 23, since the low bits
  // of such a generator repeat after short periods.
  for (unsigned i = 0, x = 12345; i < 4000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  Held src(Bytes(noise));
  Held small(Bytes("", 3000));
  EXPECT_EQ(0, zlib->PreSave(src, small));
}

// The filter keeps its deflate state between calls: every result, also after a refused one, is
// the stream compress() makes of the same bytes.
TEST_F(RWFilterTest, ZlibGivesWhatCompressGivesCallAfterCall) {
  std::string noise;
  for (unsigned i = 0, x = 99; i < 4000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 16);
  // Long, empty, noisy and short inputs alternate, so anything left over from one call would
  // change the next stream.
  const std::string inputs[] = {Sample(70000), "", noise, Sample(3), noise, Sample(70000)};
  for (size_t i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
    SCOPED_TRACE(i);
    const std::string& data = inputs[i];
    // Index 4 is the second noise entry, so this depends on the order of inputs. The refused call
    // stops deflate halfway, and the Save below must still start afresh.
    if (i == 4) {  // too small a destination first
      Held src(Bytes(data));
      Held small(Bytes("", 100));
      EXPECT_EQ(0, zlib->PreSave(src, small));
    }
    std::string expected(compressBound(static_cast<uLong>(data.size())), '\0');
    uLongf length = static_cast<uLongf>(expected.size());
    // compress() uses zlib's default level, so equal bytes also tie the filter to that level.
    ASSERT_EQ(Z_OK, compress(reinterpret_cast<Bytef*>(&expected[0]), &length,
                             reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size())));
    expected.resize(length);
    bool ok = false;
    EXPECT_EQ(expected, Save(zlib.get(), data, &ok));
    EXPECT_TRUE(ok);
  }
}

TEST_F(RWFilterTest, ZlibRefusesDamagedStreams) {
  std::string data = Sample(20000);
  std::string stored = Save(zlib.get(), data);
  std::string flipped = stored;
  flipped[stored.size() / 2] ^= 0x55;
  std::string badCheck = stored;
  // The last byte belongs to the Adler-32 value behind the data, so all the data unpacks and the
  // final comparison alone fails.
  badCheck.back() ^= 1;
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {{"cut", stored.substr(0, stored.size() - 10)},
              {"corrupted", flipped},
              {"wrong check value", badCheck},
              {"empty", ""},
              {"not zlib", "plain text, no stream"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool ok = true;
    // The 100 spare bytes rule out a lack of room as the reason for the refusal.
    Load(zlib.get(), row.bytes, static_cast<int>(data.size()) + 100, &ok);
    EXPECT_FALSE(ok);
  }
}

TEST_F(RWFilterTest, LzmaWritesTheSizeAndADictionaryFittedToTheData) {
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {{"empty", ""},      {"one byte", "x"},   {"1 KiB text", Sample(1024)},
              {"5000 bytes", Sample(5000)}, {"x86 code", CallHeavy(40000)}, {"300 KB", Sample(300000, 7)}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool ok = false;
    std::string stored = Save(lzma.get(), row.data, &ok);
    ASSERT_TRUE(ok);
    // The header takes 14 bytes: the filter byte at 0, the LZMA properties at 1, the dictionary
    // size at 2 to 5 and the data size at 6 to 13. The stream follows, even for empty data.
    ASSERT_GE(stored.size(), 14u);
    EXPECT_LE(static_cast<u8>(stored[0]), 1);
    EXPECT_EQ(row.data.size(), U64At(stored, 6));
    u32 dictionary = U32At(stored, 2);
    EXPECT_EQ(CLZMARWFilter::DictionarySizeFor(static_cast<u32>(row.data.size())), dictionary);
    // Holds because every row is far below the 16 MiB limit; larger data gets a dictionary smaller
    // than itself.
    EXPECT_GE(dictionary, row.data.size());
    EXPECT_EQ(row.data, Load(lzma.get(), stored, static_cast<int>(row.data.size()), &ok));
    EXPECT_TRUE(ok);
  }
  // The sizes go 4096, 6144, 8192: one byte past a step takes the next one. 4096 is the least, and
  // 100 MiB is held to 16 MiB.
  EXPECT_EQ(4096u, CLZMARWFilter::DictionarySizeFor(0));
  EXPECT_EQ(6144u, CLZMARWFilter::DictionarySizeFor(4097));
  EXPECT_EQ(8192u, CLZMARWFilter::DictionarySizeFor(6145));
  EXPECT_EQ(16u << 20, CLZMARWFilter::DictionarySizeFor(100u << 20));
}

TEST_F(RWFilterTest, LzmaRefusesDamagedOrLyingStreams) {
  std::string data = Sample(20000);
  std::string stored = Save(lzma.get(), data);
  ASSERT_EQ(0, stored[0]);
  // Copies stored and replaces the 8 bytes of the stated size at offset 6, leaving the stream
  // untouched.
  auto withSize = [&](u64 size) {
    std::string s = stored;
    memcpy(&s[6], &size, sizeof size);
    return s;
  };
  std::string filterByte = stored;
  filterByte[0] = 2;
  std::string props = stored;
  // The byte is (pb * 5 + lp) * 9 + lc with pb and lp up to 4 and lc up to 8, so 224 is the
  // highest valid value and 225 the first beyond it.
  props[1] = static_cast<char>(9 * 5 * 5);  // lc/lp/pb out of range
  // An end mark after half the data: the stream itself is sound but shorter than it says.
  std::string half = data.substr(0, data.size() / 2);
  // The zero fill also leaves filter byte 0 in place, so the row tests the end mark and nothing
  // else.
  std::string early(14 + half.size() + 1024, '\0');
  {
    CLzmaEncProps p;
    LzmaEncProps_Init(&p);
    p.dictSize = 1 << 16;
    SizeT outSize = early.size() - 14, propsSize = 5;
    ISzAlloc alloc = {[](void*, size_t n) { return malloc(n); }, [](void*, void* a) { free(a); }};
    // The argument 1 after propsSize asks for the end mark. The five property bytes go to offset
    // 1, which fills the dictionary field as well.
    ASSERT_EQ(SZ_OK, LzmaEncode(reinterpret_cast<Byte*>(&early[14]), &outSize, reinterpret_cast<const Byte*>(half.data()),
                                half.size(), &p, reinterpret_cast<Byte*>(&early[1]), &propsSize, 1, nullptr, &alloc,
                                &alloc));
    early.resize(14 + outSize);
    // The header claims 20000 bytes while the stream ends after 10000.
    u64 claimed = data.size();
    memcpy(&early[6], &claimed, sizeof claimed);
  }
  int room = static_cast<int>(data.size());
  struct Row {
    const char* name;
    std::string bytes;
    // Given per row, so that the stream claiming 500 bytes too many has room for them and must be
    // refused for its content.
    int capacity;
  } rows[] = {
      {"cut", stored.substr(0, stored.size() - 20), room},
      {"header only", stored.substr(0, 14), room},
      {"shorter than the header", stored.substr(0, 13), room},
      {"filter byte 2", filterByte, room},
      {"bad properties", props, room},
      {"size beyond the destination", withSize(data.size() + 1), room},
      // A 32-bit cast first would see 20000 and succeed.
      {"size beyond 4 GiB", withSize((1ull << 32) + data.size()), room},
      {"more than the stream holds", withSize(data.size() + 500), room + 500},
      {"end mark before the stated size", early, room},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool ok = true;
    Load(lzma.get(), row.bytes, row.capacity, &ok);
    EXPECT_FALSE(ok);
  }
  Held src(Bytes(stored));
  EXPECT_EQ(0, lzma->PostLoad(src, nullptr));
  EXPECT_EQ(0, lzma->PreSave(nullptr, src));
}
