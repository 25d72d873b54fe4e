// Packages and filtered data checked against vfs_model.py, a model of the format written
// separately: it builds packages that we compare byte for byte and parses the ones we write.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "VfsBuffers.h"
#include "support/LinuxShell.h"
#include "support/TempDir.h"
#include "vfs/FdtRecord.h"
#include "vfs/PackageHeader.h"
#include "vorel/IRWFilter.h"

using namespace Vorel;

namespace {

// Below every index, so it cannot be taken for an entry; Compose turns it into link 0.
enum : int { kTopLevel = -1 };

// One entry of a package to compose, in creation order; parent is an earlier index.
struct Entry {
  std::string name;
  // Must be smaller than the entry's own index: Compose looks for children only behind their
  // parent.
  int parent;
  u32 kind;
  std::string data;
};

// Hex carries zero bytes and bytes above 127 through JSON unharmed, and makes a failed comparison
// of two packages readable.
std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// JSON text of ANSI bytes: those above 127 as \u00XX (the same letters in the western code page).
std::string Json(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    // Quotes, control characters and backslashes pass through unescaped. FullPath depends on this
    // for its separators, and names used in these tests must not contain such characters
    // themselves.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    }
  }
  return out;
}

// Climbs to the top level and joins the names on the way back. The separator is two backslashes,
// already the JSON escape for one, so the result goes into the spec as it is and is no usable path
// by itself.
std::string FullPath(const std::vector<Entry>& entries, int i) {
  return entries[i].parent == kTopLevel ? entries[i].name : FullPath(entries, entries[i].parent) + "\\\\" + entries[i].name;
}

// The model's spec of the same package (JSON).
std::string Spec(const std::string& headerFields, const std::vector<Entry>& entries) {
  std::string json = "{\"header\": {" + headerFields + "}, \"entries\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    json += i ? ", " : "";
    json += "{\"path\": \"" + Json(FullPath(entries, static_cast<int>(i))) + "\"";
    json += entries[i].kind == kEntryKindDirectory ? ", \"dir\": true}" : ", \"data\": \"" + Hex(entries[i].data) + "\"}";
  }
  return json + "]}";
}

// The text is the same on each run: numbered lines with scattered values, which compress but not
// to almost nothing. The last line is cut so that the length is exactly n.
std::string Sample(size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; ++i) s += "record " + std::to_string(i * 40503u % 9973) + ";\n";
  s.resize(n);
  return s;
}

class PackageModelTest : public VfsBufferTest {
 protected:
  void SetUp() override {
    VfsBufferTest::SetUp();
    coder.reset(CreateCoderRWFilter());
    zlib.reset(CreateZlibRWFilter());
    lzma.reset(CreateLZMARWFilter());
    // Tables use the coder only through this array, indexed by the header's filter id; the other
    // slots stay null, so such ids give a plain table.
    tableFilters[kFdtFilterCoder] = coder.get();
  }

  // Runs the model in the test folder; false with its output when it fails.
  bool Model(const std::string& args, std::string* output = nullptr) {
    // The script is found beside this source file, while file names in args are relative to the
    // test folder, where the command runs.
    std::string here = __FILE__;
    std::string script = here.substr(0, here.find_last_of("/\\")) + "/vfs_model.py";
    ShellRun run = RunLinuxShell(dir, "python3 '" + script + "' " + args);
    if (output) *output = run.output;
    // Only a run that did not finish is reported here. A failing exit code just returns false, so
    // that the caller can show the model's own output.
    EXPECT_TRUE(run.finished) << "python3 (package python3) did not finish: " << args;
    return run.finished && run.exitCode == 0;
  }

  IRWFilter* DataFilter(const PackageHeader& h) {
    switch (ChooseDataFilter(h)) {
      case DataFilterKind::kZlib: return zlib.get();
      case DataFilterKind::kLzma: return lzma.get();
      default: return nullptr;
    }
  }

  // The filter itself says how much room the result may need, and Text then yields what was
  // stored. A null filter means the data goes into the package unchanged.
  std::string Filtered(IRWFilter* f, const std::string& data) {
    if (f == nullptr) return data;
    Held src(Bytes(data));
    Held dst(Bytes("", static_cast<int>(f->GetSaveSize(src))));
    EXPECT_EQ(1, f->PreSave(src, dst));
    return Text(dst);
  }

  // A package as our format layer lays it out: each file's data in one appended block, then
  // the table at the end of the block area.
  std::wstring Compose(const std::wstring& name, PackageHeader h, const std::vector<Entry>& entries) {
    // Holds the block area alone, without the header, so an offset in the file is kBlockAreaStart
    // plus the size so far.
    std::string blocks;
    std::vector<FdtRecord> records;
    for (const Entry& e : entries) {
      FdtRecord r{std::string(), NewFieldBlock(e.kind)};
      std::wstring wide;
      for (unsigned char c : e.name) wide += static_cast<wchar_t>(c);  // the tests' names are Latin-1
      EXPECT_EQ(1, EntryNameToAnsi(wide.c_str(), &r.name)) << e.name;
      if (e.kind == kEntryKindFile) {
        std::string stored = Filtered(DataFilter(h), e.data);
        // fileSize counts the bytes before the filter and storedSize those after it; the reader
        // needs the first to size its output buffer and the second describes the chain.
        r.fields.fileSize = static_cast<u32>(e.data.size());
        r.fields.storedSize = static_cast<u32>(stored.size());
        // Nothing stored means no block, and firstBlock stays as NewFieldBlock left it. This is
        // the case of an empty file without a data filter.
        if (!stored.empty()) {
          r.fields.firstBlock = kBlockAreaStart + static_cast<u32>(blocks.size());
          // The count includes the 16-byte block header: 10 stored bytes take one unit of 512, and
          // 3000 take six (3016 / 512, rounded up).
          u32 units = UnitsForData(h.unitSize, r.fields.storedSize);
          // The whole file goes into one block, so its next link is 0 and the chain ends here.
          FileBlockHeader block = {kHeadTag, units, 0, r.fields.storedSize};
          std::string whole(reinterpret_cast<const char*>(&block), sizeof block);
          whole += stored;
          // Zero padding brings the next block, or the table, onto a unit boundary. The model's
          // bytes are compared with these, so the filler counts as well.
          whole.resize(static_cast<size_t>(units) * h.unitSize, '\0');
          blocks += whole;
        }
      }
      records.push_back(r);
    }
    // No blocks means offset 0 and no table at all, which leaves only the 156 header bytes for a
    // package without entries. A list with entries needs at least one stored block to get its
    // table.
    h.fdtOffset = blocks.empty() ? 0 : kBlockAreaStart + static_cast<u32>(blocks.size());
    std::vector<u32> positions;
    // All positions must be known before any link is set, since next and firstChild point forward.
    // They depend only on name lengths, so changing links afterwards moves nothing.
    EXPECT_EQ(1, ComputeRecordPositions(h.fdtOffset, records, &positions));
    auto position = [&](int i) { return i < 0 ? 0u : positions[i]; };
    for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
      FdtFieldBlock& f = records[i].fields;
      f.parent = position(entries[i].parent);
      // Each search stops at the first link it sets, the nearest sibling on that side or the first
      // child. Zero can stand for "not found yet" because no record lies at 0. In the order x,
      // x\y, x\y\z.txt, x\w.bin the next of y is w.bin, with z.txt skipped.
      for (int j = i - 1; j >= 0 && !f.previous; --j) {
        if (entries[j].parent == entries[i].parent) f.previous = position(j);
      }
      for (int j = i + 1; j < static_cast<int>(entries.size()) && !f.next; ++j) {
        if (entries[j].parent == entries[i].parent) f.next = position(j);
      }
      for (int j = i + 1; j < static_cast<int>(entries.size()) && !f.firstChild; ++j) {
        if (entries[j].parent == i) f.firstChild = position(j);
      }
    }
    std::vector<u8> table;
    if (h.fdtOffset != 0) {
      u32 count = static_cast<u32>(records.size());
      table.assign(reinterpret_cast<const u8*>(&count), reinterpret_cast<const u8*>(&count) + 4);
      IRWFilter* filter = nullptr;
      // The result code is not needed: a refused key and an unregistered id both leave filter
      // null, and the records then go in plain.
      ChooseFdtFilter(h, tableFilters, &filter);
      for (const FdtRecord& r : records) {
        if (filter) {
          EXPECT_EQ(1, AppendFilteredRecord(filter, r, &table));
        } else {
          AppendPlainRecord(r, &table);
        }
      }
    }
    std::string after = blocks + std::string(table.begin(), table.end());
    // Zeros hold the header's place, and WritePackageHeader then fills them in, so the header
    // passes through the same code a real package uses.
    std::wstring path = dir.Write(name, std::string(kPackageHeaderSize, '\0') + after);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(1, WritePackageHeader(file, h));
    CloseHandle(file);
    return path;
  }

  // Reads a package through the format layer: every entry's name, links resolved to indexes,
  // and its data through the chain and the data filter.
  struct Parsed {
    // The three lists run in parallel, one element per record in table order; parents holds
    // indexes into them, or kTopLevel.
    std::vector<FdtRecord> records;
    std::vector<int> parents;
    std::vector<std::string> data;
  };
  bool Parse(const std::wstring& path, Parsed* out) {
    std::string raw = TempDir::Read(path);
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    PackageHeader h;
    bool ok = ReadPackageHeader(file, &h) == 1;
    CloseHandle(file);
    // These checks come before the first read at fdtOffset: the offset must be valid and the
    // four-byte count must lie inside the file.
    if (!ok || !IsFdtOffsetValid(h) || !FdtCountFits(h, raw.size())) return false;
    if (h.fdtOffset == 0) return true;
    const u8* bytes = reinterpret_cast<const u8*>(raw.data());
    i32 count;
    memcpy(&count, bytes + h.fdtOffset, 4);
    IRWFilter* filter = nullptr;
    ChooseFdtFilter(h, tableFilters, &filter);
    // 64 bits wide, so that adding a damaged 32-bit length cannot wrap round to a small offset
    // that passes the range check.
    u64 at = h.fdtOffset + kFdtCountSize;
    for (i32 i = 0; i < count; ++i) {
      FdtRecord r;
      u32 used = 0;
      if (filter) {
        u32 lengths[2];
        // The two lengths must lie in the file before they are read, and the coded bytes must
        // before they are decoded.
        if (!SpanWithinFile(at, 8, raw.size())) return false;
        memcpy(lengths, bytes + at, 8);
        if (!SpanWithinFile(at + 8, lengths[0], raw.size()) ||
            !DecodeFilteredRecord(filter, bytes + at + 8, lengths[0], lengths[1], &r)) {
          return false;
        }
        at += 8 + lengths[0];
      } else {
        // The comparison must come first, because the subtraction after it is unsigned and would
        // turn an offset past the end into a huge length.
        if (at > raw.size() || !ParsePlainRecord(bytes + at, static_cast<u32>(raw.size() - at), &r, &used)) return false;
        at += used;
      }
      out->records.push_back(r);
    }
    std::vector<u32> positions;
    // Links use the positions that plain records would have, even in a coded table where the
    // records lie elsewhere. So they are computed again from the names and not taken from the
    // offsets walked above.
    if (!ComputeRecordPositions(h.fdtOffset, out->records, &positions)) return false;
    for (const FdtRecord& r : out->records) {
      // A link of 0 equals no position, as the first record lies four bytes behind fdtOffset, so a
      // top-level entry keeps this value.
      int parent = kTopLevel;
      for (size_t j = 0; j < positions.size(); ++j) {
        if (positions[j] == r.fields.parent) parent = static_cast<int>(j);
      }
      out->parents.push_back(parent);
      std::string stored;
      for (u32 block = r.fields.firstBlock; block != 0;) {
        FileBlockHeader b;
        // The offset is checked before the block header is read, and the extent only after it,
        // since the unit count comes from that header.
        if (!IsBlockOffset(h, block)) return false;
        memcpy(&b, bytes + block, sizeof b);
        if (b.tag != kHeadTag || !BlockFitsArea(h, block, b.units)) return false;
        stored.append(raw, block + kFileBlockHeaderSize, b.dataBytes);
        block = b.next;
      }
      IRWFilter* data = DataFilter(h);
      // Pieces of all blocks are joined before the filter runs, because the filtered data is one
      // stream across the chain. Folders have no data to decode.
      if (data && (r.fields.kind & kEntryKindFileBit)) {
        Held src(Bytes(stored));
        // The output has room for exactly the size the record states.
        Held dst(Bytes("", static_cast<int>(r.fields.fileSize)));
        if (!data->PostLoad(src, dst)) return false;
        stored = Text(dst);
      }
      out->data.push_back(stored);
    }
    return true;
  }

  TempDir dir;
  Filter coder, zlib, lzma;
  IRWFilter* tableFilters[256] = {};
};

PackageHeader Header(u8 dataFilter, u8 fdtFilterId, u8 key = 0, u32 infoB = 0) {
  PackageHeader h;
  InitPackageHeader(&h);
  h.dataFilter = dataFilter;
  h.fdtFilterId = fdtFilterId;
  h.fdtKeyId = key;
  h.infoB = infoB;
  return h;
}

// Only these four fields reach the model, so any other header field must keep its new-package
// value or the bytes will differ.
std::string HeaderFields(const PackageHeader& h) {
  return "\"data_filter\": " + std::to_string(h.dataFilter) + ", \"fdt_filter_id\": " + std::to_string(h.fdtFilterId) +
         ", \"fdt_key_id\": " + std::to_string(h.fdtKeyId) + ", \"info_b\": " + std::to_string(h.infoB);
}
}  // namespace

TEST_F(PackageModelTest, WorkedExamplesAreByteEqual) {
  const std::vector<Entry> top = {{"a.txt", kTopLevel, kEntryKindFile, "0123456789"}};
  const std::vector<Entry> nested = {{"d", kTopLevel, kEntryKindDirectory, ""}, {"a.txt", 0, kEntryKindFile, "0123456789"}};
  struct Row {
    const char* name;
    PackageHeader header;
    std::vector<Entry> entries;
    // One unit after the header puts the table at 668. "a.txt" gives 668 + 4 + 65 = 737, and the
    // folder "d" adds 61 for 798. Coded records take 8 bytes of lengths plus two letters per byte,
    // 122 and 130. Without entries only the header remains.
    size_t size;
  } rows[] = {
      {"a.txt, plain", Header(kDataFilterNone, kFdtFilterNone), top, 737},
      {"d\\a.txt, plain", Header(kDataFilterNone, kFdtFilterNone), nested, 798},
      {"d\\a.txt, coder key 2", Header(kDataFilterNone, kFdtFilterCoder, 2), nested, 668 + 4 + 8 + 122 + 8 + 130},
      {"key 5 leaves the table plain", Header(kDataFilterNone, kFdtFilterCoder, 5), nested, 798},
      {"no entries", Header(kDataFilterZlib, kFdtFilterCoder), {}, 156},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::wstring ours = Compose(L"ours.vfs", row.header, row.entries);
    dir.Write(L"spec.json", Spec(HeaderFields(row.header), row.entries));
    std::string output;
    ASSERT_TRUE(Model("build spec.json model.vfs", &output)) << output;
    std::string model = TempDir::Read(dir / L"model.vfs");
    // The fixed size catches an error that both writers might share, which comparing them with
    // each other would miss.
    EXPECT_EQ(row.size, model.size());
    EXPECT_EQ(Hex(model), Hex(TempDir::Read(ours)));
    ASSERT_TRUE(Model("check ours.vfs spec.json", &output)) << output;
  }
  // The links of the plain d\a.txt package are the records' real offsets.
  std::string raw = TempDir::Read(Compose(L"nested.vfs", Header(kDataFilterNone, kFdtFilterNone), nested));
  FdtRecord d, a;
  u32 used = 0;
  // The length passed is exactly that of the record: 60 + 1 for "d" at 672, then 60 + 5 for
  // "a.txt" at 733, which ends at 798, the end of the file.
  ASSERT_EQ(1, ParsePlainRecord(reinterpret_cast<const u8*>(raw.data()) + 672, 61, &d, &used));
  ASSERT_EQ(1, ParsePlainRecord(reinterpret_cast<const u8*>(raw.data()) + 733, 65, &a, &used));
  EXPECT_EQ(733u, d.fields.firstChild);
  EXPECT_EQ(672u, a.fields.parent);
  EXPECT_EQ(156u, a.fields.firstBlock);
}

TEST_F(PackageModelTest, ModelReadsOursAndWeReadTheModels) {
  // Between the siblings y and w.bin lies a child of y, so sibling links have to skip a record.
  // The data includes a zero byte, an empty file and 70000 bytes, which take 137 units when
  // unfiltered.
  const std::vector<Entry> tree = {
      {"x", kTopLevel, kEntryKindDirectory, ""}, {"y", 0, kEntryKindDirectory, ""},
      {"z.txt", 1, kEntryKindFile, Sample(3000)}, {"w.bin", 0, kEntryKindFile, std::string("\0\x01\xFF", 3)},
      {"empty", kTopLevel, kEntryKindFile, ""},  {"big", kTopLevel, kEntryKindFile, Sample(70000)},
      {"caf\xE9", kTopLevel, kEntryKindFile, "name outside ASCII"},
  };
  struct Row {
    const char* name;
    PackageHeader header;
  } rows[] = {
      {"zlib, coder key 3", Header(kDataFilterZlib, kFdtFilterCoder, 3)},
      {"LZMA, coder key 4", Header(kDataFilterLzma, kFdtFilterCoder, 4)},
      {"info B 2 picks LZMA, plain table", Header(kDataFilterZlib, kFdtFilterNone, 0, kInfoBSelectsLzma)},
      {"no data filter, coder key 0", Header(kDataFilterNone, kFdtFilterCoder, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The bytes of the two packages are not compared here. The model reads ours, Parse reads the
    // model's, and both results must match the same tree.
    Compose(L"ours.vfs", row.header, tree);
    dir.Write(L"spec.json", Spec(HeaderFields(row.header), tree));
    std::string output;
    EXPECT_TRUE(Model("check ours.vfs spec.json", &output)) << output;
    ASSERT_TRUE(Model("build spec.json model.vfs", &output)) << output;
    Parsed parsed;
    ASSERT_TRUE(Parse(dir / L"model.vfs", &parsed));
    ASSERT_EQ(tree.size(), parsed.records.size());
    for (size_t i = 0; i < tree.size(); ++i) {
      SCOPED_TRACE(tree[i].name);
      std::wstring name;
      ASSERT_EQ(1, EntryNameFromAnsi(parsed.records[i].name, &name));
      EXPECT_EQ(tree[i].name, parsed.records[i].name);
      // Comparing indexes also requires the model to keep the records in creation order.
      EXPECT_EQ(tree[i].parent, parsed.parents[i]);
      EXPECT_EQ(tree[i].kind, parsed.records[i].fields.kind);
      EXPECT_EQ(tree[i].data, parsed.data[i]);
    }
  }
}

TEST_F(PackageModelTest, FilteredBytesMeanTheSameToTheModel) {
  std::string text = Sample(50000);
  std::string all;
  // With all 256 byte values, every letter of an alphabet appears in both the high and the low
  // place.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string output;
  // zlib: a bare stream that Python's zlib inflates.
  dir.Write(L"zlib.bin", Filtered(zlib.get(), text));
  ASSERT_TRUE(Model("inflate zlib.bin zlib.out", &output)) << output;
  EXPECT_TRUE(TempDir::Read(dir / L"zlib.out") == text);
  // Byte for byte the stream Python's zlib makes at the default level, for text and for bytes
  // that do not compress: how our zlib is built must not change what a package stores.
  std::string noise(20000, '\0');
  unsigned seed = 7;
  // The top eight bits of a simple generator with a fixed seed: the same bytes on each run, but
  // without patterns zlib could shorten.
  for (char& c : noise) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  for (const std::string* data : {&text, &noise}) {
    dir.Write(L"plain.bin", *data);
    ASSERT_TRUE(Model("deflate plain.bin py.zlib", &output)) << output;
    EXPECT_TRUE(TempDir::Read(dir / L"py.zlib") == Filtered(zlib.get(), *data));
  }
  // LZMA without the branch filter: Python's "alone" format after the first byte.
  std::string stored = Filtered(lzma.get(), text);
  ASSERT_EQ(0, stored[0]);
  dir.Write(L"lzma.bin", stored);
  ASSERT_TRUE(Model("unlzma86 lzma.bin lzma.out", &output)) << output;
  EXPECT_TRUE(TempDir::Read(dir / L"lzma.out") == text);
  // The coder's letters, for every key.
  dir.Write(L"all.bin", all);
  for (int key = 0; key < 5; ++key) {
    SCOPED_TRACE(key);
    ASSERT_EQ(1, coder->SetKey(static_cast<u8>(key)));
    ASSERT_TRUE(Model("coder " + std::to_string(key) + " all.bin letters.txt", &output)) << output;
    EXPECT_EQ(TempDir::Read(dir / L"letters.txt"), Filtered(coder.get(), all));
  }
  // Python's LZMA data (it ends with an end mark) decodes here, unless its header claims more.
  dir.Write(L"plain.bin", text);
  ASSERT_TRUE(Model("lzma86 plain.bin py.lzma", &output)) << output;
  ASSERT_TRUE(Model("lzma86 plain.bin py-long.lzma " + std::to_string(text.size() + 5), &output)) << output;
  // The buffer has room for the overstated size, so a refusal of the second stream cannot come
  // from a lack of space.
  int room = static_cast<int>(text.size()) + 5;
  Held good(Bytes(TempDir::Read(dir / L"py.lzma")));
  Held lying(Bytes(TempDir::Read(dir / L"py-long.lzma")));
  Held out(Bytes("", room));
  ASSERT_EQ(1, lzma->PostLoad(good, out));
  EXPECT_TRUE(Text(out) == text);
  // The header claims 50005 bytes but the end mark comes after 50000, and a short result must
  // fail, not pass as complete.
  EXPECT_EQ(0, lzma->PostLoad(lying, out));
}
