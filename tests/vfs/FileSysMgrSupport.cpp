/*
 * Drives the file system manager for the tests and reads its work back from the host's log. SetUp
 * creates and initialises the manager, then clears the log so that a test sees its own lines;
 * ReleaseSingletons ends the manager. Package writes files through Put into a new root, while
 * OpenRead opens a mounted path and gets its bytes from Served.
 */
#include "FileSysMgrSupport.h"

#include <windows.h>

using namespace Vorel;

void FileSysMgrTest::SetUp() {
  VfsBufferTest::SetUp();
  mgr = host.Create<IFileSysMgr>(260);
  ASSERT_NE(nullptr, mgr);
  ASSERT_EQ(1, mgr->Init());
  host.Clear();
}

void FileSysMgrTest::TearDown() { host.ReleaseSingletons(); }

static std::wstring Lower(std::wstring text) {
  if (!text.empty()) CharLowerBuffW(&text[0], static_cast<DWORD>(text.size()));
  return text;
}

bool FileSysMgrTest::Logged(const std::wstring& text) const { return Count(text) > 0; }

size_t FileSysMgrTest::Count(const std::wstring& text) const {
  std::wstring log = Lower(host.LogText()), wanted = Lower(text);
  size_t n = 0;
  for (size_t at = log.find(wanted); at != std::wstring::npos; at = log.find(wanted, at + 1)) ++n;
  return n;
}

bool FileSysMgrTest::AwaitLine(const std::wstring& text, unsigned ms, size_t times) const {
  DWORD start = GetTickCount();
  while (Count(text) < times) {
    // Unsigned subtraction gives the right wait even when the tick count wraps to 0 in between.
    if (GetTickCount() - start > ms) return false;
    Sleep(2);
  }
  return true;
}

std::wstring FileSysMgrTest::Package(const std::wstring& name, const std::map<std::wstring, std::string>& files) {
  std::wstring path = dir / name;
  u32 root = mgr->OpenRoot(path.c_str(), kRootCreateNew);
  EXPECT_NE(kInvalidHandle, root) << testing::PrintToString(path);
  for (const auto& f : files) EXPECT_TRUE(Put(root, f.first.c_str(), f.second)) << testing::PrintToString(f.first);
  // Closing the root commits the entries, so the path is ready to mount when it is returned.
  EXPECT_EQ(1, mgr->CloseRoot(root));
  return path;
}

bool FileSysMgrTest::Put(u32 root, const wchar_t* path, const std::string& bytes) {
  Held data(Bytes(bytes));
  return mgr->WriteFile(root, path, data) == 1;
}

std::string FileSysMgrTest::Served(u32 file) {
  IBuffer* buffer = mgr->GetFileBuffer(file);
  return buffer != nullptr ? Text(buffer) : "<none>";
}

std::string FileSysMgrTest::OpenRead(const std::wstring& path) {
  u32 file = mgr->OpenFile(path.c_str(), 0);
  if (file == kInvalidHandle) return "<none>";
  // The bytes are copied out before CloseFile, after which the buffer may be gone.
  std::string bytes = Served(file);
  mgr->CloseFile(file);
  return bytes;
}
