#pragma once
// A package opened for writing on the block and table layers, as the package file system will
// hold it, with a file seam that can fail the Nth transfer (a full disk).
#include <windows.h>

#include <memory>
#include <string>

#include "PackageChecker.h"
#include "VfsBuffers.h"
#include "framework/CSWrapper.h"
#include "support/TempDir.h"
#include "vfs/PackageBlocks.h"
#include "vfs/PackageDirectory.h"
#include "vfs/PackageHeader.h"

// Fails every transfer from the failAt-th on (counting reads and writes from 1) while armed.
class FailingFile : public Vorel::CPackageFile {
 public:
  explicit FailingFile(HANDLE h) : CPackageFile(h) {}
  bool ReadAt(Vorel::u64 offset, void* bytes, Vorel::u32 length) override {
    return Pass() && CPackageFile::ReadAt(offset, bytes, length);
  }
  bool WriteAt(Vorel::u64 offset, const void* bytes, Vorel::u32 length) override {
    return Pass() && CPackageFile::WriteAt(offset, bytes, length);
  }
  bool Flush() override { return Pass() && CPackageFile::Flush(); }
  void FailFrom(long n) {
    transfers = 0;
    failAt = n;
  }
  long transfers = 0;
  long failAt = 0;  // 0: never

 private:
  bool Pass() { return failAt == 0 || ++transfers < failAt; }
};

class PackageKit : public VfsBufferTest {
 protected:
  void SetUp() override {
    VfsBufferTest::SetUp();
    zlib.reset(Vorel::CreateZlibRWFilter());
    lzma.reset(Vorel::CreateLZMARWFilter());
    coder.reset(Vorel::CreateCoderRWFilter());
    blocks.reset(new Vorel::CPackageBlocks(lock, zlib.get(), lzma.get()));
    directory.reset(new Vorel::CPackageDirectory(lock, *blocks));
    directory->RegisterFDTFilter(Vorel::kFdtFilterCoder, coder.get());
  }

  // A new package file with the given header changes, opened for writing.
  void Create(const std::wstring& name, void (*adjust)(Vorel::PackageHeader*) = nullptr) {
    Vorel::PackageHeader h;
    Vorel::InitPackageHeader(&h);
    if (adjust) adjust(&h);
    path = dir.Write(name, std::string(reinterpret_cast<const char*>(&h), sizeof h));
    ASSERT_TRUE(Open());
  }
  // Opens path (after a commit, or a file made elsewhere): header, table, tree, chains.
  bool Open(Vorel::u32 mode = Vorel::kOpenReadWrite) {
    package.reset(new Vorel::OpenPackage);
    DWORD access = mode == Vorel::kOpenReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    file = new FailingFile(h);
    package->file.reset(file);
    package->mode = mode;
    package->path = path;
    return Vorel::ReadPackageHeader(h, &package->root.header) &&
           directory->ReadFDT(file, &package->root) && directory->FdtRelink(&package->root) &&
           (mode == Vorel::kOpenReadOnly || blocks->VerifyBlocks(file, &package->root));
  }
  void Close() { package.reset(); }

  Vorel::FdtEntry* Entry(const std::wstring& p, bool create = false) {
    return directory->FindFdtEntry(&package->root, p.c_str(), create);
  }
  bool Write(const std::wstring& p, const std::string& data) {
    Vorel::FdtEntry* e = Entry(p, true);
    if (e == nullptr) return false;
    Held buffer(Bytes(data));
    return blocks->WriteFileData(package.get(), e, buffer) == 1;
  }
  // The file's bytes, or "<unreadable>".
  std::string Read(const std::wstring& p) {
    Vorel::FdtEntry* e = Entry(p);
    if (e == nullptr) return "<missing>";
    Held buffer(blocks->ReadFileData(package.get(), e));
    return buffer.buffer ? Text(buffer) : "<unreadable>";
  }
  bool Commit() { return directory->WriteFDT(file, &package->root) == 1; }
  // Commits, checks the file and opens it again.
  void CommitAndReopen() {
    ASSERT_TRUE(Commit());
    ExpectSound();
    Close();
    ASSERT_TRUE(Open());
  }
  void ExpectSound(Vorel::u64 leaks = 0) {
    PackageCheck check = CheckPackage(path);
    EXPECT_TRUE(check.ok()) << check.Text();
    EXPECT_EQ(leaks, check.leakedUnits);
  }
  const Vorel::PackageHeader& header() const { return package->root.header; }

  TempDir dir;
  std::wstring path;
  Vorel::CCSWrapper lock;
  Filter zlib, lzma, coder;
  std::unique_ptr<Vorel::CPackageBlocks> blocks;
  std::unique_ptr<Vorel::CPackageDirectory> directory;
  std::unique_ptr<Vorel::OpenPackage> package;
  FailingFile* file = nullptr;
};

inline void NoDataFilter(Vorel::PackageHeader* h) { h->dataFilter = Vorel::kDataFilterNone; }
inline void PlainTable(Vorel::PackageHeader* h) {
  h->dataFilter = Vorel::kDataFilterNone;
  h->fdtFilterId = Vorel::kFdtFilterNone;
}
