/*
 * Converts file table records between memory and their stored form, either plain or passed through
 * an IRWFilter. A plain record is a head tag, the name length, the name bytes and a fixed field
 * block that ends in a tail tag. The filtered form puts the encoded and the plain length in front
 * of the encoded bytes, and decoding checks the result against that plain length. Names are held
 * in the ANSI code page and are accepted only if they survive the way there and back.
 * RecordBuffers lets a run of records share two work buffers.
 */
#include "vfs/FdtRecord.h"

#include <string.h>
#include <wchar.h>

#include "vorel/IBuffer.h"

namespace Vorel {

namespace {
enum : u32 { kBufferOwnerId = 0, kLargestBuffer = 0x7FFFFFFE };
enum : wchar_t { kFirstPrintable = 0x20 };

void AppendU32(u32 value, std::vector<u8>* out) {
  const u8* bytes = reinterpret_cast<const u8*>(&value);
  out->insert(out->end(), bytes, bytes + sizeof value);
}

u32 ReadU32(const u8* data) {
  u32 value;
  memcpy(&value, data, sizeof value);
  return value;
}
}  // namespace

FdtFieldBlock NewFieldBlock(u32 kind) {
  FdtFieldBlock fields;
  // The block is written out as raw memory, so zeroing it whole also gives any padding bytes a
  // fixed value.
  memset(&fields, 0, sizeof fields);
  fields.kind = kind;
  fields.tail = kTailTag;
  return fields;
}

i32 IsValidEntryName(const wchar_t* name) {
  if (name == nullptr || name[0] == 0 || wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return 0;
  for (const wchar_t* c = name; *c; ++c) {
    if (*c < kFirstPrintable || *c == L'\\' || *c == L'/' || *c == L':') return 0;
  }
  return 1;
}

i32 EntryNameToAnsi(const wchar_t* name, std::string* ansi) {
  if (!IsValidEntryName(name)) return 0;
  int length = static_cast<int>(wcslen(name));
  BOOL usedDefault = FALSE;
  int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, length, nullptr, 0, nullptr, &usedDefault);
  // usedDefault is set when a character has no counterpart in the code page. WC_NO_BEST_FIT_CHARS
  // keeps look-alikes from being put in silently.
  if (bytes <= 0 || usedDefault) return 0;
  std::string converted(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, name, length, &converted[0], bytes, nullptr, &usedDefault);
  // A name that does not come back unchanged would be stored as another name.
  std::wstring back;
  if (usedDefault || !EntryNameFromAnsi(converted, &back) || back != name) return 0;
  ansi->swap(converted);
  return 1;
}

i32 EntryNameFromAnsi(const std::string& ansi, std::wstring* name) {
  // A zero byte inside the name would end the c_str() check below early and hide whatever follows
  // it.
  if (ansi.empty() || memchr(ansi.data(), 0, ansi.size()) != nullptr || ansi.size() > kLargestBuffer) return 0;
  int length = static_cast<int>(ansi.size());
  int chars = MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, nullptr, 0);
  if (chars <= 0) return 0;
  std::wstring converted(static_cast<size_t>(chars), L'\0');
  MultiByteToWideChar(CP_ACP, 0, ansi.data(), length, &converted[0], chars);
  if (!IsValidEntryName(converted.c_str())) return 0;
  // Swapped in only after every check, so a refused name leaves the caller's string as it was.
  name->swap(converted);
  return 1;
}

void AppendPlainRecord(const FdtRecord& record, std::vector<u8>* out) {
  AppendU32(kHeadTag, out);
  AppendU32(static_cast<u32>(record.name.size()), out);
  out->insert(out->end(), record.name.begin(), record.name.end());
  const u8* fields = reinterpret_cast<const u8*>(&record.fields);
  out->insert(out->end(), fields, fields + sizeof record.fields);
}

i32 ParsePlainRecord(const u8* data, u32 length, FdtRecord* record, u32* used) {
  if (data == nullptr || length < kFdtRecordFixedSize || ReadU32(data) != kHeadTag) return 0;
  u32 nameLength = ReadU32(data + 4);
  // The length is already known to cover the fixed part, so the subtraction cannot wrap. Adding
  // nameLength to the fixed size instead could overflow for a huge value.
  if (nameLength > length - kFdtRecordFixedSize) return 0;
  FdtFieldBlock fields;
  memcpy(&fields, data + kFdtRecordHeadSize + nameLength, sizeof fields);
  if (fields.tail != kTailTag) return 0;
  record->name.assign(reinterpret_cast<const char*>(data + kFdtRecordHeadSize), nameLength);
  record->fields = fields;
  *used = kFdtRecordFixedSize + nameLength;
  return 1;
}

RecordBuffers::~RecordBuffers() {
  if (plain) plain->Release();
  if (coded) coded->Release();
}

namespace {
// A buffer of at least size bytes and that length: the kept one when it is large enough.
IBuffer* Sized(IBuffer** kept, u32 size) {
  if (size > kLargestBuffer) return nullptr;
  // A kept buffer that is too small is released and made anew; its old content is not carried
  // over, so callers fill it after this call.
  if (*kept != nullptr && static_cast<u32>((*kept)->GetCapacity()) < size) {
    (*kept)->Release();
    *kept = nullptr;
  }
  if (*kept == nullptr) *kept = CreateBuffer(static_cast<i32>(size), kBufferOwnerId);
  if (*kept != nullptr) (*kept)->SetLength(static_cast<i32>(size));
  return *kept;
}
}  // namespace

i32 AppendFilteredRecord(IRWFilter* filter, const FdtRecord& record, std::vector<u8>* out, RecordBuffers* buffers) {
  std::vector<u8> plain;
  AppendPlainRecord(record, &plain);
  if (filter == nullptr || plain.size() > kLargestBuffer) return 0;
  RecordBuffers own;
  RecordBuffers& use = buffers ? *buffers : own;
  IBuffer* src = Sized(&use.plain, static_cast<u32>(plain.size()));
  if (src == nullptr) return 0;
  memcpy(src->GetData(), plain.data(), plain.size());
  IBuffer* dst = Sized(&use.coded, filter->GetSaveSize(src));
  if (dst == nullptr || !filter->PreSave(src, dst)) return 0;
  u32 encoded = static_cast<u32>(dst->GetLength());
  // Nothing is appended until the filter has succeeded, so a failure leaves out unchanged.
  AppendU32(encoded, out);
  AppendU32(static_cast<u32>(plain.size()), out);
  out->insert(out->end(), dst->GetData(), dst->GetData() + encoded);
  return 1;
}

i32 DecodeFilteredRecord(IRWFilter* filter, const u8* encoded, u32 encodedLength, u32 decodedLength,
                         FdtRecord* record, RecordBuffers* buffers) {
  // Stopping below kLargestBuffer leaves room for the extra zero byte: the largest accepted length
  // plus 1 is still a size Sized allows.
  if (filter == nullptr || encoded == nullptr || encodedLength >= kLargestBuffer ||
      decodedLength < kFdtRecordFixedSize) {
    return 0;
  }
  RecordBuffers own;
  RecordBuffers& use = buffers ? *buffers : own;
  // The coder reads text up to a zero byte: one stays behind the encoded bytes.
  IBuffer* src = Sized(&use.coded, encodedLength + 1);
  IBuffer* dst = Sized(&use.plain, decodedLength);
  if (src == nullptr || dst == nullptr) return 0;
  memcpy(src->GetData(), encoded, encodedLength);
  src->GetData()[encodedLength] = 0;
  // The length is set back so that the closing zero is there for the coder but not counted as
  // encoded text.
  src->SetLength(static_cast<i32>(encodedLength));
  if (!filter->PostLoad(src, dst)) return 0;
  if (static_cast<u32>(dst->GetLength()) != decodedLength) return 0;
  u32 used = 0;
  // The record must fill the decoded bytes exactly. When only this last comparison fails, record
  // has already been filled, so use it only on a nonzero result.
  return ParsePlainRecord(dst->GetData(), decodedLength, record, &used) && used == decodedLength;
}

i32 ComputeRecordPositions(u32 fdtOffset, const std::vector<FdtRecord>& records, std::vector<u32>* positions) {
  std::vector<u32> computed;
  computed.reserve(records.size());
  // Positions count plain record sizes, beginning after the count field. If the first name has 5
  // bytes, the second record starts kFdtRecordFixedSize + 5 after the first. The sum runs in 64
  // bits so that passing 0xFFFFFFFF is noticed instead of wrapping to a small offset.
  u64 position = static_cast<u64>(fdtOffset) + kFdtCountSize;
  for (const FdtRecord& record : records) {
    if (position > 0xFFFFFFFFull) return 0;
    computed.push_back(static_cast<u32>(position));
    position += kFdtRecordFixedSize + static_cast<u64>(record.name.size());
  }
  positions->swap(computed);
  return 1;
}

}  // namespace Vorel
