#pragma once
// The bytes of a package file (".vfs"); docs/package-format.md draws the layout. Reader and
// writer take every size, offset and tag from here.
//
//   offset 0     PackageHeader (156 bytes)
//   offset 156   block area: data blocks and free blocks, each a whole number of units
//   FDT offset   count, then one record per entry (plain, or passed through the table filter)
#include <stddef.h>

#include "vorel/Types.h"

namespace Vorel {

typedef unsigned long long u64;

enum : u32 {
  kPackageMagic = 0x20736676,  // "vfs "; written, never examined
  kHeadTag = 0x68656164,       // data block and directory record
  kFreeTag = 0x66726565,       // free block
  kTailTag = 0x7461696c,       // end of a record's field block
  kPackageHeaderSize = 156,
  kBlockAreaStart = kPackageHeaderSize,
  kDefaultUnitSize = 512,
  // A unit must hold at least a block header; smaller ones make a package read-only.
  kMinWritableUnitSize = 16,
  kFileBlockHeaderSize = 16,
  kFreeBlockRecordSize = 12,
  kFdtCountSize = 4,
  kFdtFieldBlockSize = 52,
  kFdtRecordHeadSize = 8,  // tag and name length
  kFdtRecordFixedSize = kFdtRecordHeadSize + kFdtFieldBlockSize,  // 60 + name bytes
  kFilteredRecordPrefixSize = 8,  // encoded length, decoded length
  kInfoBSelectsLzma = 2,          // info B = 2 forces the LZMA data filter
  kEntryKindFile = 1,
  kEntryKindDirectory = 2,
  kEntryKindFileBit = 1,
  kEntryKindDirectoryBit = 2,
};

// Header byte 66.
enum : u8 { kDataFilterZlib = 0, kDataFilterLzma = 1, kDataFilterNone = 2 };
// Header byte 67: the table filter registered under id 1 is the letter coder.
enum : u8 { kFdtFilterNone = 0, kFdtFilterCoder = 1, kDefaultFdtKeyId = 0 };

// The letter coder's alphabets, by key id. They are part of the format: a table written with one
// set reads only with the same set, so they are fixed here rather than configurable.
enum : u32 { kCoderKeyCount = 5, kCoderAlphabetSize = 16 };
extern const char kCoderAlphabets[kCoderKeyCount][kCoderAlphabetSize + 1];

#pragma pack(push, 1)
struct PackageHeader {
  u32 magic;
  u32 infoA;      // the package user's; no meaning here
  u32 unitSize;   // allocation unit in bytes
  u32 infoB;      // the package user's; kInfoBSelectsLzma also picks the data filter
  u32 freeUnits;  // units held by all free blocks
  u32 firstFree;  // head of the free list, 0 for none
  u32 fdtOffset;  // table offset = end of the block area; 0: no table, no entries
  u8 reserved1[38];  // kept as read
  u8 dataFilter;
  u8 fdtFilterId;
  u8 fdtKeyId;
  u8 reserved2[87];  // kept as read
};

struct FileBlockHeader {
  u32 tag;        // kHeadTag
  u32 units;      // whole block, this header included
  u32 next;       // next block of the file, 0 for its last
  u32 dataBytes;  // at most units x unit size - 16
};

struct FreeBlockRecord {
  u32 tag;  // kFreeTag
  u32 units;
  u32 nextFree;
};

struct FdtFieldBlock {
  u32 fileSize;    // before the data filter; 0 for a directory
  u32 storedSize;  // bytes in the block chain
  u32 kind;        // kEntryKindFile, kEntryKindDirectory
  u32 firstBlock;  // 0: no chain
  // Links: RecordPosition of the linked record, 0 for none.
  u32 parent;
  u32 next;
  u32 previous;
  u32 firstChild;
  u8 reserved[16];  // kept as read
  u32 tail;         // kTailTag
};
#pragma pack(pop)

static_assert(sizeof(PackageHeader) == kPackageHeaderSize, "package header size");
static_assert(offsetof(PackageHeader, unitSize) == 8 && offsetof(PackageHeader, infoB) == 12 &&
                  offsetof(PackageHeader, freeUnits) == 16 && offsetof(PackageHeader, firstFree) == 20 &&
                  offsetof(PackageHeader, fdtOffset) == 24 && offsetof(PackageHeader, reserved1) == 28 &&
                  offsetof(PackageHeader, dataFilter) == 66 && offsetof(PackageHeader, fdtFilterId) == 67 &&
                  offsetof(PackageHeader, fdtKeyId) == 68 && offsetof(PackageHeader, reserved2) == 69,
              "package header layout");
static_assert(sizeof(FileBlockHeader) == kFileBlockHeaderSize && offsetof(FileBlockHeader, next) == 8 &&
                  offsetof(FileBlockHeader, dataBytes) == 12,
              "file block header layout");
static_assert(sizeof(FreeBlockRecord) == kFreeBlockRecordSize && offsetof(FreeBlockRecord, nextFree) == 8,
              "free block record layout");
static_assert(kFdtRecordFixedSize == 60, "a plain record is 60 bytes and its name");
static_assert(sizeof(FdtFieldBlock) == kFdtFieldBlockSize && offsetof(FdtFieldBlock, firstBlock) == 12 &&
                  offsetof(FdtFieldBlock, parent) == 16 && offsetof(FdtFieldBlock, firstChild) == 28 &&
                  offsetof(FdtFieldBlock, reserved) == 32 && offsetof(FdtFieldBlock, tail) == 48,
              "field block layout");

}  // namespace Vorel
