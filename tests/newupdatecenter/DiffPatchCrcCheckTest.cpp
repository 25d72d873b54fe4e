// The installed-file CRC check against lists written by Python's zlib, on a fixture install folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "newupdatecenter/DiffPatchCrcCheck.h"
#include "newupdatecenter/VersionList.h"
#include "support/LinuxShell.h"
#include "support/Pump.h"
#include "support/TempDir.h"

using namespace Vorel;

namespace {

// Writes inst\ (the installed files) and one list per group: each package is
// (full name, [(file name, check content, new content, size)]); a content of None means the
// file is absent, and the CRC written for it is that of the text itself.
const char kWriter[] = R"PY(
import os, sys, zlib, json
spec = json.load(open('spec.json'))
os.makedirs('inst', exist_ok=True)
for name, content in spec['files'].items():
    path = os.path.join('inst', *name.split('\\'))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if isinstance(content, dict):
        with open(path, 'wb') as f:
            f.truncate(content['zeros'])
    else:
        open(path, 'wb').write(content.encode())
def crc(text, width):
    if text.startswith('@'):
        data = spec['files'][text[1:]]
        value = zlib.crc32(b'\0' * data['zeros']) if isinstance(data, dict) else zlib.crc32(data.encode())
    else:
        value = zlib.crc32(text.encode())
    return ('%0' + str(width) + 'x') % value if width else '%x' % value
for g, group in enumerate(spec['groups']):
    lines = ['[Header]', 'PackageCount=%d' % len(group), '[PackageInfo]']
    for i, p in enumerate(group):
        lines.append('Package%d=%s?u/%s?h?4096?d%s?u/d%s?h?1024' % (i, p['name'], p['name'], p['name'], p['name']))
    for i, p in enumerate(group):
        lines += ['[Package%d]' % i, 'FileCount=%d' % len(p['files'])]
        for j, f in enumerate(p['files']):
            lines.append('File%d=%s?%s?%s?%d?0' % (j, f[0], crc(f[1], f[3] if len(f) > 3 else 0), crc(f[2], 0), f[4] if len(f) > 4 else 2048))
    open('list%d.ini' % g, 'w', newline='\r\n').write('\n'.join(lines) + '\n')
# a text whose CRC has leading zeros when written with eight digits
n = 0
while zlib.crc32(('low%d' % n).encode()) >= 0x10000000:
    n += 1
print('low%d' % n)
)PY";

struct Message {
  UINT id;
  WPARAM wParam;
};

struct Recorder : ICrcCheckOwner {
  std::vector<Message> messages;
  void OnMessage(UINT message, WPARAM wParam, LPARAM) override { messages.push_back({message, wParam}); }
  bool Done() const { return !messages.empty() && messages.back().id == CDiffPatchCrcCheck::kMsgCheckDone; }
  std::vector<WPARAM> Progress() const {
    std::vector<WPARAM> p;
    for (const Message& m : messages)
      if (m.id == CDiffPatchCrcCheck::kMsgCheckProgress) p.push_back(m.wParam);
    return p;
  }
};

void Pump(const Recorder& recorder) { PumpUntil([&] { return recorder.Done(); }, 60000); }

class DiffPatchCrcCheckTest : public ::testing::Test {
 protected:
  // Writes the fixture and reads the lists back through the version-list reader.
  std::string Prepare(const std::string& spec) {
    dir.Write(L"spec.json", spec);
    dir.Write(L"writer.py", kWriter);
    ShellRun run = RunLinuxShell(dir, "python3 writer.py", 120000);
    EXPECT_TRUE(run.finished && run.exitCode == 0) << run.output;
    for (int g = 0;; ++g) {
      std::wstring path = dir / (L"list" + std::to_wstring(g) + L".ini");
      if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) break;
      groups.emplace_back();
      EXPECT_EQ(1, CVersionList::LoadVersionListInfo(path.c_str(), &groups.back().vecPackages, &totalKB));
    }
    return run.output.substr(0, run.output.find('\n'));
  }
  std::vector<u32> States(size_t g) const {
    std::vector<u32> s;
    for (const DiffPatchPackage& p : groups[g].vecPackages) s.push_back(p.dwCheckState);
    return s;
  }
  std::wstring Block(CDiffPatchCrcCheck* check) const {
    return std::wstring(static_cast<const wchar_t*>(check->GetStrategyData()));
  }

  TempDir dir;
  std::vector<DiffPatchGroup> groups;
  u32 totalKB = 0;
  Recorder recorder;
};

// One table of every outcome, over two groups.
TEST_F(DiffPatchCrcCheckTest, DecisionTable) {
  // Python's first pass finds a text with a small CRC; the second writes the lists with it.
  std::string low = Prepare(R"({"files": {}, "groups": []})");
  ASSERT_FALSE(low.empty());
  groups.clear();
  std::string spec = R"({"files": {"locked.dat": "first", "same.dll": "old same", "new.dll": "new new",
    "a.dll": "changed a", "low.dll": "LOW", "outside.dll": "out", "sub\\deep.dll": "old deep"},
  "groups": [[
    {"name": "p0.zip", "files": [["locked.dat", "@locked.dat", "x"]]},
    {"name": "p1.zip", "files": []},
    {"name": "p2.zip", "files": [["same.dll", "old same", "new same"], ["SUB\\Deep.dll", "old deep", "new deep"]]},
    {"name": "p3.zip", "files": [["new.dll", "old new", "new new"]]},
    {"name": "p4.zip", "files": [["a.dll", "old a", "new a"], ["after.dll", "x", "y"]]},
    {"name": "p5.zip", "files": [["b.dll", "old b", "new b"]]},
    {"name": "p6.zip", "files": [["low.dll", "@low.dll", "z", 8]]},
    {"name": "p7.zip", "files": [["..\\outside.dll", "@outside.dll", "@outside.dll"]]}
  ], [
    {"name": "q0.zip", "files": [["q.dll", "x", "y"]]},
    {"name": "q1.zip", "files": [["a.dll", "wrong", "wrong"]]},
    {"name": "q2.zip", "files": [["locked.dat", "wrong", "wrong"], ["after.dll", "x", "y"]]},
    {"name": "q3.zip", "files": [["new.dll", "new new", "new new"]]}
  ]]})";
  // low.dll holds the text whose CRC is below 0x10000000, its check CRC written with 8 digits.
  size_t at = spec.find("\"LOW\"");
  spec.replace(at, 5, "\"" + low + "\"");
  Prepare(spec);
  ASSERT_EQ(2u, groups.size());
  EXPECT_EQ(28u, totalKB);

  HANDLE locked = CreateFileW((dir / L"inst\\locked.dat").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, locked) << "the first package's file is never read, so a lock changes nothing";
  CDiffPatchCrcCheck check(&recorder);
  ASSERT_EQ(1, check.CreateCheckCrcWindow());
  EXPECT_EQ(1, check.CreateCheckCrcWindow());
  wchar_t title[32] = L"";
  GetWindowTextW(check.Window(), title, 32);
  EXPECT_STREQ(L"CRCWindow", title);
  ASSERT_EQ(1, check.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
  Pump(recorder);
  CloseHandle(locked);
  ASSERT_TRUE(recorder.Done());

  // 0 differential, 1 full, 2 up to date.
  EXPECT_EQ((std::vector<u32>{1, 2, 0, 2, 1, 1, 0, 1}), States(0))
      << "first, no files, check CRCs, new CRCs, neither, missing, eight-digit CRC, outside the folder";
  EXPECT_EQ((std::vector<u32>{1, 0, 0, 0}), States(1))
      << "names seen in the first group are not read again: they count as their check CRC";
  // Every file that fails its check CRC is named, the up-to-date one too.
  EXPECT_EQ(L"new.dll;a.dll;b.dll;outside.dll;", Block(&check));
  const wchar_t* data = static_cast<const wchar_t*>(check.GetStrategyData());
  for (size_t c = wcslen(data); c < CDiffPatchCrcCheck::kDataChars; ++c) ASSERT_EQ(L'\0', data[c]);

  std::vector<WPARAM> progress = recorder.Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(1000u, progress.back());
  for (size_t k = 1; k < progress.size(); ++k) EXPECT_LE(progress[k - 1], progress[k]);
  size_t done = 0;
  for (const Message& m : recorder.messages) done += m.id == CDiffPatchCrcCheck::kMsgCheckDone;
  EXPECT_EQ(1u, done);
}

// Files are read ahead of the check on other threads: each result must stay with its own file, a
// file too large for a read-ahead buffer is still read whole, a file that cannot be opened still
// stops its package, and nothing after a stop reaches the block.
TEST_F(DiffPatchCrcCheckTest, ReadAheadKeepsEachResultWithItsFile) {
  std::string files = R"("big.bin": {"zeros": 2097152}, "stop.dll": "changed")", p1, p2, p3;
  auto entry = [&](std::string* list, const std::string& name, const std::string& check, const std::string& now) {
    *list += std::string(list->empty() ? "" : ", ") + "[\"" + name + "\", \"" + check + "\", \"" + now + "\"]";
  };
  for (int i = 0; i < 30; ++i) {
    std::string name = "a" + std::to_string(i);
    files += ", \"" + name + ".dll\": \"" + name + "\"";
    entry(&p1, name + ".dll", name, "x");
    if (i == 10) entry(&p1, "big.bin", "@big.bin", "x");
  }
  entry(&p1, "stop.dll", "old", "new");
  for (int i = 0; i < 30; ++i) entry(&p1, "m" + std::to_string(i) + ".dll", "x", "y");
  for (int i = 0; i < 40; ++i) {
    std::string name = "b" + std::to_string(i);
    files += ", \"" + name + ".dll\": \"" + name + "\"";
    entry(&p2, name + ".dll", name, name);
  }
  for (int i = 0; i < 20; ++i) {
    std::string name = "c" + std::to_string(i);
    files += ", \"" + name + ".dll\": \"" + name + "\"";
    entry(&p3, name + ".dll", name, "x");
  }
  Prepare("{\"files\": {" + files + "}, \"groups\": [[{\"name\": \"p0.zip\", \"files\": []}, " +
          "{\"name\": \"p1.zip\", \"files\": [" + p1 + "]}, {\"name\": \"p2.zip\", \"files\": [" + p2 +
          "]}, {\"name\": \"p3.zip\", \"files\": [" + p3 + "]}]]}");
  HANDLE locked = CreateFileW((dir / L"inst\\c5.dll").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, locked);
  CDiffPatchCrcCheck check(&recorder);
  ASSERT_EQ(1, check.CreateCheckCrcWindow());
  ASSERT_EQ(1, check.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
  Pump(recorder);
  CloseHandle(locked);
  ASSERT_TRUE(recorder.Done());
  EXPECT_EQ((std::vector<u32>{2, 1, 2, 1}), States(0)) << "no files, stopped, up to date, stopped at the locked file";
  EXPECT_EQ(L"stop.dll;c5.dll;", Block(&check));
}

TEST_F(DiffPatchCrcCheckTest, BlockKeepsWholeNamesBelow128Characters) {
  std::string spec = R"({"files": {}, "groups": [[{"name": "p0.zip", "files": []})";
  for (int i = 1; i <= 6; ++i) {
    std::string name = std::string(30, static_cast<char>('a' + i)) + ".dll";
    spec += R"(, {"name": "p)" + std::to_string(i) + R"(.zip", "files": [["sub\\)" + name + R"(", "x", "y"]]})";
  }
  Prepare(spec + "]]}");
  CDiffPatchCrcCheck check(&recorder);
  ASSERT_EQ(1, check.CreateCheckCrcWindow());
  ASSERT_EQ(1, check.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
  Pump(recorder);
  ASSERT_TRUE(recorder.Done());
  // Four names of 34 characters and their ";" take 140: the fourth name no longer fits, its ";" does.
  std::wstring block = Block(&check);
  EXPECT_EQ(std::wstring(30, L'b') + L".dll;" + std::wstring(30, L'c') + L".dll;" + std::wstring(30, L'd') + L".dll;;;;",
            block);
  EXPECT_LT(block.size(), 128u);
}

TEST_F(DiffPatchCrcCheckTest, NothingToWeighPostsOnlyDone) {
  Prepare(R"({"files": {"a.dll": "a"}, "groups": [[{"name": "p0.zip", "files": []},
    {"name": "p1.zip", "files": [["a.dll", "a", "b", 0, 0]]}]]})");
  EXPECT_EQ(0u, totalKB);
  CDiffPatchCrcCheck check(&recorder);
  ASSERT_EQ(1, check.CreateCheckCrcWindow());
  ASSERT_EQ(1, check.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
  Pump(recorder);
  ASSERT_EQ(1u, recorder.messages.size());
  EXPECT_EQ(static_cast<UINT>(CDiffPatchCrcCheck::kMsgCheckDone), recorder.messages[0].id);
  EXPECT_EQ(0u, groups[0].vecPackages[1].dwCheckState);
}

// 60 MiB file: progress in steps at most every 50 ms; a stop ends the worker after the chunk it
// reads and the done message still comes; a release mid-check delivers nothing afterwards.
TEST_F(DiffPatchCrcCheckTest, BigFileProgressCancelAndRelease) {
  Prepare(R"({"files": {"big.bin": {"zeros": 62914560}}, "groups": [[{"name": "p0.zip", "files": []},
    {"name": "p1.zip", "files": [["big.bin", "@big.bin", "x", 0, 62914560]]},
    {"name": "p2.zip", "files": [["missing.dll", "x", "y", 0, 1024]]}]]})");
  {
    CDiffPatchCrcCheck check(&recorder);
    ASSERT_EQ(1, check.CreateCheckCrcWindow());
    DWORD start = GetTickCount();
    ASSERT_EQ(1, check.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
    Pump(recorder);
    DWORD elapsed = GetTickCount() - start;
    ASSERT_TRUE(recorder.Done());
    std::vector<WPARAM> progress = recorder.Progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), elapsed / CDiffPatchCrcCheck::kProgressGapMs + 2) << "one post per 50 ms at most";
    for (size_t k = 1; k < progress.size(); ++k) EXPECT_LE(progress[k - 1], progress[k]);
    for (WPARAM p : progress) EXPECT_LE(p, 1000u);
    EXPECT_EQ(1000u, progress.back());
    EXPECT_EQ(0u, groups[0].vecPackages[1].dwCheckState);
    EXPECT_EQ(L"missing.dll;", Block(&check));
  }

  // Cancel: the check of big.bin is cut, p2 is never examined, done still arrives.
  for (DiffPatchPackage& p : groups[0].vecPackages) p.dwCheckState = 0;
  Recorder cancelled;
  CDiffPatchCrcCheck check(&cancelled);
  ASSERT_EQ(1, check.CreateCheckCrcWindow());
  ASSERT_EQ(1, check.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
  DWORD start = GetTickCount();
  while (cancelled.Progress().empty() && !cancelled.Done() && GetTickCount() - start < 60000) PumpFor(1);
  // Seen after the first 20 MiB chunk: two more chunks are left to read when the stop comes.
  bool midFile = !cancelled.Done() && cancelled.Progress().back() < 400;
  check.StopCheckThread();
  Pump(cancelled);
  ASSERT_TRUE(cancelled.Done());
  if (midFile) {
    EXPECT_EQ(L"", Block(&check)) << "the package after the cancel was not examined";
    EXPECT_EQ(0u, groups[0].vecPackages[2].dwCheckState);
  }

  // Released mid-check: queued messages are dropped with the window.
  Recorder released;
  {
    CDiffPatchCrcCheck gone(&released);
    ASSERT_EQ(1, gone.CreateCheckCrcWindow());
    ASSERT_EQ(1, gone.StartCheckThread((dir / L"inst").c_str(), &groups, totalKB));
    Sleep(20);
  }
  PumpFor(300);
  EXPECT_TRUE(released.messages.empty());
}

TEST(DiffPatchCrcCheckNames, InsideTheInstallFolder) {
  struct Row {
    const wchar_t* name;
    bool inside;
  } rows[] = {{L"a.dll", true},        {L"sub\\b.dll", true}, {L"sub/c..d.dll", true}, {L"", false},
              {L"\\abs.dll", false},   {L"/abs.dll", false},  {L"c:x.dll", false},     {L"..\\up.dll", false},
              {L"sub\\..\\x", false},  {L"sub/..", false},    {L"..", false}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.inside, CDiffPatchCrcCheck::IsInsideName(row.name)) << static_cast<int>(&row - rows);
  }
}

}  // namespace
