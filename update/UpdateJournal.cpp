/*
 * Keeps a crash-surviving record of one batch of command lists on disk. Begin names a file, takes
 * its lock and writes the first record; PhaseChanging and CommandStarting then alter the state in
 * memory and have Save rewrite the whole file. After a crash, TakeOrphans scans the folder, locks
 * what no living batch holds and rebuilds the state through Load. Both factories lock before
 * handing out an object, which matters because the guard used by the two recording methods is only
 * initialised in Lock.
 */
#include "update/UpdateJournal.h"

#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <sstream>

#include "framework/PathUtil.h"

namespace Vorel {

namespace {
const char kHeader[] = "DruBase update journal 1";
const wchar_t kSuffix[] = L".txt";
const wchar_t kLockSuffix[] = L".lock";
const wchar_t kNewSuffix[] = L".new";
enum : int { kNameTries = 1000, kNameChars = 64, kReadChunk = 65536 };
// Counted up with InterlockedIncrement, so threads beginning batches at the same time in one
// process get different names.
volatile LONG g_sequence = 0;

std::string Utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  // The first call only measures and the second fills the buffer. Empty text has to return
  // earlier, since the conversion reports an error for a length of zero.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
  return out;
}

// A list is one line: its own line breaks and '%' are written as %0A, %0D and %25.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Escaping '%' itself keeps the form reversible: a list containing the literal text "%0A" is
    // stored as "%250A" and comes back as "%0A", not as a line break.
    if (c == '%') out += "%25";
    else if (c == '\n') out += "%0A";
    else if (c == '\r') out += "%0D";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound lets a code at the very end through: for "a%25" the '%' is at 1, and 1 + 2 < 4
    // holds. A '%' with fewer than two characters after it is copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::wstring Trimmed(const wchar_t* text, size_t room) {
  // The search stops at room, so an array filled to its last character without a terminator is not
  // read past its end.
  std::wstring s(text, std::find(text, text + room, L'\0'));
  size_t first = s.find_first_not_of(L' ');
  if (first == std::wstring::npos) return std::wstring();
  // Only outer spaces go: for "  a b " first is 2 and the last other character is at 4, giving the
  // 3 characters "a b".
  return s.substr(first, s.find_last_not_of(L' ') - first + 1);
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
}  // namespace

UpdateJournal::~UpdateJournal() {
  if (lock_ != INVALID_HANDLE_VALUE) CloseHandle(lock_);
  // The critical section exists only after Lock succeeded; an object whose Lock failed must not
  // delete it.
  if (guardReady_) DeleteCriticalSection(&guard_);
}

std::wstring UpdateJournal::Folder() { return std::wstring(GetHostExeDirectory()) + L"\\config\\UpdateJournal"; }

std::vector<UpdateJournal::List> UpdateJournal::ListsOf(const UpdateCommandList& commands) {
  std::vector<List> lists;
  // Count comes from the caller's record and is clamped to the array: -1 gives 0, and anything
  // above kMaxDownloadFiles gives kMaxDownloadFiles.
  i32 count = std::min<i32>(std::max<i32>(commands.Count, 0), kMaxDownloadFiles);
  for (i32 i = 0; i < count; ++i) {
    std::wstring text = Trimmed(commands.Command[i], kUpdateCommandListChars);
    if (text.empty()) continue;
    List list;
    // Keeps the position in the task, not in the result. With entry 0 blank and entry 1 filled,
    // the only list has index 1, which is the number CommandStarting looks for.
    list.index = i;
    list.text = text;
    lists.push_back(list);
  }
  return lists;
}

bool UpdateJournal::SameLists(const UpdateCommandList& commands) const {
  std::vector<List> other = ListsOf(commands);
  // Two empty sets do not count as the same, so a journal without lists matches nothing.
  if (other.size() != lists_.size() || other.empty()) return false;
  for (size_t i = 0; i < other.size(); ++i) {
    if (other[i].index != lists_[i].index || other[i].text != lists_[i].text) return false;
  }
  return true;
}

// Held without sharing: a second opener fails as long as the owner lives, and the system closes
// it when the owner dies however it dies.
bool UpdateJournal::Lock() {
  lock_ = CreateFileW((path_ + kLockSuffix).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (lock_ == INVALID_HANDLE_VALUE) return false;
  InitializeCriticalSection(&guard_);
  guardReady_ = true;
  return true;
}

std::unique_ptr<UpdateJournal> UpdateJournal::Begin(const UpdateCommandList& commands) {
  std::wstring folder = Folder();
  CreateDirectoryW((std::wstring(GetHostExeDirectory()) + L"\\config").c_str(), nullptr);
  CreateDirectoryW(folder.c_str(), nullptr);
  std::unique_ptr<UpdateJournal> journal(new UpdateJournal());
  journal->lists_ = ListsOf(commands);
  for (int tries = 0; tries < kNameTries; ++tries) {
    wchar_t name[kNameChars];
    swprintf(name, kNameChars, L"\\batch-%08lX-%08lX", static_cast<unsigned long>(GetCurrentProcessId()),
             static_cast<unsigned long>(InterlockedIncrement(&g_sequence)));
    std::wstring path = folder + name + kSuffix;
    // A name left by an earlier process of the same id is not reused.
    if (Exists(path) || Exists(path + kLockSuffix)) continue;
    journal->path_ = path;
    // The lock comes before the first Save, so a scan in TakeOrphans cannot find this journal's
    // file while it is still unowned.
    if (!journal->Lock()) return nullptr;
    if (!journal->Save()) {
      DeleteFileW(path.c_str());
      return nullptr;
    }
    return journal;
  }
  return nullptr;
}

std::vector<std::unique_ptr<UpdateJournal>> UpdateJournal::TakeOrphans() {
  std::vector<std::unique_ptr<UpdateJournal>> found;
  std::wstring folder = Folder();
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*" + kSuffix).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return found;
  // Names are gathered before any is locked, because Lock creates files in the folder being
  // listed.
  std::vector<std::wstring> names;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.push_back(data.cFileName);
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Begin writes process id and sequence as eight hex digits, so name order is also the order in
  // which one process began its batches, until the sequence wraps.
  std::sort(names.begin(), names.end());
  for (const std::wstring& name : names) {
    std::unique_ptr<UpdateJournal> journal(new UpdateJournal());
    journal->path_ = folder + L"\\" + name;
    if (!journal->Lock()) continue;  // its batch is running
    // Load runs only under the lock, when no owner can be replacing the file. The new ending takes
    // a damaged file out of the "*.txt" search, so later scans pass it by.
    if (!journal->Load()) {
      // Not one whole record: nothing can be done from it, and it must not stop the others.
      MoveFileExW(journal->path_.c_str(), (journal->path_ + L".damaged").c_str(), MOVEFILE_REPLACE_EXISTING);
      continue;
    }
    found.push_back(std::move(journal));
  }
  return found;
}

void UpdateJournal::PhaseChanging(u32 phase) {
  EnterCriticalSection(&guard_);
  phase_ = phase;
  // Only the counter of the current pass restarts. The executed counts stay, so the record still
  // tells how far the execute pass got.
  for (List& list : lists_) list.passDone = 0;
  Save();
  LeaveCriticalSection(&guard_);
}

i32 UpdateJournal::CommandStarting(i32 index, i32 position) {
  EnterCriticalSection(&guard_);
  bool ok = false;
  for (List& list : lists_) {
    if (list.index != index) continue;
    if (phase_ == kJournalExecute) {
      // A position counts from 0, so starting position 2 records 3 commands. The maximum keeps a
      // lower position arriving later from shrinking the count.
      list.executed = std::max(list.executed, position + 1);
    } else {
      ++list.passDone;
    }
    // The result is 1 only when the new count reached the disk; an index that no list has also
    // gives 0.
    ok = Save();
  }
  LeaveCriticalSection(&guard_);
  return ok ? 1 : 0;
}

// The lock is kept until the object is destroyed, so the name stays taken until then.
void UpdateJournal::Remove() {
  DeleteFileW(path_.c_str());
  DeleteFileW((path_ + kNewSuffix).c_str());
}

bool UpdateJournal::Save() {
  std::ostringstream out;
  out << kHeader << "\n" << "phase " << phase_ << "\n";
  for (const List& list : lists_) {
    out << "list " << list.index << " " << list.executed << " " << list.passDone << "\n";
    out << "text " << Escape(Utf8(list.text)) << "\n";
  }
  // Load accepts a record only if it reaches this line, which is how a cut-off file is told from a
  // whole one.
  out << "end\n";
  std::string bytes = out.str();
  std::wstring aside = path_ + kNewSuffix;
  HANDLE file = CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  // The file was opened without sharing, so the handle must be closed before the move can succeed.
  CloseHandle(file);
  if (ok) ok = MoveFileExW(aside.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(aside.c_str());
  return ok;
}

bool UpdateJournal::Load() {
  HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string bytes;
  char buffer[kReadChunk];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  std::istringstream in(bytes);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return false;
  if (!std::getline(in, line) || sscanf(line.c_str(), "phase %u", &phase_) != 1) return false;
  // A false return from here on can leave the object half filled, so the caller has to drop it, as
  // TakeOrphans does.
  lists_.clear();
  while (std::getline(in, line)) {
    if (line == "end") return true;
    List list;
    // Reads the line pair Save wrote: "list 4 2 0" is entry 4 with two commands started in the
    // execute pass and none in the current one, and its text must follow on the next line.
    if (sscanf(line.c_str(), "list %d %d %d", &list.index, &list.executed, &list.passDone) != 3) return false;
    if (!std::getline(in, line) || line.compare(0, 5, "text ") != 0) return false;
    list.text = Wide(Unescape(line.substr(5)));
    lists_.push_back(list);
  }
  return false;
}

}  // namespace Vorel
