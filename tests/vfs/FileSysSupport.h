#pragma once
// A plain-disk file system over fresh shared helpers and a temporary folder, for the file system
// tests.
#include <string>

#include "support/LinuxShell.h"
#include "support/TempDir.h"
#include "VfsBuffers.h"
#include "vfs/PathHelpers.h"
#include "vorel/IBufferCache.h"
#include "vorel/IFileMapper.h"
#include "vorel/IFileSys.h"
#include "vorel/IHandleAlloc.h"

class FileSysTest : public VfsBufferTest {
 protected:
  enum : int { kCacheBytes = 1 << 20 };
  void SetUp() override;
  void TearDown() override;
  // The temporary folder in folder form, and a file below it.
  std::wstring Folder(const std::wstring& below = L"") const { return dir.path() + L"\\" + below; }
  bool Exists(const std::wstring& below) const;
  std::string Disk(const std::wstring& below) const { return TempDir::Read(dir / below); }
  // A log line written since the last host.Clear(), letter case aside.
  bool Logged(const std::wstring& text) const;
  // The file's whole content as the file system's cache holds it.
  std::string Content(Vorel::u32 file);

  TempDir dir;
  Vorel::IHandleAlloc* handles = nullptr;
  Vorel::IFileMapper* mapper = nullptr;
  Vorel::IBufferCache* cache = nullptr;
  Vorel::IFileSys* fs = nullptr;
};

// A small tmpfs mounted at a folder below the test's folder, unmounted however the test ends.
class SmallDisk {
 public:
  SmallDisk(const TempDir& dir, const std::wstring& below, const char* size);
  ~SmallDisk();
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  const TempDir& dir_;
  std::string mount_, error_;
  bool mounted_ = false;
};
