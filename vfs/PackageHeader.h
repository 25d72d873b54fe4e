#pragma once
#include <windows.h>

#include "vfs/PackageFormat.h"
#include "vorel/IRWFilter.h"

namespace Vorel {

// The header of a new package: magic, 512-byte units, zlib data, coder table with key 0, rest 0.
void InitPackageHeader(PackageHeader* header);
// All 156 bytes at offset 0, reserved ones included, so a rewrite keeps them; 0 on a short transfer.
i32 ReadPackageHeader(HANDLE file, PackageHeader* header);
i32 WritePackageHeader(HANDLE file, const PackageHeader& header);

enum class DataFilterKind { kZlib, kLzma, kNone };
DataFilterKind ChooseDataFilter(const PackageHeader& header);

enum class FdtFilterChoice { kFiltered, kNotRegistered, kKeyRefused };
// The table filter registered under the header's filter id (filtersById has 256 slots) once it
// has taken the header's key; otherwise *filter is null and the table is plain.
FdtFilterChoice ChooseFdtFilter(const PackageHeader& header, IRWFilter* const* filtersById, IRWFilter** filter);

// FDT offset 0 (no table) or at least 156; 1-155 would put appended blocks into the header.
i32 IsFdtOffsetValid(const PackageHeader& header);
// The table's count lies within a file of fileSize bytes (always so for FDT offset 0).
i32 FdtCountFits(const PackageHeader& header, u64 fileSize);
// File data may be written: units of at least 16 bytes and a block area of whole units.
i32 IsPackageWritable(const PackageHeader& header);
// offset starts a unit inside the block area [156, FDT offset).
i32 IsBlockOffset(const PackageHeader& header, u32 offset);
// A block of units units (at least 1) at a block offset ends within the block area.
i32 BlockFitsArea(const PackageHeader& header, u32 offset, u32 units);
// How many blocks the block area can hold at most: the cap of every walk through it.
u32 MaxBlocksInArea(const PackageHeader& header);
i32 SpanWithinFile(u64 offset, u64 length, u64 fileSize);

// Units a block needs for dataBytes (16-byte header included); 0 when the unit size is 0 or the
// count does not fit 32 bits.
u32 UnitsForData(u32 unitSize, u32 dataBytes);
// Data bytes a block of units units holds.
u64 BlockCapacity(u32 unitSize, u32 units);

}  // namespace Vorel
