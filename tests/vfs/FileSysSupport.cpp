/*
 * Builds the handle allocator, file mapper, buffer cache and file system afresh for each test and
 * releases them in reverse order. The probes look at the disk, the log and the cache separately,
 * so a test can tell where a change has arrived. SmallDisk mounts a size-limited tmpfs through
 * shell commands and ties the unmount to its own lifetime.
 */
#include "FileSysSupport.h"

#include <windows.h>

using namespace Vorel;

void FileSysTest::SetUp() {
  VfsBufferTest::SetUp();
  handles = CreateHandleAlloc();
  mapper = CreateFileMapper();
  ASSERT_NE(nullptr, handles);
  ASSERT_NE(nullptr, mapper);
  cache = CreateBufferCache(handles, mapper, kCacheBytes, 0);
  ASSERT_NE(nullptr, cache);
  fs = CreateFileSys(handles, mapper, cache);
  ASSERT_NE(nullptr, fs);
}

void FileSysTest::TearDown() {
  // A failed ASSERT in SetUp still leads here, with the later pointers null. Users go before the
  // helpers they were created from.
  if (fs) fs->Release();
  if (cache) cache->Release();
  if (mapper) mapper->Release();
  if (handles) handles->Release();
}

bool FileSysTest::Exists(const std::wstring& below) const {
  return GetFileAttributesW((dir / below).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Letter case aside: roots keep their folders lower-cased.
bool FileSysTest::Logged(const std::wstring& text) const {
  std::wstring log = host.LogText(), wanted = text;
  CharLowerBuffW(&log[0], static_cast<DWORD>(log.size()));
  CharLowerBuffW(&wanted[0], static_cast<DWORD>(wanted.size()));
  return log.find(wanted) != std::wstring::npos;
}

std::string FileSysTest::Content(u32 file) {
  IBuffer* buffer = fs->GetFileBuffer(file);
  // The marker keeps a missing buffer apart from an empty file, which gives "".
  if (buffer == nullptr) return "<none>";
  return Text(buffer);
}

SmallDisk::SmallDisk(const TempDir& dir, const std::wstring& below, const char* size)
    : dir_(dir), mount_(UnixPath(dir / below)) {
  ShellRun up = RunLinuxShell(dir_, "mkdir -p '" + mount_ + "' && mount -t tmpfs -o size=" + size + " tmpfs '" +
                                        mount_ + "'");
  // Set only when both mkdir and mount succeeded, so the destructor never unmounts a folder that
  // was not mounted here.
  mounted_ = up.exitCode == 0;
  error_ = up.output;
}

SmallDisk::~SmallDisk() {
  if (mounted_) RunLinuxShell(dir_, "umount '" + mount_ + "'");
}
