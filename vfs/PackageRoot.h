#pragma once
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "vfs/PackageFile.h"
#include "vfs/PackageFormat.h"

namespace Vorel {

struct FdtEntry;
typedef std::list<std::unique_ptr<FdtEntry>> FdtEntryList;
// Children by name with the letters A-Z folded: the first entry of that name in chain order.
typedef std::unordered_map<std::wstring, FdtEntry*> FdtNameIndex;

// One file or folder of a package in memory. The four references are the live tree; the link
// fields of `fields` hold positions only between a load and the next relink or save.
struct FdtEntry {
  FdtEntry* parent = nullptr;
  FdtEntry* next = nullptr;
  FdtEntry* previous = nullptr;
  FdtEntry* firstChild = nullptr;
  u32 index = 0;
  u32 headTag = kHeadTag;
  std::wstring name;
  FdtFieldBlock fields = {};
  // The name as stored: positions are computed from these bytes, and a save writes them again.
  std::string ansiName;
  FdtEntry* lastChild = nullptr;
  FdtNameIndex children;
  FdtEntryList::iterator self;  // its place in the root's list
};

// A block given back during a session: it joins the free list only once the table that no
// longer uses it is committed, so that a crash never leaves a committed file sharing a block.
struct PendingFree {
  u32 offset;
  u32 units;
};

struct PackageRoot {
  PackageHeader header = {};  // in memory: fdtOffset is the end of the block area
  FdtEntryList entries;       // table order
  FdtEntry* topHead = nullptr;
  FdtEntry* topLast = nullptr;
  FdtNameIndex topLevel;
  // The table the header on disk names; blocks are appended behind it, never over it.
  u32 committedTable = 0;
  u32 committedTableBytes = 0;
  std::vector<PendingFree> pendingFrees;
  bool dirty = false;  // something differs from what is on disk
};

enum : u32 { kOpenReadOnly = 0, kOpenReadWrite = 1, kOpenAlways = 2, kCreateAlways = 3 };

// A package opened as a working root.
struct OpenPackage {
  std::unique_ptr<CPackageFile> file;
  PackageRoot root;
  std::wstring path;
  u32 mode = kOpenReadOnly;
};

}  // namespace Vorel
