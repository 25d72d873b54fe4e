/*
 * Makes a repeatable set of files in memory and stores it either as a plain folder tree or as a
 * package written through the file system manager, so that both hold the same bytes. WriteTree and
 * WritePackage take the vector that MakeFiles returns, and WriteTree must be given the same folder
 * count, because it makes the folders before it writes into them. Shell puts its command in a
 * script, starts it as a Linux process and polls for a result file. Its file names are fixed, so
 * calls that share a folder must not overlap.
 */
#pragma once
// What the file system benchmarks share: the seeded file set, disk helpers, a clock and a shell.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "vorel/IBuffer.h"
#include "vorel/IFileSysMgr.h"

namespace vfsbench {

enum : int { kSmallest = 512 };

inline double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

struct File {
  std::wstring path;
  std::string data;
};

// Two in three files compress like text, the rest like already-compressed data.
inline std::vector<File> MakeFiles(int count, int folders, int largest, unsigned seed) {
  static const char* kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo ", "foxtrot ", "golf ", "hotel "};
  std::mt19937 rng(seed);
  std::vector<File> files(count);
  for (int i = 0; i < count; ++i) {
    wchar_t name[64];
    _snwprintf(name, 64, L"d%03d\\f%05d.bin", i % folders, i);
    files[i].path = name;
    // Both ends are included, and largest must be at least kSmallest. With largest = 4096 the
    // modulus is 3585, so the remainder runs from 0 to 3584 and the size from 512 to 4096.
    size_t size = kSmallest + rng() % (largest - kSmallest + 1);
    std::string& d = files[i].data;
    if (i % 3 == 2) {
      d.resize(size);
      for (char& c : d) c = static_cast<char>(rng());
    } else {
      while (d.size() < size) d += kWords[rng() % 8];
      d.resize(size);
    }
  }
  return files;
}

inline bool WriteDisk(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  BOOL ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
  CloseHandle(h);
  return ok && n == bytes.size();
}

// Returns at most 511 bytes, and only up to the first zero byte, because the buffer is converted
// as a C string. A file that cannot be opened gives "".
inline std::string ReadDisk(const std::wstring& path) {
  char buffer[512] = {};
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return "";
  fread(buffer, 1, sizeof(buffer) - 1, f);
  fclose(f);
  return buffer;
}

inline std::string Shell(const std::wstring& folder, const std::string& command, int waitSeconds) {
  std::wstring ready = folder + L"\\shell.ready", script = folder + L"\\shell.sh";
  DeleteFileW(ready.c_str());
  std::string r = UnixPath(ready);
  // The output goes to a .tmp name and is renamed once complete, so the poll below cannot pick up
  // half a result. The mv follows a semicolon, so a failing command still ends the wait.
  if (!WriteDisk(script, "{ " + command + "; } > '" + r + ".tmp' 2>&1; mv '" + r + ".tmp' '" + r + "'\n")) return "";
  if (!StartLinuxProgram("/bin/sh " + UnixPath(script))) return "";
  for (int i = 0; i < waitSeconds * 100 && GetFileAttributesW(ready.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(10);
  return ReadDisk(ready);
}

inline unsigned long long Size(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA a;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &a)) return 0;
  return (static_cast<unsigned long long>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
}

// The files below tree (made anew, folders d000 ...); their total size.
inline unsigned long long WriteTree(const std::wstring& tree, int folders, const std::vector<File>& files) {
  CreateDirectoryW(tree.c_str(), nullptr);
  for (int d = 0; d < folders; ++d) {
    wchar_t name[16];
    _snwprintf(name, 16, L"\\d%03d", d);
    CreateDirectoryW((tree + name).c_str(), nullptr);
  }
  unsigned long long total = 0;
  for (const File& f : files) {
    WriteDisk(tree + L"\\" + f.path, f.data);
    total += f.data.size();
  }
  return total;
}

// A new package file holding the files, written through the manager; whether every write and the
// close succeeded.
inline bool WritePackage(HostLibrary& host, Vorel::IFileSysMgr* mgr, const std::wstring& package,
                         const std::vector<File>& files) {
  Vorel::u32 root = mgr->OpenRoot(package.c_str(), Vorel::kRootCreateNew);
  bool built = root != Vorel::kInvalidHandle;
  for (const File& f : files) {
    Vorel::IBuffer* data = host.Create<Vorel::IBuffer>(Vorel::IBuffer::DefaultComponentID);
    Vorel::i32 n = static_cast<Vorel::i32>(f.data.size());
    // Here and in the two checks below, built stands last in the expression, so the call is made
    // even after an earlier failure and the failure is still remembered.
    built = data != nullptr && data->Init(n, n) && built;
    if (data == nullptr) continue;
    memcpy(data->GetData(), f.data.data(), f.data.size());
    built = mgr->WriteFile(root, f.path.c_str(), data) == 1 && built;
    data->Release();
  }
  return mgr->CloseRoot(root) == 1 && built;
}

}  // namespace vfsbench
