#include "install/UpdateHost.h"

#include <gtest/gtest.h>

#include <string.h>

#include "vorel/Exports.h"
#include "vorel/ITXMLConfig.h"

namespace {
const char kConfigKey[] = "4829305716482930";
const wchar_t* const kStandins[] = {L"ver_23.dll", L"ver_23_noinvoke.dll", L"QeltMessageBox.dll"};
}  // namespace

bool AddUpdateStandins(const HostFolder& folder) {
  bool ok = true;
  for (const wchar_t* library : kStandins) {
    // The call stands left of && so that the remaining libraries are still tried after one has
    // failed.
    ok = folder.AddFromProgramFolder(library) && ok;
  }
  return ok;
}

void WriteConfig(HostLibrary* host, const HostFolder& folder, const ConfigValues& update, const ConfigValues& common) {
  Vorel::ITXMLConfig* writer = host->Create<Vorel::ITXMLConfig>(0x2000011);
  ASSERT_NE(nullptr, writer);
  // 16 is the key's length in characters; the array has a 17th byte, the closing NUL, which is not
  // counted.
  writer->Init((folder / L"config").c_str(), reinterpret_cast<const Vorel::u8*>(kConfigKey), 16);
  for (const auto& v : update) EXPECT_TRUE(writer->SetString(L"updateconfig.cfg", v.first.c_str(), v.second.c_str()));
  for (const auto& v : common) EXPECT_TRUE(writer->SetString(L"commonconfig.cfg", v.first.c_str(), v.second.c_str()));
  writer->Release(0);
}

bool StartChildHost(HostLibrary* host) {
  if (!host->Load()) return false;
  ::SetFactoryHandle(host->fact);
  return true;
}

std::wstring HexText(unsigned int value) {
  wchar_t text[16];
  swprintf(text, 16, L"%x", value);
  return text;
}

std::string JoinedLines(const std::vector<std::wstring>& lines) {
  std::string joined;
  for (const std::wstring& line : lines) joined += Narrow(line) + "|";
  return joined;
}

void WriteText(const std::wstring& path, const std::wstring& text) {
  std::string bytes = Narrow(text);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE) return;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

std::wstring ReadText(const std::wstring& path) {
  std::string bytes = TempDir::Read(path);
  if (bytes.empty()) return L"";
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
  return text;
}

std::vector<std::wstring> ReadUtf16Lines(const std::wstring& path, bool* crlf, bool* bom) {
  std::string bytes = TempDir::Read(path);
  // Halving the size drops an odd last byte.
  std::wstring text(bytes.size() / 2, L'\0');
  if (!text.empty()) memcpy(&text[0], bytes.data(), text.size() * 2);
  *bom = !text.empty() && text[0] == 0xFEFF;
  *crlf = true;
  std::vector<std::wstring> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(L"\r\n", at);
    if (end == std::wstring::npos) {
      *crlf = false;
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    // Steps over CR LF. A text that ends with the pair leaves at equal to the size: no empty last
    // line is added and crlf stays true, as it does for an empty file.
    at = end + 2;
  }
  return lines;
}

ScopedVariable::ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
  SetEnvironmentVariableW(name, value.c_str());
}
ScopedVariable::~ScopedVariable() { SetEnvironmentVariableW(name_.c_str(), nullptr); }
