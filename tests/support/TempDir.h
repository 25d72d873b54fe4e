#pragma once
#include <string>

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::wstring& path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }
  // Writes bytes to a file below the folder (creating its parent folders) and returns its path.
  std::wstring Write(const std::wstring& name, const std::string& bytes) const;
  static std::string Read(const std::wstring& file);

 private:
  std::wstring path_;
};
