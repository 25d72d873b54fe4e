// Character references read through the XML parser component 1 as a host reads them, in
// documents of the machine's code page: the test program runs itself under a locale whose ANSI
// code page is UTF-8 or an 8-bit one, and that child reads the document.
#include <windows.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>

#include "ZipFixtures.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/IXMLParser.h"

using namespace Vorel;

namespace {

const wchar_t kDocument[] = L"doc.xml";
const wchar_t kResults[] = L"results.txt";
const wchar_t kWritten[] = L"text.txt";
const i32 kTextChars = 256;

std::string InCodePage(UINT page, const std::wstring& text) {
  DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(page, flags, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(page, flags, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring FromCodePage(UINT page, const std::string& bytes) {
  int n = MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0], n);
  return out;
}

// Every character outside ASCII as a reference, decimal and hexadecimal by turns.
std::string AsReferences(const std::wstring& text) {
  std::string out;
  bool hex = false;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned v = text[i];
    if (v >= 0xD800 && v < 0xDC00 && i + 1 < text.size()) v = 0x10000 + ((v - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (v < 0x80) {
      out += static_cast<char>(v);
      continue;
    }
    char ref[16];
    snprintf(ref, sizeof ref, hex ? "&#x%X;" : "&#%u;", v);
    out += ref;
    hex = !hex;
  }
  return out;
}

std::wstring Here(const wchar_t* name) {
  wchar_t folder[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, folder);
  return std::wstring(folder) + L"\\" + name;
}

// Reads the two elements of doc.xml in the current folder, writes the text of text.txt through
// the interface and reads it back; what component 1 gives goes to results.txt as UTF-16 lines
// "name=value".
TEST_SCENARIO(xml_document_in_code_page) {
  HostLibrary host;
  if (!host.Load()) return 3;
  IXMLParser* xml = host.Create<IXMLParser>(1);
  if (xml == nullptr) return 4;
  std::wstring lines = L"acp=" + std::to_wstring(GetACP()) + L"\n";
  lines += L"loaded=" + std::to_wstring(xml->Load(Here(kDocument).c_str())) + L"\n";
  xml->FindElement(L"doc");
  for (const wchar_t* name : {L"literal", L"refs"}) {
    wchar_t text[kTextChars] = L"", attribute[kTextChars] = L"";
    xml->ResetChildPosition();
    xml->FindChildElement(name);
    xml->GetChildText(text, kTextChars);
    xml->GetChildAttribute(L"a", attribute, kTextChars);
    lines += std::wstring(name) + L".text=" + text + L"\n" + name + L".attribute=" + attribute + L"\n";
  }
  // The same text handed in through the interface, as a host writes it.
  std::string bytes = TempDir::Read(Here(kWritten));
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  wchar_t back[kTextChars] = L"";
  xml->SetDoc(L"<w/>");
  xml->FindElement(L"w");
  xml->SetText(text.c_str(), 0);
  xml->GetText(back, kTextChars);
  lines += std::wstring(L"written.text=") + back + L"\n";
  xml->Release(0);
  FILE* f = _wfopen(Here(kResults).c_str(), L"wb");
  if (f == nullptr) return 5;
  fwrite(lines.data(), sizeof(wchar_t), lines.size(), f);
  fclose(f);
  return 0;
}

std::map<std::wstring, std::wstring> ReadResults(const std::wstring& path) {
  std::string bytes = TempDir::Read(path);
  std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  std::map<std::wstring, std::wstring> values;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(at, end - at);
    size_t eq = line.find(L'=');
    if (eq != std::wstring::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return values;
}

}  // namespace

TEST(XmlCodePage, ReferencesReadAsTheLiteralTextOfTheDocument) {
  struct {
    const char* name;
    const char* locale;  // under Wine the locale fixes the ANSI code page
    UINT page;
    std::wstring text;
  } cases[] = {
      {"UTF-8", "hi_IN.UTF-8", CP_UTF8, L"caf\u00e9 \u20ac \u042f \u4e2d \U0001F600 <&>"},
      {"Western", "en_US.UTF-8", 1252, L"caf\u00e9 \u20ac \u00f1 \u00bd & co \U0001F600"},
      // "é" and "中" have no form in this code page: written or referenced, both read as "?".
      {"Cyrillic", "ru_RU.UTF-8", 1251, L"\u041f\u0440\u0438\u0432\u0435\u0442 \u042f \u20ac caf\u00e9 \u4e2d"},
  };
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::string exe = UnixPath(self);
  ASSERT_FALSE(exe.empty());
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    // The markup's own characters stand as references in both elements.
    std::wstring plain;
    for (wchar_t c : k.text) plain += c == L'<' ? L"&lt;" : c == L'&' ? L"&amp;" : c == L'>' ? L"&gt;" : std::wstring(1, c);
    std::string literal = InCodePage(k.page, plain), refs = AsReferences(plain);
    dir.Write(kDocument, "<?xml version=\"1.0\"?>\r\n<doc>\r\n<literal a=\"" + literal + "\">" + literal +
                             "</literal>\r\n<refs a=\"" + refs + "\">" + refs + "</refs>\r\n</doc>\r\n");
    dir.Write(kWritten, std::string(reinterpret_cast<const char*>(k.text.data()), k.text.size() * sizeof(wchar_t)));
    ShellRun run = RunLinuxShell(dir, std::string("LC_ALL=") + k.locale + " LANG=" + k.locale + " wine '" + exe +
                                          "' --scenario=xml_document_in_code_page");
    ASSERT_TRUE(run.finished && run.exitCode == 0) << run.output;
    std::map<std::wstring, std::wstring> got = ReadResults(dir / kResults);
    ASSERT_EQ(std::to_wstring(k.page), got[L"acp"]) << "the locale did not give the code page";
    EXPECT_EQ(L"1", got[L"loaded"]);
    // What a literal character of the text reads as in this code page.
    std::wstring want = FromCodePage(k.page, InCodePage(k.page, k.text));
    EXPECT_EQ(want, got[L"literal.text"]);
    EXPECT_EQ(want, got[L"literal.attribute"]);
    EXPECT_EQ(want, got[L"refs.text"]);
    EXPECT_EQ(want, got[L"refs.attribute"]);
    EXPECT_EQ(want, got[L"written.text"]);
  }
}
