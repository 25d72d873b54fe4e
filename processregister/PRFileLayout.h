#pragma once
// The process-register file (docs/process-register-file.md): one XML document whose top element
// holds an element per root, nested elements per key-name segment, and an element per value
// with its type and size attributes.
namespace Vorel {
namespace PRFile {

constexpr const wchar_t* kDeclaration = L"xml version=\"1.0\"";
constexpr const wchar_t* kRootElement = L"processregister";
constexpr const wchar_t* kTypeAttribute = L"type";
constexpr const wchar_t* kSizeAttribute = L"size";
constexpr wchar_t kSegmentSeparator = L'/';
// A file that does not load is kept beside the register under this suffix (and a number).
constexpr const wchar_t* kAsideSuffix = L".bad";
// Each process writes the whole document beside the file first: "<file>.<pid hex>.tmp".
constexpr const wchar_t* kTempSuffixFormat = L"%s.%x.tmp";

enum : unsigned { kNumberChars = 260, kMaxAsideFiles = 100 };

}  // namespace PRFile
}  // namespace Vorel
