// Hosts reach every operation by its vtable slot: the file, configuration and archive components
// made by DruBase.dll are called here by slot number, and the named operation must answer.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ZipFixtures.h"
#include "support/HostLibrary.h"
#include "support/Pump.h"
#include "support/Slots.h"
#include "support/TempDir.h"
#include "vorel/FindFileEntry.h"
#include "vorel/IFileOperator.h"
#include "vorel/IFolderCompress.h"
#include "vorel/IINIFileStorage.h"
#include "vorel/ITXMLConfig.h"
#include "vorel/ITextFile.h"
#include "vorel/IXMLParser.h"
#include "vorel/IZipUtility.h"

using namespace Vorel;

namespace {

// Also true for folders, which the tests below use to check created and removed directories.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
// Turns a buffer into a string so that == compares characters and not addresses. The pointer must
// not be null, and the text must be terminated.
std::wstring Text(const wchar_t* s) { return s; }

// Each test makes a component, passes a table to ExpectSlots and drops the component. A row holds
// the slot a host uses, the slot the interface declares, and a probe that calls through the
// number. Rows follow the order of use and not of slots, because many probes need what an earlier
// one left behind, so they must run as listed.
class StorageSlotOrder : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(host.Load()); }
  // Asks the library about unloading after the test has dropped its components, so each test must
  // release all it made before it ends.
  void TearDown() override { EXPECT_EQ(1, host.VorelDllCanUnloadNow()); }
  // A failed creation is recorded with the id but does not stop the test, so callers must check
  // for null before using the result.
  IComponent* Make(u32 id) {
    IComponent* c = host.CreateComponent(id, 0);
    EXPECT_NE(nullptr, c) << id;
    return c;
  }
  // Releases the component through its slot as well, not by name. The pointer must not be used
  // afterwards.
  static void Drop(IComponent* c) { CallSlot<void>(c, 2, 0); }
  HostLibrary host;
  TempDir dir;
};

// Returns the running count, so its answer is 1 for the first file and 2 for the second, and not
// zero for either.
struct Counter : IEnumFileCallback {
  i32 OnEnumFile(const wchar_t*, FindFileEntry*) override { return ++files; }
  int files = 0;
};

// Successes and failures are counted apart, so waiting for a success cannot be satisfied by a
// failure report.
struct ZipSink : IZipUtilityThreadEvent {
  i32 GetEventVersion() override { return 1; }
  void OnDecompressSuccess(const wchar_t*) override { ++successes; }
  void OnDecompressFail(const wchar_t*) override { ++failures; }
  int successes = 0, failures = 0;
};

// Counts the three events the cabinet test checks: placed while compressing, copied and closed
// while extracting. The other methods are empty and leave the values behind their pointers as they
// found them.
struct CabSink : IFolderCompressEvent {
  i32 GetEventVersion() override { return 1; }
  void OnFilePlaced(const wchar_t*, const wchar_t*, i32, i32) override { ++placed; }
  void OnCompressFileStatus(u32, u32, i32*) override {}
  void OnCompressFolderStatus(u32, u32, i32*) override {}
  void OnCompressCabinetStatus(u32, u32, i32*) override {}
  void OnGetNextCabinet(const wchar_t*, const wchar_t*, const wchar_t*, u32) override {}
  void OnCabinetInfo(const wchar_t*, const wchar_t*, const wchar_t*, u16, u16, i32*) override {}
  void OnEnumerate(FDINOTIFICATION*, u16*, i32*) override {}
  void OnPartialFile(const wchar_t*, const wchar_t*, const wchar_t*, i32*) override {}
  void OnCopyFile(const wchar_t*, u32, INT_PTR*, i32*) override { ++copied; }
  void OnCloseFileInfo(ExtractedFileInfo*, u16, FDINOTIFICATION*, i32*, i32*) override { ++closed; }
  void OnNextCabinet(const wchar_t*, const wchar_t*, const wchar_t*, i32*) override {}
  int placed = 0, copied = 0, closed = 0;
};

}  // namespace

// Here the calls go the other way: the components call the host's sinks, so these numbers bind
// both sides. Adding or moving a virtual method would shift those after it. The callback for files
// starts at slot 0, while the methods listed for the two event interfaces start at 1.
TEST(StorageEvents, InterfacesDeclareTheirSlots) {
  ExpectSlotOf({
      {"IEnumFileCallback::OnEnumFile", SlotOf(&IEnumFileCallback::OnEnumFile), 0},
      {"IZipUtilityThreadEvent::OnDecompressSuccess", SlotOf(&IZipUtilityThreadEvent::OnDecompressSuccess), 1},
      {"IZipUtilityThreadEvent::OnDecompressFail", SlotOf(&IZipUtilityThreadEvent::OnDecompressFail), 2},
      {"IFolderCompressEvent::OnFilePlaced", SlotOf(&IFolderCompressEvent::OnFilePlaced), 1},
      {"IFolderCompressEvent::OnCompressFileStatus", SlotOf(&IFolderCompressEvent::OnCompressFileStatus), 2},
      {"IFolderCompressEvent::OnCompressFolderStatus", SlotOf(&IFolderCompressEvent::OnCompressFolderStatus), 3},
      {"IFolderCompressEvent::OnCompressCabinetStatus", SlotOf(&IFolderCompressEvent::OnCompressCabinetStatus), 4},
      {"IFolderCompressEvent::OnGetNextCabinet", SlotOf(&IFolderCompressEvent::OnGetNextCabinet), 5},
      {"IFolderCompressEvent::OnCabinetInfo", SlotOf(&IFolderCompressEvent::OnCabinetInfo), 6},
      {"IFolderCompressEvent::OnEnumerate", SlotOf(&IFolderCompressEvent::OnEnumerate), 7},
      {"IFolderCompressEvent::OnPartialFile", SlotOf(&IFolderCompressEvent::OnPartialFile), 8},
      {"IFolderCompressEvent::OnCopyFile", SlotOf(&IFolderCompressEvent::OnCopyFile), 9},
      {"IFolderCompressEvent::OnCloseFileInfo", SlotOf(&IFolderCompressEvent::OnCloseFileInfo), 10},
      {"IFolderCompressEvent::OnNextCabinet", SlotOf(&IFolderCompressEvent::OnNextCabinet), 11},
  });
}

TEST_F(StorageSlotOrder, FileOperatorAnswersInItsSlots) {
  IComponent* op = Make(178);
  ASSERT_NE(nullptr, op);
  // The folder a holds the original file, c its copies, k a copy made by pattern, and e receives
  // whole folders. None of them exists yet, and DeleteFolder removes e once the rows that need it
  // are done.
  std::wstring a = dir / L"a", c = dir / L"c", e = dir / L"e", k = dir / L"k";
  // All copies come from this three-byte file. Folder c gets g.txt and then f.txt, which is
  // renamed to h.txt, so the later rows count exactly two files there.
  std::wstring f = a + L"\\b\\f.txt";
  Counter counter;
  ExpectSlots(
      "IFileOperator",
      {
          {8, SLOT_OF(IFileOperator, CreateDirectory),
           [&](unsigned s) { return CallSlot<i32>(op, s, (a + L"\\b").c_str()) == 1 && Exists(a + L"\\b"); }},
          {26, SLOT_OF(IFileOperator, WriteFile),
           [&](unsigned s) { return CallSlot<u32>(op, s, (const void*)"abc", 3u, f.c_str(), 0) == 3; }},
          {23, SLOT_OF(IFileOperator, GetFileSize), [&](unsigned s) { return CallSlot<u32>(op, s, f.c_str()) == 3; }},
          {25, SLOT_OF(IFileOperator, ReadFile),
           [&](unsigned s) {
             // Three bytes are read into four zeroed ones, so the last byte ends the string.
             char buf[4] = {};
             return CallSlot<u32>(op, s, (void*)buf, 3u, f.c_str()) == 3 && std::string(buf) == "abc";
           }},
          {9, SLOT_OF(IFileOperator, MakeUniqueName),
           [&](unsigned s) {
             wchar_t out[MAX_PATH] = {};
             // The folder holds f.txt, and the name f without an extension comes back as the full
             // path ending in f1.
             return CallSlot<i32>(op, s, (a + L"\\b").c_str(), L"f", out, MAX_PATH) == 1 && out == a + L"\\b\\f1";
           }},
          {11, SLOT_OF(IFileOperator, RebasePath),
           [&](unsigned s) {
             wchar_t out[MAX_PATH] = {}, rel[MAX_PATH] = {};
             // The part after the old root is y\f.txt. It is returned by itself in rel and joined
             // to the new root in out, giving D:\z\y\f.txt. The test creates none of these paths.
             return CallSlot<i32>(op, s, L"C:\\x\\y\\f.txt", L"C:\\x", L"D:\\z", out, MAX_PATH, rel, MAX_PATH) == 1 &&
                    Text(out) == L"D:\\z\\y\\f.txt" && Text(rel) == L"y\\f.txt";
           }},
          {12, SLOT_OF(IFileOperator, CopyFile),
           [&](unsigned s) {
             // No earlier row made the folder c, so the copy has to create it. The rows after this
             // one rely on that.
             return CallSlot<i32>(op, s, f.c_str(), (c + L"\\g.txt").c_str()) == 1 && Exists(c + L"\\g.txt");
           }},
          {13, SLOT_OF(IFileOperator, CopyFileToDir),
           [&](unsigned s) { return CallSlot<i32>(op, s, f.c_str(), c.c_str()) == 1 && Exists(c + L"\\f.txt"); }},
          {10, SLOT_OF(IFileOperator, MoveFile),
           [&](unsigned s) {
             // Success is checked as any value other than 0, not as 1 like in most other rows.
             return CallSlot<i32>(op, s, (c + L"\\f.txt").c_str(), (c + L"\\h.txt").c_str()) != 0 &&
                    Exists(c + L"\\h.txt");
           }},
          {20, SLOT_OF(IFileOperator, CompareFiles),
           [&](unsigned s) { return CallSlot<i32>(op, s, f.c_str(), (c + L"\\g.txt").c_str()) == 1; }},
          {21, SLOT_OF(IFileOperator, CompareFileHashes),
           [&](unsigned s) {
             // The second call compares the file with the folder a. It must answer 0, as a folder
             // has no content to match.
             return CallSlot<i32>(op, s, f.c_str(), (c + L"\\h.txt").c_str()) == 1 &&
                    CallSlot<i32>(op, s, f.c_str(), a.c_str()) == 0;
           }},
          {18, SLOT_OF(IFileOperator, FindFiles),
           [&](unsigned s) {
             FindFileEntry entries[4] = {};
             // A null array asks for the count, which is 2 for g.txt and h.txt, so the entries for
             // the folder itself and its parent are not counted. With room for one entry the
             // answer is 1.
             return CallSlot<i32>(op, s, (c + L"\\*").c_str(), (FindFileEntry*)nullptr, 0, 0u) == 2 &&
                    CallSlot<i32>(op, s, (c + L"\\*").c_str(), entries, 1, 0u) == 1 && entries[0].isFile == 1;
           }},
          {24, SLOT_OF(IFileOperator, IsReadOnly),
           [&](unsigned s) {
             // A path that does not exist is reported as read-only, so 1 does not prove that there
             // is a file.
             return CallSlot<i32>(op, s, f.c_str()) == 0 && CallSlot<i32>(op, s, (dir / L"none").c_str()) == 1;
           }},
          {22, SLOT_OF(IFileOperator, EnumFiles),
           [&](unsigned s) {
             // The result is 1 for success and not the number of files. The two files show up in
             // the counter.
             return CallSlot<i32>(op, s, c.c_str(), L"*.txt", 0, static_cast<IEnumFileCallback*>(&counter)) == 1 &&
                    counter.files == 2;
           }},
          {19, SLOT_OF(IFileOperator, CopyDir),
           [&](unsigned s) {
             // The pattern picks files inside c, so they land directly in k. CopyFolder in the
             // next row takes the folder itself and so adds a level, giving e\c\g.txt.
             return CallSlot<i32>(op, s, (c + L"\\*.txt").c_str(), k.c_str(), 0) == 1 && Exists(k + L"\\g.txt");
           }},
          {17, SLOT_OF(IFileOperator, CopyFolder),
           [&](unsigned s) {
             // Makes the target with the system call, so this row does not depend on another
             // operation for it.
             CreateDirectoryW(e.c_str(), nullptr);
             return CallSlot<i32>(op, s, c.c_str(), e.c_str()) == 1 && Exists(e + L"\\c\\g.txt");
           }},
          {16, SLOT_OF(IFileOperator, MoveFolder),
           [&](unsigned s) {
             // The folder arrives in e under its own name, and the source must be gone, which
             // tells a move from a copy.
             return CallSlot<i32>(op, s, k.c_str(), e.c_str()) == 1 && Exists(e + L"\\k\\g.txt") && !Exists(k);
           }},
          {27, SLOT_OF(IFileOperator, ReplaceFolder),
           [&](unsigned s) {
             // The target e\c was made by the CopyFolder row and already holds g.txt. The file
             // that was there is kept as g.txt.backup.
             return CallSlot<i32>(op, s, c.c_str(), (e + L"\\c").c_str()) == 1 && Exists(e + L"\\c\\g.txt.backup");
           }},
          {15, SLOT_OF(IFileOperator, DeleteFolder),
           [&](unsigned s) { return CallSlot<i32>(op, s, e.c_str()) == 1 && !Exists(e); }},
          // An existing path would go to the desktop's trash; a missing one is refused before that.
          {14, SLOT_OF(IFileOperator, DeleteToRecycleBin),
           [&](unsigned s) { return CallSlot<i32>(op, s, (dir / L"none").c_str()) == 0; }},
      });
  Drop(op);
}

TEST_F(StorageSlotOrder, TextFileAnswersInItsSlots) {
  IComponent* tf = Make(183);
  ASSERT_NE(nullptr, tf);
  // Gets the lines ab and 7-x. The size of 18 checked after reopening is 4 + 5 characters with
  // their line ends, at two bytes each, and counts no byte-order mark.
  std::wstring path = dir / L"lines.txt";
  std::wstring ansi = dir.Write(L"ansi.txt", "x1\ny2");
  i32 complete = 0;
  // The rows follow one file through its life: write, close, open for reading, then the separate
  // copy in memory. The second Close must answer 0, as nothing is open any more. PeekLineLength
  // gives 2 for ab and must not consume the line, because ReadLine expects it next.
  ExpectSlots(
      "ITextFile",
      {
          {9, SLOT_OF(ITextFile, OpenWrite), [&](unsigned s) { return CallSlot<i32>(tf, s, path.c_str(), 0) == 1; }},
          {13, SLOT_OF(ITextFile, WriteLine), [&](unsigned s) { return CallSlot<i32>(tf, s, L"ab") == 1; }},
          {14, SLOT_OF(ITextFile, WriteFormat),
           [&](unsigned s) {
             // A variadic operation passes this on the stack, as every compiler does for "...".
             typedef i32 (*Fn)(const void*, const wchar_t*, ...);
             // The first field of the object points to its table of functions, so this reads entry
             // s from that table.
             Fn fn = (*reinterpret_cast<Fn* const*>(tf))[s];
             return fn(tf, L"%d-%s", 7, L"x") == 1;
           }},
          {10, SLOT_OF(ITextFile, Close),
           [&](unsigned s) { return CallSlot<i32>(tf, s) != 0 && CallSlot<i32>(tf, s) == 0; }},
          {8, SLOT_OF(ITextFile, OpenRead), [&](unsigned s) { return CallSlot<i32>(tf, s, path.c_str()) == 1; }},
          {16, SLOT_OF(ITextFile, GetFileSize), [&](unsigned s) { return CallSlot<u32>(tf, s) == 18; }},
          {12, SLOT_OF(ITextFile, PeekLineLength), [&](unsigned s) { return CallSlot<i32>(tf, s) == 2; }},
          {11, SLOT_OF(ITextFile, ReadLine),
           [&](unsigned s) {
             wchar_t line[8] = {};
             return CallSlot<i32>(tf, s, line, 8, &complete) == 1 && complete == 1 && Text(line) == L"ab";
           }},
          {15, SLOT_OF(ITextFile, Seek), [&](unsigned s) { return CallSlot<u32>(tf, s, 2, 0) == 2; }},
          {17, SLOT_OF(ITextFile, Read),
           [&](unsigned s) {
             // Seek went to byte 2, past the a, so reading starts at b. Of the three places two
             // are filled and the third takes the terminator. The dashes make sure that a missing
             // terminator would show.
             wchar_t got[3] = {L'-', L'-', L'-'};
             return CallSlot<i32>(tf, s, got, 3, 1) == 1 && Text(got) == L"b\r";
           }},
          {18, SLOT_OF(ITextFile, LoadToMemory), [&](unsigned s) { return CallSlot<i32>(tf, s, ansi.c_str()) == 1; }},
          {19, SLOT_OF(ITextFile, ReadLineFromMemory),
           [&](unsigned s) {
             wchar_t line[8] = {};
             // The loaded text ends its first line with \n alone, without \r, and that is enough
             // to end the line here.
             return CallSlot<i32>(tf, s, line, 8, &complete) == 1 && Text(line) == L"x1";
           }},
          {20, SLOT_OF(ITextFile, FreeMemory),
           [&](unsigned s) {
             wchar_t line[8] = {};
             CallSlot<void>(tf, s);
             // The line y2 has not been read yet, so without the release this call would still
             // deliver it. The answer 0 shows that the memory is gone.
             return static_cast<ITextFile*>(tf)->ReadLineFromMemory(line, 8, &complete) == 0;
           }},
      });
  Drop(tf);
}

TEST_F(StorageSlotOrder, INIFileStorageAnswersInItsSlots) {
  IComponent* ini = Make(113);
  ASSERT_NE(nullptr, ini);
  // The first file does not exist and is created by the Close row. The other two hold just the
  // byte-order mark, so they exist but have no sections.
  std::wstring file = dir / L"a.ini", other = dir.Write(L"b.ini", "\xFF\xFE"), secret = dir.Write(L"c.ini", "\xFF\xFE");
  ExpectSlots(
      "IINIFileStorage",
      {
          {10, SLOT_OF(IINIFileStorage, SetCacheMode),
           [&](unsigned s) {
             // The operation returns nothing, so its effect is read back by name. Cached mode has
             // to come first because DuplicateSection and DeleteKey work on the model.
             return (CallSlot<void>(ini, s, 1), static_cast<IINIFileStorage*>(ini)->IsCacheMode() == 1);
           }},
          {11, SLOT_OF(IINIFileStorage, IsCacheMode), [&](unsigned s) { return CallSlot<i32>(ini, s) == 1; }},
          {8, SLOT_OF(IINIFileStorage, Open),
           [&](unsigned s) {
             // The refused second call must leave the file opened by the first one in place, since
             // the rows after it go on writing to Main.
             return CallSlot<i32>(ini, s, file.c_str(), L"Main") == 1 &&
                    CallSlot<i32>(ini, s, (const wchar_t*)nullptr, L"Main") == 0;
           }},
          {18, SLOT_OF(IINIFileStorage, SetString),
           [&](unsigned s) { return CallSlot<i32>(ini, s, L"name", L"x") == 1; }},
          {15, SLOT_OF(IINIFileStorage, GetString),
           [&](unsigned s) {
             wchar_t out[8] = {};
             // Stored as name and read as NAME, so the probe also covers lookup without regard to
             // case.
             return CallSlot<i32>(ini, s, L"NAME", out, 8, L"d") == 1 && Text(out) == L"x";
           }},
          {16, SLOT_OF(IINIFileStorage, SetInt), [&](unsigned s) { return CallSlot<i32>(ini, s, L"n", -5) == 1; }},
          {13, SLOT_OF(IINIFileStorage, GetInt),
           [&](unsigned s) {
             i32 v = 0;
             return CallSlot<i32>(ini, s, L"n", &v, 0) == 1 && v == -5;
           }},
          {17, SLOT_OF(IINIFileStorage, SetUInt),
           [&](unsigned s) { return CallSlot<i32>(ini, s, L"u", 4000000000u) == 1; }},
          {14, SLOT_OF(IINIFileStorage, GetUInt),
           [&](unsigned s) {
             u32 v = 0;
             // As an i32 the same bits would be negative, so answering from the signed operation's
             // slot would not go unnoticed.
             return CallSlot<i32>(ini, s, L"u", &v, 0u) == 1 && v == 4000000000u;
           }},
          {22, SLOT_OF(IINIFileStorage, DuplicateSection),
           [&](unsigned s) { return CallSlot<i32>(ini, s, L"Main", L"Copy") == 1; }},
          {12, SLOT_OF(IINIFileStorage, Close), [&](unsigned s) { return CallSlot<i32>(ini, s) == 1 && Exists(file); }},
          {20, SLOT_OF(IINIFileStorage, DeleteKey),
           [&](unsigned s) {
             IINIFileStorage* i = static_cast<IINIFileStorage*>(ini);
             // The Close row unloaded the model, so the file is opened again first. Removing n
             // from Copy makes the two sections differ for the comparison further down, and the
             // Close puts that on disk.
             return i->Open(file.c_str(), L"Main") == 1 && CallSlot<i32>(ini, s, file.c_str(), L"Copy", L"n") == 1 &&
                    i->Close() == 1;
           }},
          {24, SLOT_OF(IINIFileStorage, GetSectionNames),
           [&](unsigned s) {
             wchar_t names[4][128] = {};
             // Copy is second because DuplicateSection added it after Main.
             return CallSlot<i32>(ini, s, file.c_str(), names, 4) == 2 && Text(names[1]) == L"Copy";
           }},
          {23, SLOT_OF(IINIFileStorage, GetSectionKeys),
           [&](unsigned s) {
             INIKeyValue keys[4] = {};
             // Main still has name, n and u, as n was removed from Copy alone. The first record is
             // the first one written.
             return CallSlot<i32>(ini, s, file.c_str(), L"Main", keys, 4) == 3 && Text(keys[0].value) == L"x";
           }},
          {25, SLOT_OF(IINIFileStorage, CompareSections),
           [&](unsigned s) {
             // Both answers are tested, since a wrong slot that happened to return 1 would pass a
             // check of equal sections alone.
             return CallSlot<i32>(ini, s, file.c_str(), L"Main", file.c_str(), L"Main") == 1 &&
                    CallSlot<i32>(ini, s, file.c_str(), L"Main", file.c_str(), L"Copy") == 0;
           }},
          {21, SLOT_OF(IINIFileStorage, CopySection),
           [&](unsigned s) {
             INIKeyValue keys[4] = {};
             // The target section does not exist in the nearly empty file, so the copy has to
             // create it. All three keys of Main must arrive.
             return CallSlot<i32>(ini, s, file.c_str(), L"Main", other.c_str(), L"Dst") == 1 &&
                    static_cast<IINIFileStorage*>(ini)->GetSectionKeys(other.c_str(), L"Dst", keys, 4) == 3;
           }},
          {19, SLOT_OF(IINIFileStorage, DeleteSection),
           [&](unsigned s) {
             // Goes back to direct mode, so the section is removed in the file itself. Main alone
             // remains, and the count drops from 2 to 1.
             static_cast<IINIFileStorage*>(ini)->SetCacheMode(0);
             return CallSlot<i32>(ini, s, file.c_str(), L"Copy", 1) == 1 &&
                    static_cast<IINIFileStorage*>(ini)->GetSectionNames(file.c_str(), nullptr, 0) == 1;
           }},
          {9, SLOT_OF(IINIFileStorage, SetEncrypt),
           [&](unsigned s) {
             IINIFileStorage* i = static_cast<IINIFileStorage*>(ini);
             // This row comes last because nothing turns the setting off again, and it uses a file
             // of its own.
             CallSlot<void>(ini, s, 1);
             INIKeyValue keys[2] = {};
             // The key was set as k, but the section list shows it as stored, with a name of 32
             // characters.
             return i->Open(secret.c_str(), L"S") == 1 && i->SetString(L"k", L"v") == 1 &&
                    i->GetSectionKeys(secret.c_str(), L"S", keys, 2) == 1 && wcslen(keys[0].key) == 32;
           }},
      });
  Drop(ini);
}

TEST_F(StorageSlotOrder, XMLConfigAnswersInItsSlots) {
  IComponent* xc = Make(0x2000011);
  ASSERT_NE(nullptr, xc);
  // A bare name, as Init gives the component the folder it belongs to. Init must therefore come
  // before the other rows.
  const wchar_t* f = L"a.cfg";
  // Each setter comes before its getter, and the defaults passed to the getters differ from the
  // stored values, so a default cannot pass for a result. The attributes sit on the same element
  // R\N that holds the number 5. Values such as 1.5 and 2.5 are exact in binary, so == is enough.
  ExpectSlots(
      "ITXMLConfig",
      {
          {8, SLOT_OF(ITXMLConfig, Init),
           [&](unsigned s) { return CallSlot<i32>(xc, s, dir.path().c_str(), (const u8*)nullptr, 0u) != 0; }},
          {15, SLOT_OF(ITXMLConfig, SetInt), [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\N", 5) == 1; }},
          {9, SLOT_OF(ITXMLConfig, GetInt), [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\N", 0) == 5; }},
          {16, SLOT_OF(ITXMLConfig, SetFloat), [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\F", 1.5) == 1; }},
          {10, SLOT_OF(ITXMLConfig, GetFloat),
           [&](unsigned s) { return CallSlot<double>(xc, s, f, L"R\\F", 0.0) == 1.5; }},
          {17, SLOT_OF(ITXMLConfig, SetString),
           [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\S", L"t") == 1; }},
          {11, SLOT_OF(ITXMLConfig, GetString),
           [&](unsigned s) { return Text(CallSlot<const wchar_t*>(xc, s, f, L"R\\S", L"d")) == L"t"; }},
          {18, SLOT_OF(ITXMLConfig, SetAttrInt),
           [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\N", L"i", 3) == 1; }},
          {12, SLOT_OF(ITXMLConfig, GetAttrInt),
           [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\N", L"i", 0) == 3; }},
          {19, SLOT_OF(ITXMLConfig, SetAttrFloat),
           [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\N", L"g", 2.5) == 1; }},
          {13, SLOT_OF(ITXMLConfig, GetAttrFloat),
           [&](unsigned s) { return CallSlot<double>(xc, s, f, L"R\\N", L"g", 0.0) == 2.5; }},
          {20, SLOT_OF(ITXMLConfig, SetAttrString),
           [&](unsigned s) { return CallSlot<i32>(xc, s, f, L"R\\N", L"s", L"u") == 1; }},
          {14, SLOT_OF(ITXMLConfig, GetAttrString),
           [&](unsigned s) { return Text(CallSlot<const wchar_t*>(xc, s, f, L"R\\N", L"s", L"d")) == L"u"; }},
      });
  Drop(xc);
}

TEST_F(StorageSlotOrder, XMLParserAnswersInItsSlots) {
  IComponent* xp = Make(1);
  ASSERT_NE(nullptr, xp);
  // The same object with its type, for steps that check a slot's effect by name.
  IXMLParser* p = static_cast<IXMLParser*>(xp);
  std::wstring saved = dir / L"doc.xml";
  // For operations that fill a buffer with text. It starts as a dash, so a call that reports
  // success without writing still fails the check, even where empty text is expected.
  auto read = [&](unsigned s, const wchar_t* expected) {
    wchar_t out[64] = L"-";
    return CallSlot<i32>(xp, s, out, 64) == 1 && Text(out) == expected;
  };
  // The same for a lookup by name. The probes use it with slot 23 for the current element and 24
  // for its child to read back what they set.
  auto attribute = [&](unsigned s, const wchar_t* name, const wchar_t* expected) {
    wchar_t out[16] = L"-";
    return CallSlot<i32>(xp, s, name, out, 16) == 1 && Text(out) == expected;
  };
  // The parser keeps a current element and a current child. After FindElement and FindChildElement
  // these are a and b. Entering makes b the current element, leaving returns to a, and the
  // following rows restore, reset and change the child. Reordering rows would change what they
  // find.
  ExpectSlots(
      "IXMLParser",
      {
          {9, SLOT_OF(IXMLParser, SetDoc),
           [&](unsigned s) { return CallSlot<i32>(xp, s, L"<a x=\"1\"><b>t</b></a>") == 1; }},
          {10, SLOT_OF(IXMLParser, IsWellFormed), [&](unsigned s) { return CallSlot<i32>(xp, s) == 1; }},
          {11, SLOT_OF(IXMLParser, FindElement), [&](unsigned s) { return CallSlot<i32>(xp, s, L"a") == 1; }},
          {27, SLOT_OF(IXMLParser, GetNodeType), [&](unsigned s) { return CallSlot<i32>(xp, s) == 1; }},
          {18, SLOT_OF(IXMLParser, GetElementName), [&](unsigned s) { return read(s, L"a"); }},
          {23, SLOT_OF(IXMLParser, GetAttribute), [&](unsigned s) { return attribute(s, L"x", L"1"); }},
          {25, SLOT_OF(IXMLParser, GetAttributeName),
           [&](unsigned s) {
             // Index 0 is the first attribute, so attributes are numbered from zero. At this point
             // x is the only one.
             wchar_t out[8] = L"-";
             return CallSlot<i32>(xp, s, 0, out, 8) == 1 && Text(out) == L"x";
           }},
          {42, SLOT_OF(IXMLParser, SetAttributeInt),
           [&](unsigned s) { return CallSlot<i32>(xp, s, L"n", -5) == 1 && attribute(23, L"n", L"-5"); }},
          {43, SLOT_OF(IXMLParser, SetAttribute),
           [&](unsigned s) { return CallSlot<i32>(xp, s, L"m", L"q") == 1 && attribute(23, L"m", L"q"); }},
          {12, SLOT_OF(IXMLParser, FindChildElement), [&](unsigned s) { return CallSlot<i32>(xp, s, L"b") == 1; }},
          {19, SLOT_OF(IXMLParser, GetChildElementName), [&](unsigned s) { return read(s, L"b"); }},
          {21, SLOT_OF(IXMLParser, GetChildText), [&](unsigned s) { return read(s, L"t"); }},
          {45, SLOT_OF(IXMLParser, SetChildAttribute),
           [&](unsigned s) { return CallSlot<i32>(xp, s, L"y", L"2") == 1 && attribute(24, L"y", L"2"); }},
          {44, SLOT_OF(IXMLParser, SetChildAttributeInt),
           [&](unsigned s) { return CallSlot<i32>(xp, s, L"z", 4) == 1 && attribute(24, L"z", L"4"); }},
          {28, SLOT_OF(IXMLParser, SavePosition), [&](unsigned s) { return CallSlot<i32>(xp, s, L"mark") == 1; }},
          {13, SLOT_OF(IXMLParser, EnterElement),
           [&](unsigned s) { return CallSlot<i32>(xp, s) == 1 && read(18, L"b"); }},
          {20, SLOT_OF(IXMLParser, GetText), [&](unsigned s) { return read(s, L"t"); }},
          {14, SLOT_OF(IXMLParser, LeaveElement),
           [&](unsigned s) { return CallSlot<i32>(xp, s) == 1 && read(18, L"a"); }},
          {29, SLOT_OF(IXMLParser, RestorePosition),
           [&](unsigned s) {
             // An unknown mark must be refused without moving anything, so the child is checked
             // after both calls and must still be b.
             return CallSlot<i32>(xp, s, L"mark") == 1 && CallSlot<i32>(xp, s, L"none") == 0 && read(19, L"b");
           }},
          {15, SLOT_OF(IXMLParser, ResetChildPosition),
           [&](unsigned s) { return (CallSlot<void>(xp, s), read(19, L"")); }},
          {39, SLOT_OF(IXMLParser, AddChildElement),
           [&](unsigned s) { return CallSlot<i32>(xp, s, L"c", L"v", 0u) == 1 && read(19, L"c"); }},
          {55, SLOT_OF(IXMLParser, RemoveChildElement),
           [&](unsigned s) { return CallSlot<i32>(xp, s) == 1 && p->FindChildElement(L"c") == 0; }},
          {65, SLOT_OF(IXMLParser, SetElementContent),
           [&](unsigned s) {
             // Replaces everything inside a, so b is gone and d is there. The line breaks around d
             // matter later, when IndentDoc has to add the tab.
             return CallSlot<i32>(xp, s, L"\r\n<d/>\r\n") == 1 &&
                    (p->ResetChildPosition(), p->FindChildElement(L"d")) == 1;
           }},
          {30, SLOT_OF(IXMLParser, GetDocFlags), [&](unsigned s) { return CallSlot<u32>(xp, s) == 0; }},
          {33, SLOT_OF(IXMLParser, GetDoc),
           [&](unsigned s) {
             wchar_t out[128] = L"-";
             // GetDoc returns nothing, so its work shows in the buffer alone.
             CallSlot<void>(xp, s, out, 128);
             return Text(out).find(L"<d/>") != std::wstring::npos;
           }},
          {66, SLOT_OF(IXMLParser, IndentDoc),
           [&](unsigned s) {
             wchar_t out[128] = L"";
             CallSlot<void>(xp, s);
             p->GetDoc(out, 128);
             // The content was set with line breaks but no tab before d, so finding the tab proves
             // that the layout changed.
             return Text(out).find(L"\n\t<d/>") != std::wstring::npos;
           }},
          {32, SLOT_OF(IXMLParser, Save),
           [&](unsigned s) { return CallSlot<i32>(xp, s, saved.c_str()) == 1 && Exists(saved); }},
          {17, SLOT_OF(IXMLParser, ResetToTop),
           [&](unsigned s) { return (CallSlot<void>(xp, s), p->FindElement(L"a")) == 1; }},
          {8, SLOT_OF(IXMLParser, Load),
           [&](unsigned s) { return CallSlot<i32>(xp, s, saved.c_str()) == 1 && p->FindElement(L"a") == 1; }},
      });
  Drop(xp);
}

TEST_F(StorageSlotOrder, ArchivesAnswerInTheirSlots) {
  ZipFixtures fixtures;
  ASSERT_TRUE(fixtures.ok());
  std::wstring zip = fixtures[L"plain.zip"];
  IComponent* unzip = Make(67);
  IComponent* thread = Make(355);
  IComponent* cab = Make(179);
  ASSERT_TRUE(unzip && thread && cab);
  // The sinks are locals that live until the test returns, after all three components have been
  // dropped. This matters for the cabinet sink, which is not removed before that.
  ZipSink zipSink;
  CabSink cabSink;
  // Serves both the direct and the threaded component. Index 0 must give a name, and index 1000
  // must be refused, being past the end of the archive.
  auto itemName = [&](IComponent* c, unsigned s) {
    wchar_t name[MAX_PATH] = {};
    return CallSlot<i32>(c, s, zip.c_str(), 0, name, (u32)MAX_PATH, 0) == 1 && name[0] != 0 &&
           CallSlot<i32>(c, s, zip.c_str(), 1000, name, (u32)MAX_PATH, 0) == 0;
  };
  ExpectSlots(
      "IZipUtility",
      {
          {9, SLOT_OF(IZipUtility, GetItemCount), [&](unsigned s) { return CallSlot<i32>(unzip, s, zip.c_str()) > 1; }},
          {10, SLOT_OF(IZipUtility, GetItemName), [&](unsigned s) { return itemName(unzip, s); }},
          {8, SLOT_OF(IZipUtility, UnzipFile),
           [&](unsigned s) {
             // This component unpacks before it returns, so the file can be checked at once.
             return CallSlot<i32>(unzip, s, zip.c_str(), (dir / L"z1").c_str(), 0) == 1 &&
                    Exists(dir / L"z1\\stored.txt");
           }},
      });
  // Event registration has its own table with slots counted from 0. The cast through the full
  // interface adjusts the pointer to that part of the object. Calling slot 0 on the plain
  // component pointer would reach another function.
  IEventProducer* zipEvents = static_cast<IEventProducer*>(static_cast<IZipUtilityThread*>(thread));
  ExpectSlots(
      "IZipUtilityThread",
      {
          {0, SLOT_OF(IEventProducer, AddEventSink),
           [&](unsigned s) { return (CallSlot<void>(zipEvents, s, static_cast<IEvent*>(&zipSink), 1u), true); }},
          {8, SLOT_OF(IZipUtilityThread, UnzipFile),
           [&](unsigned s) {
             // The result 1 means that the work was accepted. The end is reported to the sink, so
             // the probe pumps messages until the success arrives or the time limit passes, and
             // looks for the file after that.
             return CallSlot<i32>(thread, s, zip.c_str(), (dir / L"z2").c_str(), 0) == 1 &&
                    PumpUntil([&] { return zipSink.successes == 1; }, 10000) && Exists(dir / L"z2\\stored.txt");
           }},
          {9, SLOT_OF(IZipUtilityThread, GetItemCount),
           [&](unsigned s) { return CallSlot<i32>(thread, s, zip.c_str()) > 1; }},
          {10, SLOT_OF(IZipUtilityThread, GetItemName), [&](unsigned s) { return itemName(thread, s); }},
          {1, SLOT_OF(IEventProducer, RemoveEventSink),
           [&](unsigned s) { return CallSlot<i32>(zipEvents, s, static_cast<IEvent*>(&zipSink)) == 1; }},
      });
  // Also creates the folder tree. With exactly one file in it, each counter in the cabinet sink
  // must end at 1.
  dir.Write(L"tree\\x.txt", "cabinet bytes");
  std::wstring cabinet = dir / L"tree.cab";
  IEventProducer* cabEvents = static_cast<IEventProducer*>(static_cast<IFolderCompress*>(cab));
  ExpectSlots(
      "IFolderCompress",
      {
          {0, SLOT_OF(IEventProducer, AddEventSink),
           [&](unsigned s) { return (CallSlot<void>(cabEvents, s, static_cast<IEvent*>(&cabSink), 1u), true); }},
          {8, SLOT_OF(IFolderCompress, CompressFolder),
           [&](unsigned s) {
             // The event has been counted by the time the call returns, so no waiting is needed
             // here, unlike with the threaded archive.
             return CallSlot<i32>(cab, s, (dir / L"tree").c_str(), cabinet.c_str()) == 1 && cabSink.placed == 1;
           }},
          {9, SLOT_OF(IFolderCompress, ExtractCabinet),
           [&](unsigned s) {
             // The cabinet stores the name of the packed folder as well, so the file comes out
             // under out\tree and not directly in out.
             return CallSlot<i32>(cab, s, cabinet.c_str(), (dir / L"out").c_str()) == 1 && cabSink.copied == 1 &&
                    cabSink.closed == 1 && TempDir::Read(dir / L"out\\tree\\x.txt") == "cabinet bytes";
           }},
      });
  // All three must be released before TearDown asks whether the library can be unloaded.
  for (IComponent* c : {unzip, thread, cab}) Drop(c);
}
