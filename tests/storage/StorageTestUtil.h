#pragma once
// Byte helpers and a host fixture shared by the file and configuration tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "support/TempDir.h"

namespace storagetest {

// UTF-16LE bytes of a wide text (wchar_t is UTF-16 on this platform).
inline std::string U16(const std::wstring& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}
inline std::wstring FromU16(const std::string& bytes) {
  return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
}
const std::string kBom("\xFF\xFE", 2);

// A file held open by another handle with the given sharing.
struct HeldFile {
  HANDLE h;
  HeldFile(const std::wstring& path, DWORD access, DWORD share)
      : h(CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr)) {}
  ~HeldFile() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

inline bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
// Names in a folder, without "." and "..".
inline std::vector<std::wstring> Names(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    std::wstring n = data.cFileName;
    if (n != L"." && n != L"..") names.push_back(n);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}
inline bool IsFolderPath(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// DruBase.dll and the stand-in factory loaded as a host loads them.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    host_.Clear();
  }
  template <class I>
  I* Make(Vorel::u32 id) {
    I* p = host_.Create<I>(id);
    if (p != nullptr) made_.push_back(p);
    return p;
  }
  void TearDown() override {
    for (Vorel::IComponent* p : made_) p->Release(0);
  }
  HostLibrary host_;
  TempDir dir_;
  std::vector<Vorel::IComponent*> made_;
};

}  // namespace storagetest
