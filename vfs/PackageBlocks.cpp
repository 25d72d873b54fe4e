/*
 * Keeps file contents in a package as chains of linked blocks, and reads, frees and checks those
 * chains. A write passes the data through the filter the header selects, plans where each piece
 * goes (the file's old blocks, then free blocks, then one appended block), writes the pieces, and
 * only then updates the entry and header in memory. Reading follows the chain and reverses the
 * filter. Blocks given up are queued in pendingFrees and not put on the free list here. The raw
 * operations and the spare-buffer helpers take lock_ themselves, so the filtering calls around
 * them run without it.
 */
#include "vfs/PackageBlocks.h"

#include <string.h>

#include <iterator>
#include <map>
#include <utility>
#include <unordered_set>

#include "framework/Locker.h"
#include "vfs/PackageHeader.h"

namespace Vorel {

namespace {
// kLargestBuffer is the highest i32, the type CreateBuffer takes for a size. kKeptBlockBytes, 1
// MiB, is the most working memory kept from one write to the next, applied to blockBytes_ and to
// the spare buffer separately.
enum : u32 { kBufferOwnerId = 0, kLargestBuffer = 0x7FFFFFFF, kKeptBlockBytes = 1 << 20 };

// Releases its buffer on each early return. Take passes ownership to the caller and empties the
// holder, so the destructor then does nothing.
struct BufferHold {
  explicit BufferHold(IBuffer* b) : buffer(b) {}
  ~BufferHold() {
    if (buffer) buffer->Release();
  }
  IBuffer* Take() {
    IBuffer* b = buffer;
    buffer = nullptr;
    return b;
  }
  IBuffer* buffer;
};

IBuffer* NewBuffer(u64 size) {
  return size > kLargestBuffer ? nullptr : CreateBuffer(static_cast<i32>(size), kBufferOwnerId);
}

// Where appends go: behind the block area, and never over the table the header on disk names.
u32 AppendStart(const PackageRoot& root, u32* reservedUnits) {
  const PackageHeader& h = root.header;
  *reservedUnits = 0;
  if (h.fdtOffset == 0) return kBlockAreaStart;
  // While the table on disk still starts at fdtOffset, its units are stepped over, so the package
  // stays readable until a new table is written. Once an append has moved fdtOffset on, nothing
  // more has to be reserved.
  if (h.fdtOffset == root.committedTable && root.committedTable != 0) {
    // Rounds up to whole units: a table of 2500 bytes in 1024-byte units takes (2500 + 1023) /
    // 1024 = 3.
    u32 units = (root.committedTableBytes + h.unitSize - 1) / h.unitSize;
    *reservedUnits = units ? units : 1;
  }
  return h.fdtOffset;
}
}  // namespace

// headers[i] was read at offsets[i]. After a failed walk both hold the blocks accepted before the
// bad one, and error holds the message.
struct CPackageBlocks::Chain {
  std::vector<FileBlockHeader> headers;
  std::vector<u32> offsets;
  const wchar_t* error = nullptr;
};

// Reads the chain's headers, not its data. A first offset of 0 is an empty chain and succeeds.
bool CPackageBlocks::WalkChain(CPackageFile* file, const PackageHeader& h, u32 first, Chain* chain) {
  u32 cap = MaxBlocksInArea(h);
  std::unordered_set<u32> seen;
  for (u32 cur = first; cur != 0;) {
    FileBlockHeader block;
    // A next link that leads back into the chain fails at the insert. The cap keeps the set from
    // growing beyond the number of blocks the area can hold.
    if (!IsBlockOffset(h, cur) || seen.size() >= cap || !seen.insert(cur).second) {
      chain->error = L"[vfs][VFileSys] file block offset error";
      return false;
    }
    if (!file->ReadAt(cur, &block, sizeof block)) {
      chain->error = L"[vfs][VFileSys] read file error!";
      return false;
    }
    if (block.tag != kHeadTag) {
      chain->error = L"[vfs][VFileSys] file head tag error!";
      return false;
    }
    // Checked before the header is stored, so callers can calculate with units and dataBytes
    // without testing them again.
    if (!BlockFitsArea(h, cur, block.units) || block.dataBytes > BlockCapacity(h.unitSize, block.units)) {
      chain->error = L"[vfs][VFileSys] file block size error";
      return false;
    }
    chain->headers.push_back(block);
    chain->offsets.push_back(cur);
    cur = block.next;
  }
  return true;
}

// Null means the data is stored as it is. Reading and writing both choose here, from the same
// header, so a file is decoded by the filter that encoded it.
IRWFilter* CPackageBlocks::GetDataFilter(const PackageHeader& header) {
  switch (ChooseDataFilter(header)) {
    case DataFilterKind::kZlib: return zlib_;
    case DataFilterKind::kLzma: return lzma_;
    default: return nullptr;
  }
}

bool CPackageBlocks::WritePlan(CPackageFile* file, const PackageHeader& h, const std::vector<Planned>& plan,
                               const u8* data) {
  // Last block first: until the first block is rewritten the chain on disk is the old one, and
  // every block it comes to link to has been written already.
  u64 end = 0;  // in data, of the bytes not written yet
  // The pieces lie in data in plan order but are taken from its end. With sizes 100, 50 and 30,
  // end starts at 180 and the pieces are copied from 150, 100 and 0.
  for (const Planned& p : plan) end += p.n;
  std::vector<u8>& bytes = blockBytes_;  // kept from write to write (under the lock) unless large
  bool ok = true;
  for (size_t i = plan.size(); i-- > 0;) {
    const Planned& p = plan[i];
    FileBlockHeader block = {kHeadTag, p.units, i + 1 < plan.size() ? plan[i + 1].offset : 0, p.n};
    // A reused block is written only as far as its data goes. An appended one is written to its
    // last unit, so that the package file really reaches the new end of the block area.
    size_t whole = p.appended ? static_cast<size_t>(p.units) * h.unitSize : kFileBlockHeaderSize + p.n;
    bytes.resize(whole);
    memcpy(bytes.data(), &block, sizeof block);
    end -= p.n;
    if (p.n) memcpy(bytes.data() + kFileBlockHeaderSize, data + end, p.n);
    // An appended block is written whole, its tail zeroed.
    memset(bytes.data() + kFileBlockHeaderSize + p.n, 0, whole - kFileBlockHeaderSize - p.n);
    if (!file->WriteAt(p.offset, bytes.data(), static_cast<u32>(whole))) {
      LogError(L"[vfs][VFileSys] write file error!");
      ok = false;
      break;
    }
  }
  // The swap gives the memory back, which clear or a smaller resize would not do.
  if (bytes.capacity() > kKeptBlockBytes) std::vector<u8>().swap(bytes);
  return ok;
}

i32 CPackageBlocks::WriteRawFile(OpenPackage* package, FdtEntry* entry, IBuffer* data) {
  if (package == nullptr || entry == nullptr || data == nullptr || !package->file) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  if (package->mode == kOpenReadOnly) {
    LogError(L"[vfs][VFileSys] root couldn't write");
    return 0;
  }
  PackageRoot& root = package->root;
  PackageHeader& h = root.header;
  // The unit size is a divisor and multiplier in all the block arithmetic below.
  if (h.unitSize == 0) return 0;
  if (!IsPackageWritable(h)) {
    LogError(L"[vfs][VFileSys] unit size %d or fdt offset %d refuses writes", h.unitSize, h.fdtOffset);
    return 0;
  }
  CLocker<CCSWrapper> hold(lock_);
  CPackageFile* file = package->file.get();
  const u32 u = h.unitSize;
  const u32 total = static_cast<u32>(data->GetLength());
  u32 remaining = total;
  std::vector<Planned> plan;
  std::vector<PendingFree> frees;

  // Phase 1: the file's own chain, in place.
  Chain own;
  // The whole old chain is checked before anything is written, so a damaged one refuses the write
  // and leaves the disk as it was.
  if (!WalkChain(file, h, entry->fields.firstBlock, &own)) {
    LogError(own.error);
    return 0;
  }
  for (size_t i = 0; i < own.offsets.size(); ++i) {
    const FileBlockHeader& block = own.headers[i];
    // The first block is kept even when there is no data: a file cut to nothing keeps one block
    // with zero bytes, and the others are freed. A file that had no chain and gets no data ends
    // with an empty plan.
    if (remaining == 0 && !plan.empty()) {
      frees.push_back({own.offsets[i], block.units});
      continue;
    }
    u32 n = static_cast<u32>(std::min<u64>(remaining, BlockCapacity(u, block.units)));
    u32 used = UnitsForData(u, n);
    plan.push_back({own.offsets[i], used, n, false});
    remaining -= n;
    // The unused end of the last block is freed by itself. If 3 of 8 units are used, 5 units
    // starting 3 * u behind the block's offset are queued.
    if (remaining == 0 && block.units > used) frees.push_back({own.offsets[i] + used * u, block.units - used});
  }

  // Phase 2: free blocks from the head of the list, each checked before it is used; a damaged
  // list is dropped (its blocks leak) rather than followed.
  u32 listHead = h.firstFree, listUnits = h.freeUnits;
  size_t freeTaken = 0;
  bool splitWritten = true;
  FreeBlockRecord split = {};
  u32 splitAt = 0;
  std::unordered_set<u32> mine;  // filled only when the list is walked
  // Starting with the file's own blocks makes a free list that runs into them count as damaged;
  // otherwise one block could be planned twice.
  if (remaining > 0 && listUnits != 0) mine.insert(own.offsets.begin(), own.offsets.end());
  for (u32 cur = listUnits ? listHead : 0; remaining > 0 && cur != 0;) {
    FreeBlockRecord record;
    // Free blocks all lie before the table the header on disk names.
    u64 limit = root.committedTable ? root.committedTable : h.fdtOffset;
    // The order matters: the record's fields are looked at only after the read succeeded. The test
    // against listUnits keeps the subtraction further down from wrapping below zero.
    bool sound = IsBlockOffset(h, cur) && mine.insert(cur).second && file->ReadAt(cur, &record, sizeof record) &&
                 record.tag == kFreeTag && record.units != 0 && record.units <= listUnits &&
                 cur + static_cast<u64>(record.units) * u <= limit;
    if (!sound) {
      LogError(L"[vfs][VFileSys] free block head tag error!");
      // Free blocks already planned stay in the plan. Only what is still unplaced moves on to the
      // append.
      listHead = 0;
      listUnits = 0;
      break;
    }
    u32 n = static_cast<u32>(std::min<u64>(remaining, BlockCapacity(u, record.units)));
    u32 used = UnitsForData(u, n);
    plan.push_back({cur, used, n, false});
    ++freeTaken;
    remaining -= n;
    listUnits -= record.units;
    listHead = record.nextFree;
    // The rest of a larger free block becomes the new list head. Using 4 of 10 units leaves a
    // record of 6 units at cur + 4 * u, and listUnits falls by 10 and rises by 6.
    if (remaining == 0 && record.units > used) {
      split = {kFreeTag, record.units - used, record.nextFree};
      splitAt = cur + used * u;
      listHead = splitAt;
      listUnits += split.units;
    }
    cur = record.nextFree;
  }

  // Phase 3: one block appended behind the block area for the rest.
  u32 reserved = 0, appendAt = 0;
  u64 areaEnd = h.fdtOffset;
  if (remaining > 0) {
    appendAt = AppendStart(root, &reserved);
    u32 used = UnitsForData(u, remaining);
    // Calculated in 64 bits so that passing the 32-bit offset range shows. With 512-byte units, an
    // append at 8192 with 3 units reserved starts at 9728, and 2 units of data end at 10752.
    u64 start = static_cast<u64>(appendAt) + static_cast<u64>(reserved) * u;
    areaEnd = start + static_cast<u64>(used) * u;
    // Nothing has been written or changed in the header at this point, so a full package is left
    // as it was.
    if (used == 0 || areaEnd > 0xFFFFFFFFull) {
      LogError(L"[vfs][VFileSys] package full");
      return 0;
    }
    plan.push_back({static_cast<u32>(start), used, remaining, true});
  }

  bool written = true;
  // The split record goes first: if it fails, the plan is not written and no block of the file has
  // been touched. A splitAt of 0 means there is no split, as a split lies behind another block.
  if (splitAt) {
    splitWritten = file->WriteAt(splitAt, &split, sizeof split);
    written = splitWritten;
  }
  written = written && WritePlan(file, h, plan, data->GetData());
  if (freeTaken) {
    // Taken free blocks may be overwritten now, whatever happened.
    if (!splitWritten) {
      // The list must not start at a record that was not written. With 30 free units, 10 taken and
      // 6 split off, the count goes from 26 back to 20 and the head to the block after.
      listHead = split.nextFree;
      listUnits -= split.units;
    }
    h.firstFree = listHead;
    h.freeUnits = listHead ? listUnits : 0;
    root.dirty = true;
  } else if (listHead == 0 && h.firstFree != 0) {
    h.firstFree = 0;  // the list was found damaged
    h.freeUnits = 0;
    root.dirty = true;
  }
  // The entry, fdtOffset and the queued frees are not applied on failure. Bytes already appended
  // lie behind the area's end, where the next append can overwrite them.
  if (!written) return 0;

  // The stepped-over table now lies inside the block area. Its units are queued, not reused at
  // once, because the header on disk still points to them.
  if (reserved) root.pendingFrees.push_back({appendAt, reserved});
  // Phase 3 does not reduce remaining, so a value above 0 here means that a block was appended.
  if (remaining > 0) h.fdtOffset = static_cast<u32>(areaEnd);
  root.pendingFrees.insert(root.pendingFrees.end(), frees.begin(), frees.end());
  entry->fields.firstBlock = plan.empty() ? 0 : plan[0].offset;
  // Both sizes are the stored length. WriteFileData puts the length before filtering into fileSize
  // afterwards.
  entry->fields.fileSize = total;
  entry->fields.storedSize = total;
  root.dirty = true;
  return 1;
}

IBuffer* CPackageBlocks::ReadRawFile(OpenPackage* package, FdtEntry* entry) {
  if (package == nullptr || entry == nullptr || !package->file || !package->file->valid()) {
    LogError(L"[vfs][VFileSys] param error!");
    return nullptr;
  }
  const PackageHeader& h = package->root.header;
  u32 stored = entry->fields.storedSize;
  u64 area = h.fdtOffset > kBlockAreaStart ? h.fdtOffset - kBlockAreaStart : 0;
  // A file cannot hold more than the whole block area. Testing this first keeps a damaged entry
  // from causing a huge allocation.
  if (stored > area) {
    LogError(L"[vfs][VFileSys] file block size error");
    return nullptr;
  }
  BufferHold buffer(NewBuffer(stored));
  if (buffer.buffer == nullptr) {
    LogError(L"[vfs][VFileSys] memory not enough");
    return nullptr;
  }
  // An emptied file that kept its first block does not leave here; it goes through the loop, which
  // reads zero bytes.
  if (stored == 0 && entry->fields.firstBlock == 0) return buffer.Take();  // an empty file
  if (entry->fields.firstBlock == 0) {
    LogError(L"[vfs][VFileSys] read file error 4");
    return nullptr;
  }
  CLocker<CCSWrapper> hold(lock_);
  CPackageFile* file = package->file.get();
  u8* out = buffer.buffer->GetData();
  u32 remaining = stored;
  u32 cap = MaxBlocksInArea(h);
  std::unordered_set<u32> seen;
  for (u32 cur = entry->fields.firstBlock; cur != 0;) {
    // A file may lie in millions of blocks: its owner's end must not wait for the whole read.
    if (keepReading_ != nullptr && *keepReading_ == 0) return nullptr;
    FileBlockHeader block;
    if (!IsBlockOffset(h, cur) || seen.size() >= cap || !seen.insert(cur).second) {
      LogError(L"[vfs][VFileSys] read file error 3");
      return nullptr;
    }
    if (!file->ReadAt(cur, &block, sizeof block)) {
      LogError(L"[vfs][VFileSys] read file error 1");
      return nullptr;
    }
    if (block.tag != kHeadTag) {
      LogError(L"[vfs][VFileSys] file block head tag error");
      return nullptr;
    }
    // The comparison with remaining keeps the read below from running past the end of the buffer,
    // which was sized from the entry.
    if (block.dataBytes > remaining || !BlockFitsArea(h, cur, block.units) ||
        block.dataBytes > BlockCapacity(h.unitSize, block.units)) {
      LogError(L"[vfs][VFileSys] file block size error");
      return nullptr;
    }
    if (block.dataBytes && !file->ReadAt(static_cast<u64>(cur) + kFileBlockHeaderSize, out, block.dataBytes)) {
      LogError(L"[vfs][VFileSys] read file error 2");
      return nullptr;
    }
    out += block.dataBytes;
    remaining -= block.dataBytes;
    cur = block.next;
  }
  // The chain ended before the entry's stored size was reached.
  if (remaining != 0) {
    LogError(L"[vfs][VFileSys] read file error 3");
    return nullptr;
  }
  return buffer.Take();
}

i32 CPackageBlocks::FreeBlockChain(PackageRoot* root, CPackageFile* file, u32 first) {
  if (root == nullptr || file == nullptr || !file->valid()) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  CLocker<CCSWrapper> hold(lock_);
  Chain chain;
  bool sound = WalkChain(file, root->header, first, &chain);
  // The blocks are queued even when the walk failed part of the way, so the sound beginning of a
  // damaged chain is still recovered although the call returns 0.
  for (size_t i = 0; i < chain.offsets.size(); ++i) root->pendingFrees.push_back({chain.offsets[i], chain.headers[i].units});
  if (!chain.offsets.empty()) root->dirty = true;
  if (!sound) {
    LogError(chain.error);
    return 0;
  }
  return 1;
}

i32 CPackageBlocks::WriteFileData(OpenPackage* package, FdtEntry* entry, IBuffer* data) {
  if (package == nullptr || entry == nullptr || data == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  IRWFilter* filter = GetDataFilter(package->root.header);
  if (filter == nullptr) return WriteRawFile(package, entry, data);
  IBuffer* filtered = TakeSpare(filter->GetSaveSize(data));
  // Filtering finishes before the package is touched, so a failed PreSave leaves the old content.
  // A null buffer stops the expression at its first test, and GiveBackSpare accepts null.
  bool written = filtered != nullptr && filter->PreSave(data, filtered) && WriteRawFile(package, entry, filtered);
  GiveBackSpare(filtered);
  if (!written) return 0;
  // WriteRawFile has set both sizes to the filtered length. Reading needs the original one to size
  // its output, while storedSize keeps the filtered one.
  entry->fields.fileSize = static_cast<u32>(data->GetLength());
  return 1;
}

CPackageBlocks::~CPackageBlocks() {
  if (spare_) spare_->Release();
}

// The result may be larger than asked for and still hold old bytes. Null means that no buffer
// could be made.
IBuffer* CPackageBlocks::TakeSpare(u32 size) {
  IBuffer* spare = nullptr;
  {
    CLocker<CCSWrapper> hold(lock_);
    // The swap empties the slot under the lock, so two writers cannot get the same buffer; the
    // second one allocates its own.
    std::swap(spare, spare_);
  }
  if (spare != nullptr && static_cast<u32>(spare->GetCapacity()) >= size) return spare;
  if (spare != nullptr) spare->Release();
  return NewBuffer(size);
}

// Takes over ownership: the buffer is kept if it is at most 1 MiB and the slot is free, and is
// otherwise released.
void CPackageBlocks::GiveBackSpare(IBuffer* buffer) {
  if (buffer == nullptr) return;
  if (static_cast<u32>(buffer->GetCapacity()) <= kKeptBlockBytes) {
    CLocker<CCSWrapper> hold(lock_);
    if (spare_ == nullptr) {
      spare_ = buffer;
      return;
    }
  }
  buffer->Release();
}

IBuffer* CPackageBlocks::ReadFileData(OpenPackage* package, FdtEntry* entry) {
  BufferHold raw(ReadRawFile(package, entry));
  if (raw.buffer == nullptr) return nullptr;
  IRWFilter* filter = GetDataFilter(package->root.header);
  if (filter == nullptr) return raw.Take();
  // Nothing was stored, so there is no stream for the filter to decode.
  if (entry->fields.storedSize == 0 && entry->fields.fileSize == 0) return raw.Take();
  BufferHold decoded(NewBuffer(entry->fields.fileSize));
  // A decoded length other than the record's is as wrong as a failed decode.
  if (decoded.buffer == nullptr || !filter->PostLoad(raw.buffer, decoded.buffer) ||
      static_cast<u32>(decoded.buffer->GetLength()) != entry->fields.fileSize) {
    LogError(L"[vfs][VFileSys] Uncompress Buffer Failed");
    return nullptr;
  }
  return decoded.Take();
}

// Returns 0 for a damaged or shared file chain, but only drops a damaged free list and still
// returns 1. The files claim their units first, so where a free block overlaps a file, the free
// list gives way.
i32 CPackageBlocks::VerifyBlocks(CPackageFile* file, PackageRoot* root) {
  if (root == nullptr || file == nullptr || !file->valid()) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  CLocker<CCSWrapper> hold(lock_);
  PackageHeader& h = root->header;
  // Unit index of each block start -> its units; a block may overlap no other.
  std::map<u32, u32> owned;
  // Looking at the two neighbours is enough because the blocks already in the map do not overlap.
  // With units 4 to 6 taken, a block on 2 to 4 fails against the one after it, one on 6 against
  // the one before, and one on 7 is accepted.
  auto take = [&](u32 offset, u32 units) {
    u32 first = (offset - kBlockAreaStart) / h.unitSize;
    auto after = owned.lower_bound(first);
    if (after != owned.end() && after->first < first + static_cast<u64>(units)) return false;
    if (after != owned.begin() && std::prev(after)->first + static_cast<u64>(std::prev(after)->second) > first) return false;
    owned.emplace(first, units);
    return true;
  };
  for (const auto& entry : root->entries) {
    Chain chain;
    if (!WalkChain(file, h, entry->fields.firstBlock, &chain)) {
      LogError(L"[vfs][VFileSys] damaged chain of [%s]", entry->name.c_str());
      return 0;
    }
    for (size_t i = 0; i < chain.offsets.size(); ++i) {
      if (!take(chain.offsets[i], chain.headers[i].units)) {
        LogError(L"[vfs][VFileSys] block %d serves two files", chain.offsets[i]);
        return 0;
      }
    }
  }
  u64 units = 0;
  u32 cap = MaxBlocksInArea(h), count = 0;
  for (u32 cur = h.freeUnits ? h.firstFree : 0; cur != 0; ++count) {
    FreeBlockRecord record;
    if (count >= cap || !IsBlockOffset(h, cur) || !file->ReadAt(cur, &record, sizeof record) ||
        record.tag != kFreeTag || !BlockFitsArea(h, cur, record.units) || !take(cur, record.units) ||
        units + record.units > h.freeUnits) {
      LogError(L"[vfs][VFileSys] free list damaged, dropped");
      units = 0;
      break;
    }
    units += record.units;
    cur = record.nextFree;
  }
  // The sum must match the header exactly: a list of 18 units under a count of 20 is dropped too.
  // After a break units is 0, which differs from the count because the loop runs only when that is
  // not 0.
  if (units != h.freeUnits) {
    h.firstFree = 0;
    h.freeUnits = 0;
    root->dirty = true;
  }
  return 1;
}

}  // namespace Vorel
