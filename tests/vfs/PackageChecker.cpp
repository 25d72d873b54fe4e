/*
 * Loads a package file into memory and verifies its structure: header, table records, the links
 * between them, each record's block chain, and the free list. Chains and free list mark their
 * units in one shared map, so a unit claimed twice is reported whoever the owners are, and units
 * left unmarked count as leaked. A bad header or table ends the check, because the later steps
 * depend on it; a bad block ends only the walk it was met in. Problems are collected as text in
 * the result.
 */
#include "PackageChecker.h"

#include <string.h>

#include <map>
#include <memory>

#include "support/TempDir.h"
#include "vfs/FdtRecord.h"
#include "vfs/PackageHeader.h"
#include "vorel/IRWFilter.h"

using namespace Vorel;

std::string PackageCheck::Text() const {
  std::string text;
  for (const std::string& e : errors) text += e + "\n";
  return text;
}

namespace {
struct Checker {
  const std::string& raw;
  PackageHeader h;
  PackageCheck* out;
  std::vector<char> used;  // per unit of the block area

  void Fail(const std::string& what) { out->errors.push_back(what); }
  // Yields 0 when the four bytes do not fit in the file, which a caller cannot tell from a stored
  // 0.
  u32 At(u64 offset) const {
    u32 v = 0;
    if (offset + 4 <= raw.size()) memcpy(&v, raw.data() + offset, 4);
    return v;
  }
  // Marks a block's units; false (with the reason) when it lies outside or overlaps.
  bool Take(u32 offset, u32 units, const std::string& owner) {
    if (!BlockFitsArea(h, offset, units)) {
      Fail(owner + ": block " + std::to_string(offset) + " x" + std::to_string(units) + " outside the area");
      return false;
    }
    // Turns a file offset into a unit index. With an area starting at 156 and units of 512, offset
    // 668 is unit 1. The fit check above keeps the index inside the map.
    u32 first = (offset - kBlockAreaStart) / h.unitSize;
    for (u32 i = first; i < first + units; ++i) {
      if (used[i]) {
        Fail(owner + ": unit at " + std::to_string(kBlockAreaStart + u64(i) * h.unitSize) + " used twice");
        return false;
      }
      used[i] = 1;
    }
    return true;
  }
};
}  // namespace

PackageCheck CheckPackage(const std::wstring& path) {
  PackageCheck result;
  std::string raw = TempDir::Read(path);
  Checker c{raw, {}, &result, {}};
  if (raw.size() < kPackageHeaderSize) {
    c.Fail("shorter than a header: " + std::to_string(raw.size()));
    return result;
  }
  memcpy(&c.h, raw.data(), sizeof c.h);
  const PackageHeader& h = c.h;
  result.fdtOffset = h.fdtOffset;
  result.freeUnits = h.freeUnits;
  // Offset 0 means that neither table nor block area exists yet, which is valid as long as the
  // header names no free blocks.
  if (h.fdtOffset == 0) {
    if (h.firstFree || h.freeUnits) c.Fail("free blocks without a block area");
    return result;
  }
  // The zero test must come before the remainder. The area has to be a whole number of units: with
  // a start of 156 and units of 512, a table at 700 leaves 32 bytes over and is refused.
  if (!IsFdtOffsetValid(h) || !FdtCountFits(h, raw.size()) || h.unitSize == 0 ||
      (h.fdtOffset - kBlockAreaStart) % h.unitSize) {
    c.Fail("FDT offset " + std::to_string(h.fdtOffset) + " with unit " + std::to_string(h.unitSize));
    return result;
  }
  result.areaUnits = (h.fdtOffset - kBlockAreaStart) / h.unitSize;
  c.used.assign(static_cast<size_t>(result.areaUnits), 0);

  // The table.
  i32 count = static_cast<i32>(c.At(h.fdtOffset));
  if (count < 0) {
    c.Fail("negative count");
    return result;
  }
  std::unique_ptr<IRWFilter, void (*)(IRWFilter*)> coder(CreateCoderRWFilter(), [](IRWFilter* f) { f->Release(); });
  // When the coder does not accept the key, the records are parsed as plain ones.
  bool filtered = h.fdtFilterId == kFdtFilterCoder && coder->SetKey(h.fdtKeyId);
  std::vector<FdtRecord> records;
  u64 at = h.fdtOffset + kFdtCountSize;
  for (i32 i = 0; i < count; ++i) {
    FdtRecord r;
    bool read = false;
    if (filtered) {
      u32 e = c.At(at), d = c.At(at + 4);
      // Two length words precede the encoded bytes. The 64-bit sum cannot wrap, and it is tested
      // before the decoder touches the data.
      read = at + 8 + u64(e) <= raw.size() &&
             DecodeFilteredRecord(coder.get(), reinterpret_cast<const u8*>(raw.data()) + at + 8, e, d, &r);
      at += 8 + u64(e);
    } else if (at < raw.size()) {
      u32 used = 0;
      read = ParsePlainRecord(reinterpret_cast<const u8*>(raw.data()) + at, static_cast<u32>(raw.size() - at), &r, &used);
      at += used;
    }
    // Where a record starts follows from the lengths of those before it, so nothing after an
    // unreadable one can be located.
    if (!read) {
      c.Fail("record " + std::to_string(i) + " unreadable");
      return result;
    }
    records.push_back(r);
  }
  result.entries = static_cast<u32>(records.size());
  std::vector<u32> positions;
  // Links name records by computed position, not by index, hence the map from position back to
  // index. A link of 0 means none.
  ComputeRecordPositions(h.fdtOffset, records, &positions);
  std::map<u32, size_t> byPosition;
  for (size_t i = 0; i < positions.size(); ++i) byPosition[positions[i]] = i;
  for (size_t i = 0; i < records.size(); ++i) {
    const FdtFieldBlock& f = records[i].fields;
    std::string owner = "entry " + records[i].name;
    for (u32 link : {f.parent, f.next, f.previous, f.firstChild}) {
      if (link && !byPosition.count(link)) c.Fail(owner + ": link " + std::to_string(link) + " names no record");
    }
    if (f.next && records[byPosition[f.next]].fields.previous != positions[i]) c.Fail(owner + ": next disagrees");
    if (f.firstChild && records[byPosition[f.firstChild]].fields.parent != positions[i]) {
      c.Fail(owner + ": first child disagrees");
    }
    std::wstring name;
    if (!EntryNameFromAnsi(records[i].name, &name)) c.Fail(owner + ": invalid name");
  }

  // Chains.
  for (const FdtRecord& r : records) {
    std::string owner = "file " + r.name;
    u64 data = 0;
    u32 blocks = 0;
    // Take also stops a looping chain, since the second visit finds the units already marked.
    for (u32 cur = r.fields.firstBlock; cur != 0; ++blocks) {
      if (!IsBlockOffset(h, cur) || blocks > result.areaUnits) {
        c.Fail(owner + ": chain reaches " + std::to_string(cur));
        break;
      }
      FileBlockHeader b;
      memcpy(&b, raw.data() + cur, sizeof b);
      if (b.tag != kHeadTag || b.units == 0 || !c.Take(cur, b.units, owner) ||
          b.dataBytes > BlockCapacity(h.unitSize, b.units)) {
        c.Fail(owner + ": bad block at " + std::to_string(cur));
        break;
      }
      data += b.dataBytes;
      cur = b.next;
    }
    if (!(r.fields.kind & kEntryKindFileBit) && r.fields.firstBlock) c.Fail(owner + ": a folder with data");
    // A chain cut short above keeps its partial sum, so one bad block can produce several errors.
    if (data != r.fields.storedSize) {
      c.Fail(owner + ": chain holds " + std::to_string(data) + " of " + std::to_string(r.fields.storedSize));
    }
  }

  // Free list.
  u64 listUnits = 0;
  u32 steps = 0;
  // Walked after the chains, so a free block that overlaps file data is reported against the free
  // list.
  for (u32 cur = h.firstFree; cur != 0; ++steps) {
    FreeBlockRecord f;
    if (!IsBlockOffset(h, cur) || steps > result.areaUnits) {
      c.Fail("free list reaches " + std::to_string(cur));
      break;
    }
    memcpy(&f, raw.data() + cur, sizeof f);
    if (f.tag != kFreeTag || f.units == 0 || !c.Take(cur, f.units, "free list")) {
      c.Fail("bad free block at " + std::to_string(cur));
      break;
    }
    listUnits += f.units;
    cur = f.nextFree;
  }
  if (listUnits != h.freeUnits) {
    c.Fail("free units " + std::to_string(h.freeUnits) + ", list holds " + std::to_string(listUnits));
  }
  // Leaked units belong to no chain and no free block. They are counted but are not an error, and
  // units behind a broken link are among them.
  for (char u : c.used) result.leakedUnits += u ? 0 : 1;
  return result;
}
