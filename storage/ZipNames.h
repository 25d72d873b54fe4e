#pragma once
#include <string>

namespace Vorel {

// Makes an entry name relative and harmless: drive prefixes, leading separators and ".." parts go,
// then parts made only of dots and spaces are dropped, colons become "_" and device names get a "_"
// in front. Separators stay as stored.
std::wstring MakeSafeEntryName(const std::wstring& name);

// True when a name in an archive can be joined to a folder without leaving it or naming a device.
bool IsSafeRelativeName(const std::wstring& name);

}  // namespace Vorel
