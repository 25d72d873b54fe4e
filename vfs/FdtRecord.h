#pragma once
#include <string>
#include <vector>

#include "vfs/PackageHeader.h"

namespace Vorel {

// One directory record as stored: the name's ANSI bytes exactly as read or as they will be
// written (positions come from these lengths, never from a new conversion) and the field block.
struct FdtRecord {
  std::string name;
  FdtFieldBlock fields;
};

// A field block of a new entry: all zero but the tail tag.
FdtFieldBlock NewFieldBlock(u32 kind);

// One path component: not empty, not "." or "..", no '\', '/', ':' or control character.
i32 IsValidEntryName(const wchar_t* name);
// A new name in the ANSI code page; 0 for an invalid name or one the code page cannot hold
// (it would come back as another name).
i32 EntryNameToAnsi(const wchar_t* name, std::string* ansi);
// A stored name in UTF-16; 0 when it holds a zero byte or is not a valid name.
i32 EntryNameFromAnsi(const std::string& ansi, std::wstring* name);

// Plain form: tag, name length, name, field block (60 + n bytes).
void AppendPlainRecord(const FdtRecord& record, std::vector<u8>* out);
// Reads one plain record from the first length bytes; *used is its size. 0 for a short record,
// a wrong tag or a missing tail tag.
i32 ParsePlainRecord(const u8* data, u32 length, FdtRecord* record, u32* used);

// The two buffers a filtered record passes through, kept by a caller that codes a whole table
// (one pair instead of a pair per record); released with it.
struct RecordBuffers {
  RecordBuffers() = default;
  ~RecordBuffers();
  RecordBuffers(const RecordBuffers&) = delete;
  RecordBuffers& operator=(const RecordBuffers&) = delete;
  IBuffer* plain = nullptr;
  IBuffer* coded = nullptr;
};

// Filtered form: encoded length e, decoded length 60 + n, then the plain record through the
// filter's PreSave.
i32 AppendFilteredRecord(IRWFilter* filter, const FdtRecord& record, std::vector<u8>* out,
                         RecordBuffers* buffers = nullptr);
// Decodes e encoded bytes that claim decodedLength plain bytes; the result must be exactly one
// plain record of that length.
i32 DecodeFilteredRecord(IRWFilter* filter, const u8* encoded, u32 encodedLength, u32 decodedLength,
                         FdtRecord* record, RecordBuffers* buffers = nullptr);

// RecordPosition of each record: FDT offset + 4 + the plain sizes of the records before it.
// 0 when a position would not fit 32 bits.
i32 ComputeRecordPositions(u32 fdtOffset, const std::vector<FdtRecord>& records, std::vector<u32>* positions);

}  // namespace Vorel
