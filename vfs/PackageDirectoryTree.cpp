// Lookup, creation and removal of entries in the tree of a package.
#include <wchar.h>

#include "framework/Locker.h"
#include "vfs/FdtRecord.h"
#include "vfs/PackageDirectory.h"

namespace Vorel {

std::wstring FoldEntryName(const std::wstring& name) {
  std::wstring folded = name;
  for (wchar_t& c : folded) {
    // Other letters are compared as they are, whatever the locale. Index keys and lookups must
    // both pass through this function, or equal names stop matching.
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return folded;
}

namespace {
// The first entry of the name in a chain, or null.
FdtEntry* FirstNamed(FdtEntry* chain, const std::wstring& folded) {
  // Chain order decides among equal names, in line with the index, which holds just one of them.
  for (FdtEntry* e = chain; e; e = e->next) {
    if (FoldEntryName(e->name) == folded) return e;
  }
  return nullptr;
}
}  // namespace

FdtEntry* CPackageDirectory::FindFdtEntry(PackageRoot* root, const wchar_t* path, i32 create) {
  if (root == nullptr || path == nullptr) {
    LogError(L"[vfs][VFileSys] param error!");
    return nullptr;
  }
  FdtEntry* parent = nullptr;
  const wchar_t* at = path;
  while (true) {
    while (*at == L'\\') ++at;
    if (*at == 0) return nullptr;  // an empty path, or an empty last name
    const wchar_t* end = wcschr(at, L'\\');
    if (end == nullptr) end = at + wcslen(at);
    std::wstring name(at, end);
    bool last = *end == 0;
    bool onlySlashLeft = *end == L'\\' && end[1] == 0;
    FdtNameIndex& index = parent ? parent->children : root->topLevel;
    auto found = index.find(FoldEntryName(name));
    FdtEntry* entry = found == index.end() ? nullptr : found->second;
    if (entry) {
      // The last name may be of either kind. Before a backslash the entry has to be a folder, so a
      // file there ends the lookup with null.
      if (last) return entry;
      if (!(entry->fields.kind & kEntryKindDirectoryBit)) return nullptr;
      if (onlySlashLeft) return entry;
    } else {
      if (!create) return nullptr;
      std::unique_ptr<FdtEntry> made(new FdtEntry);
      // The name is converted before anything is linked, so a refused name adds no entry; folders
      // made for earlier names of the path stay.
      if (!EntryNameToAnsi(name.c_str(), &made->ansiName)) {
        LogError(L"[vfs][VFileSys] invalid entry name [%s]", name.c_str());
        return nullptr;
      }
      made->name = name;
      made->fields = NewFieldBlock(last ? kEntryKindFile : kEntryKindDirectory);
      made->parent = parent;
      // A reference to the tail slot of the parent or the root. The old tail must get its next
      // link before the slot is overwritten below.
      FdtEntry*& lastInChain = parent ? parent->lastChild : root->topLast;
      made->previous = lastInChain;
      entry = made.get();
      if (lastInChain) {
        lastInChain->next = entry;
      } else if (parent) {
        parent->firstChild = entry;
      } else {
        root->topHead = entry;
      }
      lastInChain = entry;
      index.emplace(FoldEntryName(name), entry);
      root->entries.push_back(std::move(made));
      entry->self = std::prev(root->entries.end());
      root->dirty = true;
      if (last || onlySlashLeft) return entry;
    }
    parent = entry;
    at = end;
  }
}

// Takes the entry out of its chain and name index but leaves it in root->entries. Its firstChild
// is kept, because FreeFdtEntry still has to walk the folder.
void CPackageDirectory::Unlink(PackageRoot* root, FdtEntry* entry) {
  FdtEntry* parent = entry->parent;
  if (entry->previous) {
    entry->previous->next = entry->next;
  } else if (parent) {
    parent->firstChild = entry->next;
  } else {
    root->topHead = entry->next;
  }
  if (entry->next) entry->next->previous = entry->previous;
  FdtEntry*& lastInChain = parent ? parent->lastChild : root->topLast;
  if (lastInChain == entry) lastInChain = entry->previous;
  FdtNameIndex& index = parent ? parent->children : root->topLevel;
  // The chain is already closed here, so the search for a namesake cannot return this entry. If
  // the index holds a different entry of the name, it is left alone.
  std::wstring folded = FoldEntryName(entry->name);
  auto found = index.find(folded);
  if (found != index.end() && found->second == entry) {
    // A later entry of the same name, if any, is found from now on.
    FdtEntry* other = FirstNamed(parent ? parent->firstChild : root->topHead, folded);
    if (other) {
      found->second = other;
    } else {
      index.erase(found);
    }
  }
  entry->parent = entry->next = entry->previous = nullptr;
}

i32 CPackageDirectory::FreeFdtEntry(OpenPackage* package, FdtEntry* entry, i32 fileMode) {
  if (package == nullptr || !package->file) {
    LogError(L"[vfs][VFileSys] param error!");
    return 0;
  }
  if (fileMode ? entry == nullptr : entry != nullptr && (entry->fields.kind & kEntryKindFileBit)) return 0;
  CLocker<CCSWrapper> hold(lock_);
  PackageRoot& root = package->root;
  // The tree is unlinked before any block is given back: a damaged chain is then only leaked
  // (and logged), never left half in the tree.
  std::vector<FdtEntry*> doomed;
  if (entry) {
    Unlink(&root, entry);
    std::vector<FdtEntry*> pending;
    if (entry->firstChild) pending.push_back(entry->firstChild);
    // The walk began at firstChild, so the siblings of entry stay out of it. An explicit stack
    // keeps deep nesting off the call stack.
    while (!pending.empty()) {
      FdtEntry* cur = pending.back();
      pending.pop_back();
      for (; cur; cur = cur->next) {
        doomed.push_back(cur);
        if (cur->firstChild) pending.push_back(cur->firstChild);
      }
    }
    doomed.push_back(entry);
  } else {
    for (const auto& e : root.entries) doomed.push_back(e.get());
  }
  for (FdtEntry* e : doomed) {
    if (!blocks_.FreeBlockChain(&root, package->file.get(), e->fields.firstBlock)) {
      LogError(L"[vfs][VFileSys] free file block error");
    }
  }
  if (entry) {
    // Erasing destroys the entry, so this follows the last use of its links and its firstBlock.
    for (FdtEntry* e : doomed) root.entries.erase(e->self);
  } else {
    ClearFdtEntries(&root);
  }
  root.dirty = true;
  return 1;
}

void CPackageDirectory::ClearFdtEntries(PackageRoot* root) {
  if (root == nullptr) return;
  // The list owns the entries, while the heads and the index hold bare pointers to them and must
  // go too. No block is given back and dirty is not set.
  root->entries.clear();
  root->topHead = root->topLast = nullptr;
  root->topLevel.clear();
}

}  // namespace Vorel
