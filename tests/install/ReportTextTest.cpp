// The text of a monitor report is read from the bytes cbData names and no further: a sender in
// another process gets only those bytes copied, so what follows them is not the text.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "install/InstallType.h"

using namespace Vorel;

namespace {

TEST(ReportText, ReadFromCbDataBytesOnly) {
  struct Row {
    const char* name;
    std::string bytes;  // what lies at lpData, more than cbData where a row says so
    DWORD cbData;
    const wchar_t* text;  // null: a null text
  };
  std::string big(1 << 20, 'x');
  big.push_back('\0');
  const std::vector<Row> rows = {
      {"text with its NUL", std::string("abc\0", 4), 4, L"abc"},
      {"no NUL inside cbData", "abcdefXYZ", 3, L"abc"},
      {"NUL before cbData ends", std::string("ab\0cd", 5), 5, L"ab"},
      {"cbData 0", "abc", 0, L""},
      {"1 MB text", big, static_cast<DWORD>(big.size()), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    COPYDATASTRUCT data = {};
    data.cbData = row.cbData;
    data.lpData = const_cast<char*>(row.bytes.data());
    wchar_t out[kInstallFieldChars] = L"unchanged";
    const wchar_t* text = ReportText(&data, out, kInstallFieldChars);
    ASSERT_EQ(out, text);
    EXPECT_EQ(row.text != nullptr ? std::wstring(row.text) : std::wstring(kInstallFieldChars - 1, L'x'), text);
  }
  COPYDATASTRUCT none = {};
  wchar_t out[8] = L"keep";
  EXPECT_EQ(nullptr, ReportText(&none, out, 8)) << "no lpData: a null text";
  EXPECT_STREQ(L"keep", out);
}

}  // namespace
