#pragma once
#include <string>
#include <utility>
#include <vector>

#include "support/HostFolder.h"
#include "support/HostLibrary.h"

typedef std::vector<std::pair<std::wstring, std::wstring>> ConfigValues;

// The stand-ins of the update side beside the host: the version server ("ver_23.dll", and
// "ver_23_noinvoke.dll" for a library without "Invoke") and the message box.
bool AddUpdateStandins(const HostFolder& folder);
// Values (path, text) of the folder's "updateconfig.cfg" and "commonconfig.cfg", written through
// the XML configuration component with the configuration key.
void WriteConfig(HostLibrary* host, const HostFolder& folder, const ConfigValues& update,
                 const ConfigValues& common = ConfigValues());
// In a child: the libraries loaded, and this program's linked code pointed at their factory.
bool StartChildHost(HostLibrary* host);
// Lower-case hexadecimal of a code, and event lines joined by '|' for a failure message.
std::wstring HexText(unsigned int value);
std::string JoinedLines(const std::vector<std::wstring>& lines);
// Writes/reads a small text file (UTF-8).
void WriteText(const std::wstring& path, const std::wstring& text);
std::wstring ReadText(const std::wstring& path);
// The lines of a UTF-16LE file; crlf is whether every line ended with CR LF, bom whether it
// starts with a byte-order mark (kept as the first character of the first line).
std::vector<std::wstring> ReadUtf16Lines(const std::wstring& path, bool* crlf, bool* bom);
// A variable of this process, restored when the object ends.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value);
  ~ScopedVariable();

 private:
  std::wstring name_;
};
