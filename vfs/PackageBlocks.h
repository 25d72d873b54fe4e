#pragma once
#include "framework/CSWrapper.h"
#include "framework/LogClient.h"
#include "vfs/PackageRoot.h"
#include "vorel/IBuffer.h"
#include "vorel/IRWFilter.h"

namespace Vorel {

enum : u32 { kVFileSysLogId = 259 };

// The block layer of the package file system: a file's bytes as a chain of blocks, written into
// its own chain first, then free blocks from the head of the free list, then appended behind
// the block area. Blocks given back wait in the root's pending list until the next commit.
class CPackageBlocks : public TLogHelp<CPackageBlocks, kVFileSysLogId> {
 public:
  // With keepReading, a read gives up between blocks once the value turns 0.
  CPackageBlocks(CCSWrapper& lock, IRWFilter* zlib, IRWFilter* lzma, const volatile LONG* keepReading = nullptr)
      : lock_(lock), zlib_(zlib), lzma_(lzma), keepReading_(keepReading) {}
  ~CPackageBlocks();
  CPackageBlocks(const CPackageBlocks&) = delete;
  CPackageBlocks& operator=(const CPackageBlocks&) = delete;

  // Stores data as the entry's chain; the entry changes only on success.
  i32 WriteRawFile(OpenPackage* package, FdtEntry* entry, IBuffer* data);
  // The entry's stored bytes as a new buffer (empty for an empty file), or null (also when the
  // read was given up).
  IBuffer* ReadRawFile(OpenPackage* package, FdtEntry* entry);
  // Gives every block of the chain back (pending until the commit); 0 when the chain is damaged
  // (the blocks before the damage are given back, the rest is left alone).
  i32 FreeBlockChain(PackageRoot* root, CPackageFile* file, u32 first);
  IRWFilter* GetDataFilter(const PackageHeader& header);
  i32 WriteFileData(OpenPackage* package, FdtEntry* entry, IBuffer* data);
  IBuffer* ReadFileData(OpenPackage* package, FdtEntry* entry);
  // Before writing into a package: every file's chain must be sound and no block may serve two
  // chains (0 otherwise); a free list that is damaged or overlaps a chain is dropped (it leaks).
  i32 VerifyBlocks(CPackageFile* file, PackageRoot* root);

 private:
  struct Planned {
    u32 offset, units, n;
    bool appended;
  };
  struct Chain;
  bool WalkChain(CPackageFile* file, const PackageHeader& header, u32 first, Chain* chain);
  bool WritePlan(CPackageFile* file, const PackageHeader& header, const std::vector<Planned>& plan, const u8* data);
  // The filtered form of one file is made in a buffer kept from write to write (small ones only).
  IBuffer* TakeSpare(u32 size);
  void GiveBackSpare(IBuffer* buffer);

  CCSWrapper& lock_;
  IRWFilter* zlib_;
  IRWFilter* lzma_;
  const volatile LONG* keepReading_;
  std::vector<u8> blockBytes_;
  IBuffer* spare_ = nullptr;
};

}  // namespace Vorel
