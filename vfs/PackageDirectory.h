#pragma once
#include <vector>

#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vfs/PackageBlocks.h"
#include "vfs/PackageRoot.h"
#include "vorel/IRWFilter.h"

namespace Vorel {

// The directory table of a package and its tree of entries: loading, lookup with creation,
// removal, and the commit that writes the table and then the header that names it.
class CPackageDirectory : public TLogHelp<CPackageDirectory, kVFileSysLogId> {
 public:
  enum : u32 { kFilterIdCount = 256 };
  CPackageDirectory(CCSWrapper& lock, CPackageBlocks& blocks) : lock_(lock), blocks_(blocks) {}

  // Id 0 is ignored; a later filter replaces an earlier one (neither is released here).
  void RegisterFDTFilter(u8 id, IRWFilter* filter);
  // The header's table filter with its key set, or null (plain records).
  IRWFilter* GetFDTRWFilter(const PackageHeader& header);

  // Replaces the root's entries by the table's records; all or nothing.
  i32 ReadFDT(CPackageFile* file, PackageRoot* root);
  // Turns the loaded links into references and checks that they form one tree.
  i32 FdtRelink(PackageRoot* root);
  // Sets every entry's link fields to the positions the records get in a table at tableOffset.
  i32 FdtLinkToOffset(PackageRoot* root, u32 tableOffset);
  // Commits a changed package: the table behind the block area, then the header naming it,
  // then the blocks given back during the session join the free list. The header on disk names
  // a whole table at every moment. Nothing is written when nothing changed.
  i32 WriteFDT(CPackageFile* file, PackageRoot* root);

  // Looks up a path of backslash-separated names (A-Z folded); with create, missing folders
  // and the last name as a file (a folder when the path ends in a backslash) are made.
  FdtEntry* FindFdtEntry(PackageRoot* root, const wchar_t* path, i32 create);
  // Removes a file (fileMode) or a folder with all inside it, or with no entry the whole tree.
  i32 FreeFdtEntry(OpenPackage* package, FdtEntry* entry, i32 fileMode);
  void ClearFdtEntries(PackageRoot* root);

 private:
  bool ParseTable(const std::vector<u8>& table, const PackageHeader& header, PackageRoot* root, u32* used);
  bool Relink(PackageRoot* root);
  bool CheckTree(PackageRoot* root);
  bool BuildTable(PackageRoot* root, u32 tableOffset, std::vector<u8>* table);
  void Unlink(PackageRoot* root, FdtEntry* entry);

  CCSWrapper& lock_;
  CPackageBlocks& blocks_;
  IRWFilter* filters_[kFilterIdCount] = {};
};

// A name with the letters A-Z lowered, as lookups compare names.
std::wstring FoldEntryName(const std::wstring& name);

}  // namespace Vorel
