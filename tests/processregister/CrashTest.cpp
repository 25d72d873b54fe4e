// Other processes on the same file: writers killed at random moments, two writers and a reader
// at once, saves that meet, what is left of saves cut off, and processes that end without
// flushing.
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "RegisterTestSupport.h"
#include "support/Pump.h"

using namespace Vorel;

namespace {

// Runs pr_writer.exe from the test program's own folder and owns its process handle. The
// destructor kills the child before closing the handle, so an ASSERT that leaves a test early
// strands no process. A failed start leaves process_ null, which started() reports and Kill
// accepts.
class Helper {
 public:
  explicit Helper(const std::wstring& arguments) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring folder(exe);
    folder = folder.substr(0, folder.find_last_of(L'\\'));
    // The program path is quoted because the folder may contain spaces. CreateProcessW gets no
    // separate program name and may write into the command line, so it is passed a mutable buffer.
    std::wstring line = L"\"" + folder + L"\\pr_writer.exe\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
      pid_ = pi.dwProcessId;
    }
  }
  ~Helper() {
    Kill();
    if (process_ != nullptr) CloseHandle(process_);
  }
  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  void Kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 9);
    // TerminateProcess returns before the process is gone. Waiting, for up to ten seconds, lets
    // the child's file handles close before the test looks at the file.
    WaitForSingleObject(process_, 10000);
  }
  // Polls through PumpUntil rather than blocking in a single wait. After a timeout the child still
  // runs and the result is STILL_ACTIVE (259), which differs from the exit codes 0 and 2 that the
  // tests expect. Call it only on a started helper.
  DWORD Wait(DWORD ms) {
    PumpUntil([&] { return WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }, ms);
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Names of the files beside path that start with its name and a dot and end in ".tmp".
std::vector<std::wstring> AsideFiles(const std::wstring& path) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L".*.tmp").c_str(), &found);
  // FindFirstFileW also returns this when nothing matches, so an empty list is the normal answer
  // for a folder without such files.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(find, &found));
  FindClose(find);
  return names;
}

// Looked at without a handle, which would refuse a writer's renames under Wine.
DWORD FileSize(const std::wstring& path) {
  // A missing file counts as size 0, so waiting for a size above kFlushedSize also waits for the
  // file to be made. Only the low 32 bits are used, enough for these small files.
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
}
// A loop writer's file is larger once it has flushed its values: its key alone is smaller.
const DWORD kFlushedSize = 150;

// Lower-case hex without leading zeros, the form a process id takes in the names of the aside
// files: 6700 becomes 1a2c.
std::wstring Hex(DWORD value) {
  wchar_t text[16];
  _snwprintf(text, 16, L"%x", static_cast<unsigned>(value));
  // _snwprintf adds no terminator when the text fills the buffer. A DWORD needs at most 8 digits,
  // so this never cuts the number.
  text[15] = L'\0';
  return text;
}

class OtherProcesses : public RegisterTest {
 protected:
  // The register as a later host finds it: the writer's counter and text, from one flush.
  u32 CheckWrittenTogether(const wchar_t* sub) {
    Restart();
    u32 key = Key(kPRKeyRoot, sub, kPRStoreNormal);
    EXPECT_NE(0u, key) << "the file loads";
    u32 counter = Number(key, L"counter");
    // ~0u means that no counter was found, as when a writer is killed before its first flush; then
    // there is no text to compare either. A counter of 12 must come with the text "value 12", and
    // values from two different flushes would not match.
    if (counter != ~0u) {
      EXPECT_EQ(L"value " + std::to_wstring(counter), Text(key, L"text"));
    }
    return counter;
  }
};

TEST_F(OtherProcesses, AWriterKilledAtRandomLeavesALoadableFile) {
  // A seed from the clock varies the kill times between runs, so a failure may need several runs
  // to show again.
  std::mt19937 random(GetTickCount());
  u32 last = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Helper writer(L"loop " + Quoted(file) + L" w");
    ASSERT_TRUE(writer.started());
    if (round == 0) {
      // Started and flushed once, however long a loaded machine takes to start it.
      PumpUntil([&] { return FileSize(file) > kFlushedSize; }, 30000);
    }
    // Waits 30 to 329 ms, so the kill can fall in the writer's start, between two flushes or
    // inside a save.
    PumpFor(30 + random() % 300);
    writer.Kill();
    u32 counter = CheckWrittenTogether(L"w");
    EXPECT_FALSE(FileExists(file + L".bad")) << "the file always loaded";
    EXPECT_EQ(std::vector<std::wstring>(), AsideFiles(file)) << "a save the kill cut off leaves nothing once loaded";
    if (round == 0) {
      EXPECT_NE(~0u, counter) << "the first writer ran long enough to flush";
    }
    // A round without a readable counter leaves last as it was, so the check after the loop uses
    // the newest counter that was found.
    if (counter != ~0u) last = counter;
    // The register ends here so that the next writer meets a file this process no longer works on.
    // pr points at an ended object until Create replaces it, so these two lines belong together.
    host.ReleaseSingletons();
    pr = host.Create<IProcessRegister>(991);
  }
  EXPECT_GT(last, 0u);
}

TEST_F(OtherProcesses, TwoWritersAndAReaderNeverSeeATornFile) {
  {
    // The helpers live in an inner block: leaving it kills both writers, so the file is at rest
    // when their keys are checked below.
    Helper first(L"loop " + Quoted(file) + L" a");
    ASSERT_TRUE(first.started());
    // The file is made before anyone reads it: a reader's handle refuses the renames under Wine.
    PumpUntil([&] { return FileSize(file) > kFlushedSize; }, 30000);
    Helper second(L"loop " + Quoted(file) + L" b");
    std::wstring result = dir / L"reads.txt";
    Helper reader(L"read " + Quoted(file) + L" 3000 " + Quoted(result));
    ASSERT_TRUE(second.started() && reader.started());
    EXPECT_EQ(0u, reader.Wait(30000));
    unsigned reads = 0, failures = 0;
    // The reader leaves its two counts in a file of its own, which is complete only after the
    // process has ended; hence the Wait first.
    ASSERT_EQ(2, sscanf(TempDir::Read(result).c_str(), "%u %u", &reads, &failures));
    // No failures would prove nothing if the reader had hardly read, so a minimum number of reads
    // is required as well.
    EXPECT_GT(reads, 10u);
    EXPECT_EQ(0u, failures) << "of " << reads << " reads";
  }
  u32 a = CheckWrittenTogether(L"a");
  u32 b = CheckWrittenTogether(L"b");
  EXPECT_NE(~0u, a) << "each save keeps the other writer's key";
  EXPECT_NE(~0u, b);
}

TEST_F(OtherProcesses, AProcessThatEndsWithoutFlushingStillWritesItsValues) {
  Helper child(L"unflushed " + Quoted(file));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(0u, child.Wait(30000));
  // The first key is opened only after the child has ended, so the value can come from nowhere but
  // the file.
  u32 key = Key(kPRKeyRoot, L"end", kPRStoreNormal);
  EXPECT_EQ(L"written at unload", Text(key, L"late"));
}

// Most hosts never flush: they return from main or call ExitProcess.
TEST_F(OtherProcesses, AHostThatJustEndsStillWritesItsValues) {
  for (const wchar_t* how : {L"return", L"exit"}) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(how)));
    Restart();
    // Each way of ending gets its own file; otherwise the values left by the first round would
    // satisfy the second.
    file = dir / (std::wstring(L"end-") + how + L".xml");
    Helper child(L"end " + Quoted(file) + L" " + how);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(0u, child.Wait(30000));
    u32 key = Key(kPRKeyRoot, L"end", kPRStoreNormal);
    EXPECT_EQ(L"written at the end", Text(key, L"late"));
    EXPECT_EQ(7u, Number(key, L"seven"));
    // Text made only of blanks, or with blanks at its ends, is what an XML reader that trims white
    // space would lose.
    EXPECT_EQ(L"  ", Text(key, L"blank"));
    EXPECT_EQ(L" a  b ", Text(key, L"spaced"));
    ShellRun layout = RunRegisterScript(dir, "layout '" + UnixFile() + "'");
    EXPECT_NE(std::string::npos, layout.output.find("/root/end/seven type=2 size=4 text=7\n")) << layout.output;
    EXPECT_EQ(std::vector<std::wstring>(), AsideFiles(file));
  }
}

// The save at the end lays the waiting values over what another process saved meanwhile.
TEST_F(OtherProcesses, AHostThatJustEndsKeepsWhatAnotherSavedMeanwhile) {
  // The process id keeps test programs running side by side from sharing these events.
  std::wstring name = L"drubase-pr-end-" + std::to_wstring(GetCurrentProcessId());
  // Both events exist before the child starts, and manual reset keeps them signalled once set, so
  // neither side can miss a signal by arriving late.
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (name + L".ready").c_str());
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + L".go").c_str());
  ASSERT_TRUE(ready != nullptr && go != nullptr);
  u32 mine = Key(kPRKeyRoot, L"mine", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(mine, L"before", 1));
  ASSERT_TRUE(pr->Flush());
  Helper child(L"end " + Quoted(file) + L" exit " + name);
  ASSERT_TRUE(child.started());
  // Order matters from here: the child signals ready, this process saves once more, and only then
  // does go let the child end. The second save thus falls between the child's signal and its own
  // save at the end.
  EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(ready, 0) == WAIT_OBJECT_0; }, 30000));
  ASSERT_TRUE(SetNumber(mine, L"meanwhile", 2));
  // This key holds no value, so only its element in the file text can show that it survived.
  ASSERT_NE(0u, Key(kPRKeyRoot, L"mine/deeper", kPRStoreNormal));
  ASSERT_TRUE(pr->Flush());
  SetEvent(go);
  EXPECT_EQ(0u, child.Wait(30000));
  CloseHandle(ready);
  CloseHandle(go);
  Restart();
  mine = Key(kPRKeyRoot, L"mine", kPRStoreNormal);
  EXPECT_EQ(1u, Number(mine, L"before"));
  EXPECT_EQ(2u, Number(mine, L"meanwhile"));
  EXPECT_NE(std::string::npos, FileText().find("<deeper")) << FileText();
  u32 key = Key(kPRKeyRoot, L"end", kPRStoreNormal);
  EXPECT_EQ(L"written at the end", Text(key, L"late"));
  EXPECT_EQ(L" a  b ", Text(key, L"spaced"));
}

TEST_F(OtherProcesses, TwoProcessesSavingAtOnceKeepEachOthersKeys) {
  const u32 kKeys = 100;
  {
    Helper a(L"keys " + Quoted(file) + L" a " + std::to_wstring(kKeys));
    Helper b(L"keys " + Quoted(file) + L" b " + std::to_wstring(kKeys));
    // Both children are running before the first Wait, which is what makes their saves meet.
    ASSERT_TRUE(a.started() && b.started());
    EXPECT_EQ(0u, a.Wait(120000));
    EXPECT_EQ(0u, b.Wait(120000));
  }
  std::wstring missing;
  for (const wchar_t* sub : {L"a", L"b"}) {
    for (u32 i = 0; i < kKeys; ++i) {
      std::wstring name = sub + (L"/k" + std::to_wstring(i));
      u32 key = Key(kPRKeyRoot, name.c_str(), kPRStoreNormal);
      // For sub a and i = 7 the key a/k7 must hold the number 7 and the text a7. Misses are
      // gathered in one string, so a single failure names all lost keys.
      if (Number(key, L"n") != i || Text(key, L"text") != sub + std::to_wstring(i)) missing += L" " + name;
      pr->CloseKey(key);
    }
  }
  EXPECT_EQ(L"", missing);
}

// This process waits with edits while another deletes a key and a value and adds its own key.
TEST_F(OtherProcesses, WhatAnotherProcessDeletedStaysDeletedAndWhatItAddedStays) {
  u32 gone = Key(kPRKeyRoot, L"shared/gone", kPRStoreNormal);
  u32 keep = Key(kPRKeyRoot, L"shared/keep", kPRStoreNormal);
  u32 mine = Key(kPRKeyRoot, L"shared/mine", kPRStoreNormal);
  ASSERT_TRUE(SetNumber(gone, L"g", 1) && SetNumber(keep, L"x", 1) && SetNumber(keep, L"y", 2) &&
              SetNumber(keep, L"c", 4));
  ASSERT_TRUE(pr->Flush());
  // This edit and the next stay unflushed while the child runs. The Flush after the child's end
  // has to join them with a file from which the child has removed things.
  ASSERT_TRUE(SetText(mine, L"v", L"from the test"));
  ASSERT_TRUE(SetNumber(keep, L"y", 3));
  Helper child(L"delete " + Quoted(file));
  ASSERT_TRUE(child.started());
  ASSERT_EQ(0u, child.Wait(30000));
  ASSERT_TRUE(pr->Flush());
  // This process had written the key itself and still knew it, yet its save must not bring it
  // back.
  EXPECT_EQ(std::string::npos, FileText().find("<gone")) << FileText();
  EXPECT_EQ(L"from the child", Text(Key(kPRKeyRoot, L"shared/child", kPRStoreNormal), L"v")) << "read in this process";
  Restart();
  keep = Key(kPRKeyRoot, L"shared/keep", kPRStoreNormal);
  // x had no edit waiting here, so the child's deletion stands, while y keeps the 3 that was
  // waiting.
  EXPECT_EQ(~0u, Number(keep, L"x"));
  EXPECT_EQ(3u, Number(keep, L"y"));
  u32 type = 9, size = 4, data = 0;
  // A cleared value still exists: the query succeeds with type 0 and size 0, whereas the deleted x
  // is not found. type and size start at 9 and 4 so that both must really be written.
  EXPECT_TRUE(pr->QueryValue(keep, L"c", &type, &data, &size));
  EXPECT_EQ(0u, type) << "cleared";
  EXPECT_EQ(0u, size);
  EXPECT_EQ(L"from the test", Text(Key(kPRKeyRoot, L"shared/mine", kPRStoreNormal), L"v"));
  EXPECT_EQ(L"from the child", Text(Key(kPRKeyRoot, L"shared/child", kPRStoreNormal), L"v"));
}

TEST_F(OtherProcesses, AsideFilesOfEndedProcessesGoWhenTheRegisterLoads) {
  // Only the id of a process that has ended is wanted; 2 is its exit code for these arguments. The
  // handle kept in ended stops Windows from giving that id to a new process during the test.
  Helper ended(L"none none");
  ASSERT_TRUE(ended.started());
  EXPECT_EQ(2u, ended.Wait(30000));
  Helper running(L"read " + Quoted(dir / L"none.xml") + L" 60000 " + Quoted(dir / L"reads.txt"));
  // This child must still be alive when the register loads, because its id decides that two of the
  // rows are kept. The destructor ends it.
  ASSERT_TRUE(running.started());
  // kept is false where the hex id in the name belongs to no running process. It is true for a
  // running process, for a name without a hex id and for the aside file of another register file.
  struct Row {
    std::wstring name;
    bool kept;
  } rows[] = {
      {L"pr.xml." + Hex(ended.pid()) + L".tmp", false},
      {L"pr.xml." + Hex(ended.pid()) + L".tmp.tmp", false},
      {L"pr.xml.fffffff0.tmp", false},  // no such process
      {L"pr.xml." + Hex(running.pid()) + L".tmp", true},
      {L"pr.xml." + Hex(running.pid()) + L".tmp.tmp", true},
      {L"pr.xml.notapid.tmp", true},
      {L"other.xml." + Hex(ended.pid()) + L".tmp", true},
  };
  for (const Row& row : rows) dir.Write(row.name, "<?xml version=\"1.0\"?><processregister/>");
  // Opening the first key of a persistent store loads the register file, and the removal happens
  // during that load, so the rows must be on disk before it.
  ASSERT_NE(0u, Key(kPRKeyRoot, L"app", kPRStoreNormal));
  for (const Row& row : rows) {
    EXPECT_EQ(row.kept, FileExists(dir / row.name)) << testing::PrintToString(row.name);
  }
}

}  // namespace
