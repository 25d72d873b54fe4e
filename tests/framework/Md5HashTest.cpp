// MD5 of buffers and files through component 65 in DruBase.dll, and the cancellable file hash;
// file digests are checked against md5sum run as a Linux process.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <thread>

#include "framework/Md5Hash.h"
#include "support/HostLibrary.h"
#include "support/LinuxProcess.h"
#include "support/Pump.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {

// Gives 32 lowercase digits with the high half of each byte first, so 0xD4 becomes "d4". This is
// the form md5sum prints, which lets the tests compare the two digests as plain strings.
std::string Hex(const u8* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kDigits[digest[i] >> 4];
    s += kDigits[digest[i] & 15];
  }
  return s;
}

// md5sum's digest of a file, through a Linux shell that writes a ready file when done.
std::string Md5Sum(const TempDir& dir, const std::wstring& file) {
  std::string target = UnixPath(file), ready = UnixPath(dir / L"md5.ready");
  // The digest goes to a .tmp name and is renamed afterwards, so the ready name never appears with
  // half its text. The && keeps the rename from running when md5sum fails; the wait below then
  // runs out and the caller gets an empty string.
  std::string script = "md5sum '" + target + "' > '" + ready + ".tmp' && mv '" + ready + ".tmp' '" + ready + "'\n";
  std::wstring scriptPath = dir.Write(L"md5.sh", script);
  std::string unixScript = UnixPath(scriptPath);
  if (!StartLinuxProgram("/bin/sh " + unixScript)) return "";
  std::wstring readyPath = dir / L"md5.ready";
  if (!PumpUntil([&] { return GetFileAttributesW(readyPath.c_str()) != INVALID_FILE_ATTRIBUTES; }, 60000)) return "";
  std::string line = TempDir::Read(readyPath);
  // Several calls share one folder. A ready file left behind would end the next wait at once and
  // hand back the digest of the previous file.
  DeleteFileW(readyPath.c_str());
  return line.substr(0, 32);
}

// A file of the given size: patterned bytes, or a sparse run of zeros with data at both ends.
std::wstring MakeFile(const TempDir& dir, const std::wstring& name, unsigned long long size, bool sparse) {
  std::wstring path = dir / name;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string chunk(1 << 16, '\0');
  // The byte values start 0, 17, 33 and repeat only after 2048 positions, so data that is skipped
  // or taken from the wrong offset inside a block changes the digest.
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131 + 7) >> 3);
  DWORD written = 0;
  if (sparse) {
    WriteFile(h, chunk.data(), 1000, &written, nullptr);
    LARGE_INTEGER at;
    // The second write ends exactly at size, which makes that the file's length. It needs a size
    // of at least 1000. Reading the chunk from offset 5 makes the tail differ from the head.
    at.QuadPart = static_cast<LONGLONG>(size - 1000);
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    WriteFile(h, chunk.data() + 5, 1000, &written, nullptr);
  } else {
    for (unsigned long long left = size; left > 0;) {
      // The last piece may be shorter: a size of 65537 is written as 65536 bytes and then 1. A
      // size of 0 skips the loop and leaves an empty file.
      DWORD n = static_cast<DWORD>(left < chunk.size() ? left : chunk.size());
      WriteFile(h, chunk.data(), n, &written, nullptr);
      left -= n;
    }
  }
  CloseHandle(h);
  return path;
}

class Md5Hash : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    md5_ = host_.Create<IMD5Hash>(65);
    ASSERT_NE(nullptr, md5_);
  }
  void TearDown() override {
    // TearDown runs even when an assertion ended SetUp early, so md5_ may still be null here. The
    // host_ member is destroyed later than this call, so the component is released first.
    if (md5_) md5_->Release(0);
  }
  std::string OfText(const std::string& text) {
    u8 digest[16];
    md5_->HashBuffer(digest, reinterpret_cast<const u8*>(text.data()), static_cast<u32>(text.size()));
    return Hex(digest);
  }
  HostLibrary host_;
  IMD5Hash* md5_ = nullptr;
};

}  // namespace

// MD5 pads with one marker byte and an 8-byte length. A text of 55 bytes therefore fills one
// 64-byte block exactly (55 + 1 + 8), while 56 needs a second block. The lengths 119 and 120
// repeat that edge one block later, and 63, 64 and 65 lie around a full block of text.
TEST_F(Md5Hash, BufferDigestsOfTheRfcSuiteAndAroundTheBlockEdge) {
  struct Case {
    std::string text, digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.digest, OfText(c.text)) << c.text.size() << " bytes";
  EXPECT_EQ(65u, md5_->GetComponentID());
}

TEST_F(Md5Hash, FileDigestsMatchMd5sum) {
  TempDir dir;
  // The sizes lie on and beside the 64-byte block and larger powers of two, where a read loop can
  // lose or repeat a byte. Zero covers the empty file, and 1000003 ends in the middle of a block.
  const unsigned long long sizes[] = {0, 1, 63, 64, 4095, 4096, 4097, 8192, 65535, 65536, 65537, 131072, 1000003};
  for (unsigned long long size : sizes) {
    std::wstring path = MakeFile(dir, L"f" + std::to_wstring(size) + L".bin", size, false);
    u8 digest[16];
    ASSERT_EQ(0u, md5_->HashFile(digest, path.c_str()));
    std::string expected = Md5Sum(dir, path);
    // Md5Sum returns an empty string when it got no answer. Stopping here keeps a missing tool
    // from looking like a wrong digest.
    ASSERT_EQ(32u, expected.size()) << "md5sum did not run (package coreutils)";
    EXPECT_EQ(expected, Hex(digest)) << size << " bytes";
  }
}

// The file holds 629145613 bytes, which is 5033164904 bits. That is above 4294967296, so the high
// word of the length in the padding must be 1. With the low word alone the digest would differ
// from md5sum's.
TEST_F(Md5Hash, LargeFileCarriesTheBitCountIntoItsHighWord) {
  TempDir dir;
  // 2^32 bits is 512 MiB; the sparse middle costs no disk.
  std::wstring path = MakeFile(dir, L"large.bin", (600ull << 20) + 13, true);
  u8 digest[16];
  ASSERT_EQ(0u, md5_->HashFile(digest, path.c_str()));
  EXPECT_EQ(Md5Sum(dir, path), Hex(digest));
}

TEST_F(Md5Hash, MissingPathsGiveTheSystemErrorAndAZeroDigest) {
  TempDir dir;
  struct Case {
    std::wstring path;
    u32 error;
  } cases[] = {{dir / L"none.bin", ERROR_FILE_NOT_FOUND}, {dir / L"nofolder\\none.bin", ERROR_PATH_NOT_FOUND}};
  for (const Case& c : cases) {
    u8 digest[16];
    // The buffer starts with other bytes, so the zeros checked below can only have been written by
    // HashFile on its failure path.
    memset(digest, 0xAB, sizeof(digest));
    EXPECT_EQ(c.error, md5_->HashFile(digest, c.path.c_str()));
    EXPECT_EQ(std::string(32, '0'), Hex(digest));
  }
  u8 digest[16];
  EXPECT_NE(0u, md5_->HashFile(digest, dir.path().c_str())) << "a folder cannot be opened as a file";
  EXPECT_EQ(std::string(32, '0'), Hex(digest));
}

TEST(Md5HashFile, CancelFlagStopsTheRead) {
  TempDir dir;
  std::wstring path = MakeFile(dir, L"data.bin", 9000, false);
  u8 digest[16];
  volatile u8 cancel = 1;
  // A flag that is set before the start gives success and the digest of empty input. Cancelling is
  // thus not reported as an error, and a caller must look at its own flag to tell a stopped hash
  // from a finished one.
  EXPECT_EQ(0u, HashFileMd5(path.c_str(), digest, &cancel));
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Hex(digest));

  cancel = 0;
  EXPECT_EQ(0u, HashFileMd5(path.c_str(), digest, &cancel));
  std::string whole = Hex(digest);
  EXPECT_EQ(Md5Sum(dir, path), whole);

  // Set from another thread while a long hash runs: the worker stops well before the end.
  std::wstring large = MakeFile(dir, L"large.bin", 3ull << 30, true);
  volatile u8 stop = 0;
  // Starts at a value other than the expected 0, so the check after the join proves that the call
  // returned. The worker writes result and digest by reference, so they are read only after join.
  u32 result = 1;
  volatile bool done = false;
  std::thread worker([&] {
    result = HashFileMd5(large.c_str(), digest, &stop);
    done = true;
  });
  // Gives the worker time to get into the file, so that the flag stops a running hash and not one
  // that has yet to begin.
  PumpFor(50);
  stop = 1;
  // The clock starts after the flag is set, so the limit measures only how long the worker takes
  // to notice it, not the time spent hashing before.
  DWORD started = GetTickCount();
  worker.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(0u, result);
  EXPECT_LT(GetTickCount() - started, 2000u);
}
