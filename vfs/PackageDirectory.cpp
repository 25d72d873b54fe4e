// Loading and committing the directory table.
#include "vfs/PackageDirectory.h"

#include <string.h>

#include <unordered_map>

#include "framework/Locker.h"
#include "vfs/FdtRecord.h"
#include "vfs/PackageHeader.h"

namespace Vorel {

namespace {
enum : u32 { kLargestTable = 0x7FFFFFFF };

u32 ReadU32(const u8* p) {
  u32 v;
  memcpy(&v, p, sizeof v);
  return v;
}

void PutU32(u32 v, std::vector<u8>* out) {
  const u8* b = reinterpret_cast<const u8*>(&v);
  out->insert(out->end(), b, b + sizeof v);
}

// Position of every entry in a table at tableOffset, from the stored name lengths.
bool Positions(const PackageRoot& root, u32 tableOffset, std::unordered_map<const FdtEntry*, u32>* byEntry,
               std::unordered_map<u32, FdtEntry*>* byPosition) {
  // Positions count plain records, 60 bytes plus the name, even when the table filter changes the
  // stored lengths, so links in a filtered table are not file offsets. With tableOffset 668 and
  // names of 3 and 5 bytes the records get 672 and 735, and a third one gets 800.
  u64 p = static_cast<u64>(tableOffset) + kFdtCountSize;
  for (const auto& entry : root.entries) {
    if (p > 0xFFFFFFFFull) return false;
    if (byEntry) (*byEntry)[entry.get()] = static_cast<u32>(p);
    if (byPosition) (*byPosition)[static_cast<u32>(p)] = entry.get();
    p += kFdtRecordFixedSize + static_cast<u64>(entry->ansiName.size());
  }
  return true;
}
}  // namespace

void CPackageDirectory::RegisterFDTFilter(u8 id, IRWFilter* filter) {
  if (id == 0) return;
  CLocker<CCSWrapper> hold(lock_);
  filters_[id] = filter;
}

IRWFilter* CPackageDirectory::GetFDTRWFilter(const PackageHeader& header) {
  IRWFilter* filter = nullptr;
  switch (ChooseFdtFilter(header, filters_, &filter)) {
    case FdtFilterChoice::kNotRegistered:
      LogError(L"[vfs][VFileSys] Get FDT RWFilter Failed, Invalid Filter ID");
      return nullptr;
    case FdtFilterChoice::kKeyRefused:
      LogError(L"[vfs][VFileSys] Get FDT RWFilter Failed, Invalid KeyID [%d]", header.fdtKeyId);
      return nullptr;
    default:
      return filter;
  }
}

bool CPackageDirectory::ParseTable(const std::vector<u8>& table, const PackageHeader& header, PackageRoot* root,
                                   u32* used) {
  i32 count;
  memcpy(&count, table.data(), sizeof count);
  if (count < 0) return false;
  u64 at = kFdtCountSize, size = table.size();
  // Every record takes at least 8 bytes: a count beyond that is a lie, found before any work.
  if (static_cast<u64>(count) > (size - at) / kFilteredRecordPrefixSize) return false;
  IRWFilter* filter = count ? GetFDTRWFilter(header) : nullptr;
  RecordBuffers buffers;
  for (i32 i = 0; i < count; ++i) {
    FdtRecord record;
    if (filter) {
      if (size - at < kFilteredRecordPrefixSize) return false;
      u32 encoded = ReadU32(&table[at]), decoded = ReadU32(&table[at + 4]);
      at += kFilteredRecordPrefixSize;
      // The read position never passes size, so size - at cannot wrap. The decoded length is held
      // to the table's size before DecodeFilteredRecord gets it, and fewer than 60 bytes could not
      // hold a record even with an empty name.
      if (encoded > size - at || decoded > size || decoded < kFdtRecordFixedSize) return false;
      if (!DecodeFilteredRecord(filter, &table[at], encoded, decoded, &record, &buffers)) return false;
      at += encoded;
    } else {
      u32 recordBytes = 0;
      if (!ParsePlainRecord(&table[at], static_cast<u32>(size - at), &record, &recordBytes)) return false;
      at += recordBytes;
    }
    std::unique_ptr<FdtEntry> entry(new FdtEntry);
    if (!EntryNameFromAnsi(record.name, &entry->name)) {
      LogError(L"[vfs][VFileSys] fdt name error");
      return false;
    }
    // The stored bytes are kept beside the wide name, because Positions counts them and BuildTable
    // writes them back. The swap takes them out of the record, so it has to follow the conversion
    // above.
    entry->ansiName.swap(record.name);
    entry->fields = record.fields;
    root->entries.push_back(std::move(entry));
    root->entries.back()->self = std::prev(root->entries.end());
  }
  *used = static_cast<u32>(at);
  return true;
}

i32 CPackageDirectory::ReadFDT(CPackageFile* file, PackageRoot* root) {
  if (file == nullptr || !file->valid() || root == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  const PackageHeader& h = root->header;
  if (h.fdtOffset == 0) {
    ClearFdtEntries(root);
    root->committedTable = 0;
    root->committedTableBytes = 0;
    return 1;
  }
  // CPackageFile seeks and then transfers in two calls on one handle, so the lock is held across
  // both. The filter lookup also reads filters_, which RegisterFDTFilter changes under this lock.
  CLocker<CCSWrapper> hold(lock_);
  u64 fileSize = file->Size();
  if (!IsFdtOffsetValid(h) || !FdtCountFits(h, fileSize) || fileSize - h.fdtOffset > kLargestTable) {
    LogError(L"[vfs][VFileSys] wrong set file offset");
    return 0;
  }
  // The whole table in one transfer; it runs at most to the end of the file.
  std::vector<u8> table(static_cast<size_t>(fileSize - h.fdtOffset));
  if (!file->ReadAt(h.fdtOffset, table.data(), static_cast<u32>(table.size()))) {
    LogError(L"[vfs][VFileSys] read fdt error");
    return 0;
  }
  // The old entries go only after the read succeeded: a failed read leaves them in place, a failed
  // parse leaves none. ParseTable appends, so it needs the empty list.
  ClearFdtEntries(root);
  u32 used = 0;
  if (!ParseTable(table, h, root, &used)) {
    LogError(L"[vfs][VFileSys] fdt data error!");
    ClearFdtEntries(root);
    return 0;
  }
  root->committedTable = h.fdtOffset;
  // Bytes after the last record do not count as table. WriteFDT works out from this number how
  // many units to give back.
  root->committedTableBytes = used;
  return 1;
}

i32 CPackageDirectory::FdtRelink(PackageRoot* root) {
  if (root == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  if (root->entries.empty()) return 1;
  // A table whose links fail leaves no entry behind.
  if (!Relink(root)) {
    ClearFdtEntries(root);
    return 0;
  }
  return 1;
}

bool CPackageDirectory::Relink(PackageRoot* root) {
  std::unordered_map<u32, FdtEntry*> byPosition;
  if (!Positions(*root, root->header.fdtOffset, nullptr, &byPosition)) {
    LogError(L"[vfs][VFileSys] fdt data error!");
    return false;
  }
  u32 lowest = root->header.fdtOffset + kFdtCountSize;
  // A link has to hit the start of a record exactly. 0 leaves the target as it is, which is why
  // the four references are nulled before they are resolved.
  auto resolve = [&](u32 link, FdtEntry** out) {
    if (link == 0) return true;
    auto found = byPosition.find(link);
    if (found == byPosition.end()) return false;
    *out = found->second;
    return true;
  };
  for (const auto& entry : root->entries) {
    const FdtFieldBlock& f = entry->fields;
    for (u32 link : {f.parent, f.next, f.previous, f.firstChild}) {
      if (link != 0 && link < lowest) {
        LogError(L"[vfs][VFileSys] fdt data error!");
        return false;
      }
    }
    entry->parent = entry->next = entry->previous = entry->firstChild = nullptr;
    if (!resolve(f.parent, &entry->parent) || !resolve(f.previous, &entry->previous) ||
        !resolve(f.next, &entry->next) || !resolve(f.firstChild, &entry->firstChild)) {
      LogError(L"[vfs][VFileSys] fdt data error");
      return false;
    }
  }
  if (!CheckTree(root)) {
    LogError(L"[vfs][VFileSys] fdt data error, links do not form a tree");
    return false;
  }
  return true;
}

bool CPackageDirectory::CheckTree(PackageRoot* root) {
  // Chains must agree both ways and every entry must be reached exactly once from the head of
  // the top level: then no walk of the tree can loop.
  FdtEntry* head = nullptr;
  for (const auto& owned : root->entries) {
    FdtEntry* e = owned.get();
    bool isDir = (e->fields.kind & kEntryKindDirectoryBit) != 0;
    if (e->next && (e->next->previous != e || e->next->parent != e->parent)) return false;
    if (e->previous && e->previous->next != e) return false;
    if (e->firstChild && (!isDir || e->firstChild->parent != e || e->firstChild->previous)) return false;
    if (e->parent && !(e->parent->fields.kind & kEntryKindDirectoryBit)) return false;
    // The head of a chain must be its parent's firstChild, or at the top level the only head; a
    // second one would begin a chain that no walk reaches.
    if (e->previous == nullptr) {
      if (e->parent ? e->parent->firstChild != e : head != nullptr) return false;
      if (!e->parent) head = e;
    }
  }
  // The checks above still let a closed ring pass: A and B naming each other as next and previous
  // have no head, so reached stays 0 of 2 and the table is refused. The same walk fills the name
  // indexes and the chain tails.
  size_t reached = 0;
  std::vector<FdtEntry*> pending;
  if (head) pending.push_back(head);
  while (!pending.empty()) {
    FdtEntry* chainStart = pending.back();
    pending.pop_back();
    FdtEntry* parent = chainStart->parent;
    FdtEntry* last = nullptr;
    FdtNameIndex& index = parent ? parent->children : root->topLevel;
    for (FdtEntry* e = chainStart; e; e = e->next) {
      if (++reached > root->entries.size()) return false;
      // The first entry of a folded name wins, as emplace keeps what is there. A duplicate stays
      // in the chain and is written back, but lookups do not find it.
      index.emplace(FoldEntryName(e->name), e);
      if (e->firstChild) pending.push_back(e->firstChild);
      last = e;
    }
    (parent ? parent->lastChild : root->topLast) = last;
  }
  root->topHead = head;
  return reached == root->entries.size();
}

i32 CPackageDirectory::FdtLinkToOffset(PackageRoot* root, u32 tableOffset) {
  if (root == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  std::unordered_map<const FdtEntry*, u32> byEntry;
  if (!Positions(*root, tableOffset, &byEntry, nullptr)) {
    LogError(L"[vfs][VFileSys] error fdtlink2offset");
    return 0;
  }
  auto link = [&](const FdtEntry* to, u32* field) {
    if (to == nullptr) {
      *field = 0;
      return true;
    }
    auto found = byEntry.find(to);
    if (found == byEntry.end()) return false;
    *field = found->second;
    return true;
  };
  // Only the stored numbers change here. The references remain the source, so after a failed
  // commit the next one computes the numbers afresh.
  for (const auto& e : root->entries) {
    FdtFieldBlock& f = e->fields;
    if (!link(e->parent, &f.parent) || !link(e->firstChild, &f.firstChild) || !link(e->next, &f.next) ||
        !link(e->previous, &f.previous)) {
      LogError(L"[vfs][VFileSys] error fdtlink2offset");
      return 0;
    }
  }
  return 1;
}

bool CPackageDirectory::BuildTable(PackageRoot* root, u32 tableOffset, std::vector<u8>* table) {
  if (!FdtLinkToOffset(root, tableOffset)) return false;
  PutU32(static_cast<u32>(root->entries.size()), table);
  IRWFilter* filter = root->entries.empty() ? nullptr : GetFDTRWFilter(root->header);
  RecordBuffers buffers;
  for (const auto& e : root->entries) {
    // A tag overwritten in memory stops the commit while the file is still untouched, since
    // WriteFDT builds the whole table before its first write.
    if (e->headTag != kHeadTag || e->fields.tail != kTailTag) {
      LogError(L"[vfs][VFileSys] fdt data error, some memory access over range");
      return false;
    }
    FdtRecord record{e->ansiName, e->fields};
    if (filter == nullptr) {
      AppendPlainRecord(record, table);
    } else if (!AppendFilteredRecord(filter, record, table, &buffers)) {
      LogError(L"[vfs][VFileSys] WriteFDT error!");
      return false;
    }
  }
  return table->size() <= kLargestTable;
}

i32 CPackageDirectory::WriteFDT(CPackageFile* file, PackageRoot* root) {
  if (file == nullptr || !file->valid() || root == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  if (!root->dirty) return 1;
  CLocker<CCSWrapper> hold(lock_);
  // Work goes on in copies until the header is on disk, so a failure before that leaves the root's
  // header, pending list and dirty flag ready for another try.
  PackageHeader h = root->header;
  std::vector<PendingFree> frees = root->pendingFrees;
  // An emptied tree still gets a table, with count 0, if one was committed before; otherwise the
  // old table would stay in force.
  bool needTable = !root->entries.empty() || root->committedTable != 0;
  u32 tableAt = h.fdtOffset ? h.fdtOffset : kBlockAreaStart;
  if (needTable && h.fdtOffset == root->committedTable && root->committedTable != 0) {
    // The new table goes behind the committed one, which is given back once it is replaced.
    if (IsPackageWritable(h)) {
      // Rounded up so that the block area stays in whole units: a 700-byte table at 1180 with
      // 512-byte units takes 2 of them, so the new table goes to 2204.
      u32 units = (root->committedTableBytes + h.unitSize - 1) / h.unitSize;
      units = units ? units : 1;
      frees.push_back({root->committedTable, units});
      tableAt = root->committedTable + units * h.unitSize;
    } else {
      tableAt = root->committedTable + root->committedTableBytes;
    }
  }
  std::vector<u8> table;
  if (needTable) {
    if (!BuildTable(root, tableAt, &table)) return 0;
    // Without this flush the header could reach the disk first, and a crash would leave it naming
    // a table that is not there yet.
    if (!file->WriteAt(tableAt, table.data(), static_cast<u32>(table.size())) || !file->Flush()) {
      LogError(L"[vfs][VFileSys] WriteFDT error!");
      return 0;
    }
    h.fdtOffset = tableAt;
  }
  if (!file->WriteAt(0, &h, sizeof h) || !file->Flush()) {
    LogError(L"[vfs][VFileSys] write vfs head error");
    return 0;
  }
  // Committed. The freed blocks can now be listed: each record is written, then one more header.
  root->header = h;
  root->committedTable = needTable ? tableAt : 0;
  root->committedTableBytes = static_cast<u32>(table.size());
  // The list now includes the replaced table. If a step below fails, it stays pending and dirty
  // stays set, so the next commit links the blocks again from the unchanged firstFree.
  root->pendingFrees = frees;
  if (!frees.empty()) {
    u32 head = h.firstFree, units = h.freeUnits;
    for (const PendingFree& f : frees) {
      // These records overwrite space the former header still used, so they wait until the new one
      // is on disk. Each points to the head before it: from an empty list, 668 with 1 unit and
      // then 1180 with 2 give the order 1180, 668 and 3 more units.
      FreeBlockRecord record = {kFreeTag, f.units, head};
      if (!file->WriteAt(f.offset, &record, sizeof record)) {
        LogError(L"[vfs][VFileSys] write file error!");
        return 0;
      }
      head = f.offset;
      units += f.units;
    }
    h.firstFree = head;
    h.freeUnits = units;
    // The records are flushed first, so that the header does not reach the disk ahead of the free
    // list it names.
    if (!file->Flush() || !file->WriteAt(0, &h, sizeof h) || !file->Flush()) {
      LogError(L"[vfs][VFileSys] write vfs head error");
      return 0;
    }
    root->header = h;
    root->pendingFrees.clear();
  }
  root->dirty = false;
  return 1;
}

}  // namespace Vorel
