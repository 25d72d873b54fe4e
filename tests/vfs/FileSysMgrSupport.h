#pragma once
// The file system manager as a host gets it from DruBase.dll, initialised, over a temporary folder.
#include <map>
#include <string>

#include "support/TempDir.h"
#include "VfsBuffers.h"
#include "vorel/IFileSysMgr.h"

class FileSysMgrTest : public VfsBufferTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A log line written since the last host.Clear(), letter case aside.
  bool Logged(const std::wstring& text) const;
  // How often the text stands in the log since the last host.Clear().
  size_t Count(const std::wstring& text) const;
  // Waits up to ms for a log line; false when it did not come.
  bool AwaitLine(const std::wstring& text, unsigned ms = 10000, size_t times = 1) const;
  // A new package written through the manager (mode 3) and closed again; its path.
  std::wstring Package(const std::wstring& name, const std::map<std::wstring, std::string>& files);
  bool Put(Vorel::u32 root, const wchar_t* path, const std::string& bytes);
  // The opened file's bytes, or "<none>".
  std::string Served(Vorel::u32 file);
  // Opens, reads and closes a virtual path: its bytes, or "<none>" when it does not open.
  std::string OpenRead(const std::wstring& path);

  TempDir dir;
  Vorel::IFileSysMgr* mgr = nullptr;
};
