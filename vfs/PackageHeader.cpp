/*
 * Reads, writes and judges the fixed header at the start of a package file, and does the
 * arithmetic for the block area that runs from kBlockAreaStart up to fdtOffset. Both transfers go
 * through TransferAtStart. The remaining functions keep no state and work on a header or plain
 * sizes, so offsets taken from a damaged file can be checked before they are used.
 */
#include "vfs/PackageHeader.h"

#include <string.h>

namespace Vorel {

namespace {
enum : u32 { kFilterIdCount = 256 };

// A short transfer counts as failure even when the call itself succeeds: ReadFile on a 100-byte
// file returns TRUE with done at 100.
i32 TransferAtStart(HANDLE file, void* bytes, bool write) {
  if (file == INVALID_HANDLE_VALUE || file == nullptr) return 0;
  LARGE_INTEGER start = {};
  if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) return 0;
  DWORD done = 0;
  BOOL ok = write ? WriteFile(file, bytes, kPackageHeaderSize, &done, nullptr)
                  : ReadFile(file, bytes, kPackageHeaderSize, &done, nullptr);
  return ok && done == kPackageHeaderSize;
}
}  // namespace

void InitPackageHeader(PackageHeader* header) {
  memset(header, 0, sizeof *header);
  header->magic = kPackageMagic;
  header->unitSize = kDefaultUnitSize;
  header->dataFilter = kDataFilterZlib;
  header->fdtFilterId = kFdtFilterCoder;
  header->fdtKeyId = kDefaultFdtKeyId;
}

i32 ReadPackageHeader(HANDLE file, PackageHeader* header) {
  // Reading into a local leaves the caller's header untouched when the file is too short.
  PackageHeader read;
  if (header == nullptr || !TransferAtStart(file, &read, false)) return 0;
  *header = read;
  return 1;
}

i32 WritePackageHeader(HANDLE file, const PackageHeader& header) {
  PackageHeader copy = header;
  return TransferAtStart(file, &copy, true);
}

DataFilterKind ChooseDataFilter(const PackageHeader& header) {
  // infoB outranks dataFilter, so a header with dataFilter zlib still gives LZMA when infoB holds
  // kInfoBSelectsLzma.
  if (header.infoB == kInfoBSelectsLzma) return DataFilterKind::kLzma;
  if (header.dataFilter == kDataFilterZlib) return DataFilterKind::kZlib;
  if (header.dataFilter == kDataFilterLzma) return DataFilterKind::kLzma;
  return DataFilterKind::kNone;
}

FdtFilterChoice ChooseFdtFilter(const PackageHeader& header, IRWFilter* const* filtersById, IRWFilter** filter) {
  *filter = nullptr;
  static_assert(sizeof header.fdtFilterId == 1 && kFilterIdCount == 256, "every id has a slot");
  IRWFilter* registered = filtersById ? filtersById[header.fdtFilterId] : nullptr;
  if (registered == nullptr) return FdtFilterChoice::kNotRegistered;
  if (!registered->SetKey(header.fdtKeyId)) return FdtFilterChoice::kKeyRefused;
  *filter = registered;
  return FdtFilterChoice::kFiltered;
}

i32 IsFdtOffsetValid(const PackageHeader& header) {
  return header.fdtOffset == 0 || header.fdtOffset >= kBlockAreaStart;
}

i32 FdtCountFits(const PackageHeader& header, u64 fileSize) {
  return header.fdtOffset == 0 || SpanWithinFile(header.fdtOffset, kFdtCountSize, fileSize);
}

i32 IsPackageWritable(const PackageHeader& header) {
  // The offset check comes first because an fdtOffset between 1 and 155 would wrap in the
  // subtraction below.
  if (header.unitSize < kMinWritableUnitSize || !IsFdtOffsetValid(header)) return 0;
  return header.fdtOffset == 0 || (header.fdtOffset - kBlockAreaStart) % header.unitSize == 0;
}

i32 IsBlockOffset(const PackageHeader& header, u32 offset) {
  if (header.unitSize == 0 || offset < kBlockAreaStart || offset >= header.fdtOffset) return 0;
  return (offset - kBlockAreaStart) % header.unitSize == 0;
}

i32 BlockFitsArea(const PackageHeader& header, u32 offset, u32 units) {
  if (units == 0 || !IsBlockOffset(header, offset)) return 0;
  // Widened to 64 bits so a huge unit count cannot wrap to a small end. With 512-byte units and
  // fdtOffset 1180, offset 668 takes 1 unit (it ends at 1180) but not 2.
  return static_cast<u64>(offset) + static_cast<u64>(units) * header.unitSize <= header.fdtOffset;
}

u32 MaxBlocksInArea(const PackageHeader& header) {
  if (header.unitSize == 0 || header.fdtOffset <= kBlockAreaStart) return 0;
  return (header.fdtOffset - kBlockAreaStart) / header.unitSize;
}

i32 SpanWithinFile(u64 offset, u64 length, u64 fileSize) {
  // Subtracting after the first test avoids offset + length, which could overflow.
  return offset <= fileSize && length <= fileSize - offset;
}

u32 UnitsForData(u32 unitSize, u32 dataBytes) {
  if (unitSize == 0) return 0;
  u64 whole = static_cast<u64>(dataBytes) + kFileBlockHeaderSize;
  // Rounds up: with 512-byte units, 496 bytes plus the 16-byte header make 1 unit, 497 make 2.
  u64 units = (whole + unitSize - 1) / unitSize;
  return units > 0xFFFFFFFFull ? 0 : static_cast<u32>(units);
}

u64 BlockCapacity(u32 unitSize, u32 units) {
  u64 whole = static_cast<u64>(unitSize) * units;
  return whole < kFileBlockHeaderSize ? 0 : whole - kFileBlockHeaderSize;
}

}  // namespace Vorel
