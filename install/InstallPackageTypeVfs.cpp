/*
 * Installs a package that is a VFS archive by unpacking it into the install folder on a worker
 * thread. StartIntall opens the archive, reads and checks its description, then hands the open
 * root to a VfsExtractJob. The job reads the entries one by one, ExtractWriters' threads write
 * them, and afterwards the patch archives named in vfsconfig.ini are copied into local ones.
 * Progress and results travel as WM_COPYDATA messages to the monitor window, whose thread must
 * therefore keep serving messages. The component and the worker share the job, and
 * ComponentFinalize stops it through its stop flag, waiting for a limited time.
 */
#include "install/InstallPackageTypeVfs.h"

#include <tlhelp32.h>
#include <wchar.h>

#include <atomic>
#include <deque>

#include "framework/StringManipulate.h"
#include "vorel/IBuffer.h"

namespace Vorel {

namespace {

const wchar_t kPackageType[] = L"vfs";
const wchar_t kPackageInfoEntry[] = L"__package_info__";
// This entry is unpacked under its name plus the suffix below and renamed after all the others
// were written. If the extraction fails, the installed copy keeps its old content.
const wchar_t kDelayedEntry[] = L"QELT\\mmog_data.xml";
const wchar_t kDelayedSuffix[] = L"__temp";
const wchar_t kPatchList[] = L"vfsconfig.ini";
const wchar_t kPackageMutexName[] = L"UPDATE_VFS_OPERATION_MUTEX";
const wchar_t* g_packageMutexName = kPackageMutexName;
const wchar_t kAbsent[] = L"\n";  // no INI value holds a line break
// Stands for a failed OpenRoot, a failed FindFirstFile and a root that was closed or handed on.
const u32 kInvalidRoot = 0xFFFFFFFF;
// 30 minutes, waited in slices of 200 ms so that a stop is noticed between two of them.
const u32 kPackageMutexWaitMs = 1800000;
const u32 kMutexSliceMs = 200;
const u32 kDefaultStopWaitMs = 10000;
// Big files are written in pieces so that a stop is seen within one of them.
const DWORD kWriteChunkBytes = 8u << 20;
const i32 kVfsPathChars = kInstallFieldChars;

u32 g_stopWaitMs = kDefaultStopWaitMs;

typedef TLogHelp<CInstallPackageTypeVfs, kInstallPackageTypeVfsId> Log;

bool IsFile(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows refuses to replace or delete a read-only file, so this runs before each such step on an
// installed file.
void ClearReadOnly(const wchar_t* path) {
  DWORD attributes = GetFileAttributesW(path);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    SetFileAttributesW(path, attributes & ~FILE_ATTRIBUTE_READONLY);
  }
}

void CreateFolderChain(const std::wstring& file) {
  for (size_t at = file.find_first_of(L"\\/", 3); at != std::wstring::npos; at = file.find_first_of(L"\\/", at + 1)) {
    CreateDirectoryW(file.substr(0, at).c_str(), nullptr);
  }
}

bool Blank(const wchar_t* text) {
  for (; *text != L'\0'; ++text) {
    if (*text != L' ') return false;
  }
  return true;
}

// Writes data to path in full, or leaves path as it was: the bytes go to a file beside it that
// is renamed over it at the end, so a full disk never destroys the installed file.
bool WriteBufferToFile(const wchar_t* path, const u8* data, u32 length, const std::atomic<bool>* stop) {
  if (path == nullptr || Blank(path)) return false;
  std::wstring target(path);
  bool existed = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
  if (existed) {
    ClearReadOnly(path);
    Log::LogInfo(L"创建文件进行写入, 已存在, 准备覆盖:%s", path);
  } else {
    size_t slash = target.find_last_of(L"\\/");
    if (slash != std::wstring::npos && GetFileAttributesW(target.substr(0, slash).c_str()) == INVALID_FILE_ATTRIBUTES) {
      CreateFolderChain(target);
    }
    Log::LogInfo(L"创建文件进行写入, 没有同名文件, 新建一个:%s", path);
  }
  // Process id and counter keep the names apart when several threads or processes write to one
  // folder. The file lies beside its target because MoveFileExW, called without the copy flag,
  // cannot move across volumes.
  static std::atomic<u32> counter(0);
  wchar_t suffix[40];
  _snwprintf(suffix, 40, L".~%x_%x.tmp", static_cast<u32>(GetCurrentProcessId()), ++counter);
  suffix[39] = L'\0';
  std::wstring aside = target + suffix;
  HANDLE file = CreateFileW(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    Log::LogError(L"创建输出文件出错 FilePath:%s ErrorCode:%u", aside.c_str(), static_cast<u32>(GetLastError()));
    return false;
  }
  bool ok = true;
  // 20 MB go out as pieces of 8, 8 and 4 MB, with the stop flag checked before each. A short write
  // counts as a failure, and a length of 0 leaves an empty file.
  for (u32 done = 0; ok && done < length;) {
    if (stop != nullptr && stop->load()) {
      ok = false;
      break;
    }
    DWORD piece = length - done < kWriteChunkBytes ? length - done : kWriteChunkBytes;
    DWORD written = 0;
    ok = WriteFile(file, data + done, piece, &written, nullptr) != 0 && written == piece;
    if (!ok) Log::LogError(L"写入文件出错 Handle:%u ErrorCode:%u", static_cast<u32>(reinterpret_cast<UINT_PTR>(file)),
                           static_cast<u32>(GetLastError()));
    done += written;
  }
  // The file must be closed before the rename: it was opened without sharing, so an open handle
  // would block the move.
  if (!CloseHandle(file)) {
    Log::LogError(L"关闭文件出错 Handle:%u ErrorCode:%u", static_cast<u32>(reinterpret_cast<UINT_PTR>(file)),
                  static_cast<u32>(GetLastError()));
    ok = false;
  }
  if (ok && !MoveFileExW(aside.c_str(), path, MOVEFILE_REPLACE_EXISTING)) {
    Log::LogError(L"[Update][CInstallPackageTypeVfs::WriteBufferToFile]%s cannot replace %s, ErrorCode:%u",
                  aside.c_str(), path, static_cast<u32>(GetLastError()));
    ok = false;
  }
  if (!ok) DeleteFileW(aside.c_str());
  return ok;
}

}  // namespace

void SetVfsWorkerStopWaitForTest(u32 ms) { g_stopWaitMs = ms != 0 ? ms : kDefaultStopWaitMs; }

void SetVfsPackageMutexNameForTest(const wchar_t* name) { g_packageMutexName = name != nullptr ? name : kPackageMutexName; }

// What the worker needs, owned together by the component and the worker: a component released
// inside one of the worker's reports is deleted before that report returns to the worker.
struct VfsExtractJob {
  // A plain pointer; StartIntall takes a use of the manager for the worker with Init, and
  // WorkerEntry gives it back.
  IFileSysMgr* fileSys = nullptr;
  u32 root = kInvalidRoot;
  HWND window = nullptr;
  wchar_t package[kVfsPathChars] = {};
  wchar_t folder[kVfsPathChars] = {};
  // Set by the component's thread, read by the worker and the writers. It is not cleared again, so
  // a job cannot be restarted.
  std::atomic<bool> stop{false};

  void Run();
  void SendProgress(i32 percent);

 private:
  bool Stopped() const {
    if (!stop.load()) return false;
    Log::LogError(L"CInstallPackageTypeVfs::ExtractPackage, stopped: %s", package);
    return true;
  }
  void Send(i32 code, i32 value, const wchar_t* text);
  bool ExtractPackage(std::wstring* delayed, std::wstring* delayedTarget);
  bool PatchVFSResourcePackage();
  bool CopyAllFilesToAnotherVFS(const wchar_t* source, const wchar_t* target);
  bool CopyUnderPackageMutex(const wchar_t* source, const wchar_t* target);
};

// Sends one report: code as wParam, value in dwData, text as an ANSI string with its terminator.
// SendMessageW returns after the window has handled it, so the buffer on the stack lives long
// enough. If the window is gone the call just fails, and a job that outlives its component can
// still end. Text that cannot be converted is sent empty.
void VfsExtractJob::Send(i32 code, i32 value, const wchar_t* text) {
  char ansi[2 * kVfsPathChars] = "";
  COPYDATASTRUCT data = {};
  data.dwData = static_cast<ULONG_PTR>(static_cast<LONG_PTR>(value));
  if (text != nullptr) {
    i32 n = WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, sizeof ansi, nullptr, nullptr);
    if (n <= 0) ansi[0] = '\0';
    ansi[sizeof ansi - 1] = '\0';
    data.cbData = static_cast<DWORD>(strlen(ansi) + 1);
    data.lpData = ansi;
  }
  SendMessageW(window, WM_COPYDATA, static_cast<WPARAM>(code), reinterpret_cast<LPARAM>(&data));
}

// The worker's whole course: extract, close the archive, put the delayed entry in place, report,
// patch. Extraction failures end in kReportInstallerError; a patch failure has its own code and
// leaves the extracted files where they are.
void VfsExtractJob::Run() {
  std::wstring delayed, delayedTarget;
  bool ok = ExtractPackage(&delayed, &delayedTarget);
  // The component gave this root up when the thread started, so it is closed here, after a failed
  // extraction too.
  if (root != kInvalidRoot) {
    fileSys->CloseRoot(root);
    root = kInvalidRoot;
  }
  if (ok && !delayed.empty()) {
    ClearReadOnly(delayedTarget.c_str());
    ok = MoveFileExW(delayed.c_str(), delayedTarget.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok) {
      Log::LogError(L"CInstallPackageTypeVfs::ExtractPackage, Move %s Failed, Error %d", delayed.c_str(),
                    static_cast<i32>(GetLastError()));
    }
  }
  // Removes the temporary copy both when the extraction failed after it was queued and when its
  // rename failed.
  if (!ok && !delayed.empty()) DeleteFileW(delayed.c_str());
  if (!ok) {
    Log::LogError(L"CInstallPackageTypeVfs::ExtractPackage, Extract Package Failed");
    Send(kReportInstallerError, kInstallErrExtract, package);
    return;
  }
  Log::LogInfo(L"CInstallPackageTypeVfs::ExtractPackage, Extract All File Success");
  Send(kReportProgress, kReportProgressMax, nullptr);
  Send(kReportInstallVfs, 0, nullptr);
  if (PatchVFSResourcePackage()) {
    Send(kReportProgress, kReportValueSuccess, nullptr);
    Send(kReportInstallerError, kReportErrorIgnored, package);
  } else {
    Send(kReportInstallVfsFails, 0, nullptr);
  }
}

// The files are read one after another through the manager and written by a few writers at
// once: on this platform a file's creation costs more than reading its bytes.
class ExtractWriters {
 public:
  // The threads start in the body, after the member initialisers have run. If some cannot be
  // created the others do the work; started() is false when there are none.
  ExtractWriters(VfsExtractJob* job, i32 entries) : job_(job), entries_(entries) {
    InitializeCriticalSection(&lock_);
    InitializeConditionVariable(&changed_);
    InitializeCriticalSection(&reportLock_);
    for (i32 i = 0; i < kWriterThreads; ++i) {
      HANDLE t = CreateThread(nullptr, 0, &ExtractWriters::Entry, this, 0, nullptr);
      if (t != nullptr) threads_.push_back(t);
    }
  }
  // Finish may have run already; it then finds no threads and returns at once. The locks go last,
  // when no thread can hold them.
  ~ExtractWriters() {
    Finish();
    DeleteCriticalSection(&lock_);
    DeleteCriticalSection(&reportLock_);
  }
  bool started() const { return !threads_.empty(); }

  // Takes the buffer; false once a write failed or the job stops.
  bool Put(const std::wstring& path, IBuffer* data) {
    size_t bytes = static_cast<size_t>(data->GetLength());
    EnterCriticalSection(&lock_);
    // Holds the reader back while 64 MB are queued or being written. A buffer above the limit is
    // let in once the queue is empty, otherwise it would wait forever. A stop does not wake this
    // wait, so it also looks again every 200 ms.
    while (!failed_ && !job_->stop.load() && !queue_.empty() && queuedBytes_ + bytes > kQueuedBytes) {
      SleepConditionVariableCS(&changed_, &lock_, kQueueWaitMs);
    }
    bool ok = !failed_ && !job_->stop.load();
    if (ok) {
      queue_.push_back({path, data});
      queuedBytes_ += bytes;
      WakeAllConditionVariable(&changed_);
    }
    LeaveCriticalSection(&lock_);
    // The buffer is released in either case, here or by the writer that takes it, so the caller
    // must not touch it after Put.
    if (!ok) data->Release();
    return ok;
  }

  // Waits for every queued file; true when all were written.
  bool Finish() {
    // Closing does not drop work: a writer leaves when the queue is both closed and empty. After
    // the joins failed_ can be read without the lock.
    EnterCriticalSection(&lock_);
    closed_ = true;
    WakeAllConditionVariable(&changed_);
    LeaveCriticalSection(&lock_);
    for (HANDLE t : threads_) {
      WaitForSingleObject(t, INFINITE);
      CloseHandle(t);
    }
    threads_.clear();
    return !failed_;
  }

 private:
  enum : i32 { kWriterThreads = 4 };
  enum : size_t { kQueuedBytes = 64u << 20 };
  enum : DWORD { kQueueWaitMs = 200 };
  struct Item {
    std::wstring path;
    IBuffer* data;
  };

  static DWORD WINAPI Entry(void* self) {
    static_cast<ExtractWriters*>(self)->Work();
    return 0;
  }

  void Work() {
    for (;;) {
      EnterCriticalSection(&lock_);
      while (queue_.empty() && !closed_) SleepConditionVariableCS(&changed_, &lock_, kQueueWaitMs);
      // An empty queue gets past the wait above just when closed_ is set, so no more work can
      // come.
      if (queue_.empty()) {
        LeaveCriticalSection(&lock_);
        return;
      }
      Item item = queue_.front();
      queue_.pop_front();
      // After a failure or a stop the remaining items are still taken out, so that their buffers
      // are released, but they are not written.
      bool skip = failed_ || job_->stop.load();
      LeaveCriticalSection(&lock_);
      size_t bytes = static_cast<size_t>(item.data->GetLength());
      bool wrote = !skip && WriteBufferToFile(item.path.c_str(), item.data->GetData(),
                                              static_cast<u32>(item.data->GetLength()), &job_->stop);
      item.data->Release();
      EnterCriticalSection(&lock_);
      // Subtracted after the write and the release, so the limit in Put also covers buffers the
      // writers hold. The length was read earlier because the buffer is gone by now.
      queuedBytes_ -= bytes;
      // Skipped items are not failures of their own, but a write cut short by a stop does set
      // failed_.
      if (!wrote && !skip) {
        Log::LogError(L"CInstallPackageTypeVfs::ExtractPackage, Extract File Failed");
        failed_ = true;
      }
      WakeAllConditionVariable(&changed_);
      LeaveCriticalSection(&lock_);
      // Sent outside lock_: the report blocks until the window has handled it, and meanwhile the
      // reader and the other writers must go on.
      if (wrote) Report();
    }
  }

  // One report at a time, so that the values reach the window in order; a value is sent once.
  void Report() {
    EnterCriticalSection(&reportLock_);
    ++written_;
    // With 200 entries the first file gives 0, which equals the initial lastPercent_ and is not
    // sent; the second gives 1. A count that is too low is capped at the maximum, and a count of 0
    // reports the maximum at once.
    i32 percent = entries_ > 0 ? written_ * 100 / entries_ : kReportProgressMax;
    if (percent > kReportProgressMax) percent = kReportProgressMax;
    if (percent != lastPercent_) {
      lastPercent_ = percent;
      job_->SendProgress(percent);
    }
    LeaveCriticalSection(&reportLock_);
  }

  VfsExtractJob* job_;
  i32 entries_;
  // lock_ guards the queue, queuedBytes_, closed_ and failed_; reportLock_ guards written_ and
  // lastPercent_. No thread holds both at once. threads_ belongs to the thread that owns the
  // object.
  CRITICAL_SECTION lock_, reportLock_;
  CONDITION_VARIABLE changed_;
  std::deque<Item> queue_;
  size_t queuedBytes_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  i32 written_ = 0;
  i32 lastPercent_ = 0;
  std::vector<HANDLE> threads_;
};

// Queues each entry except the package description and returns true when all were written and no
// stop came. The two strings are filled if the delayed entry was met, even when the result is
// false, so that Run can clean up. An empty package is a success.
bool VfsExtractJob::ExtractPackage(std::wstring* delayed, std::wstring* delayedTarget) {
  if (fileSys == nullptr || root == kInvalidRoot) return false;
  u32 search = fileSys->FindFirstFile(root, L"", 1);
  if (search == kInvalidRoot) {
    Log::LogInfo(L"CInstallPackageTypeVfs::ExtractPackage, The Package Is Empty");
    return true;
  }
  // A damaged directory may count fewer entries than are found, or none.
  ExtractWriters writers(this, fileSys->GetFDTEntryCount(root));
  bool ok = writers.started();
  // FindFirstFile's entry is the first one.
  for (bool more = ok; more; more = fileSys->FindNextFile(search) != 0) {
    const wchar_t* found = fileSys->GetFindPathName(search);
    if (found == nullptr || wcscmp(found, kPackageInfoEntry) == 0) continue;
    std::wstring entry(found);
    if (Stopped()) {
      ok = false;
      break;
    }
    wchar_t target[kVfsPathChars];
    // One entry that cannot be placed under the install folder fails the whole package; files
    // written before it stay.
    if (!JoinInsideFolder(folder, entry.c_str(), target, kVfsPathChars)) {
      Log::LogError(L"CInstallPackageTypeVfs::ExtractPackage, Refused Entry: %s", entry.c_str());
      ok = false;
      break;
    }
    Log::LogInfo(L"CInstallPackageTypeVfs::ExtractPackage, Extracting File: %s", target);
    IBuffer* data = fileSys->ReadFile(root, entry.c_str());
    // An entry that cannot be read is a damaged package: skipping it would install it incomplete.
    if (data == nullptr) {
      Log::LogError(L"CInstallPackageTypeVfs::ExtractPackage, Extract File Failed");
      ok = false;
      break;
    }
    std::wstring path(target);
    // The names are noted before Put, so Run knows which file to delete even if the write fails.
    // Case is ignored, as Windows does with file names.
    if (_wcsicmp(entry.c_str(), kDelayedEntry) == 0) {
      path += kDelayedSuffix;
      *delayed = path;
      *delayedTarget = target;
    }
    if (!writers.Put(path, data)) {
      ok = false;
      break;
    }
  }
  // Finish stands first so that it runs even when ok is already false; the other order would skip
  // it.
  ok = writers.Finish() && ok;
  fileSys->FindClose(search);
  // Files the writers left for a stop are not written: the install did not happen.
  bool stopped = Stopped();
  return ok && !stopped;
}

void VfsExtractJob::SendProgress(i32 percent) { Send(kReportProgress, percent, nullptr); }

// Copies each patch archive into its local archive. In vfsconfig.ini the section vfsinfo holds the
// two counts, while source and vfsfile hold the names under the keys 1, 2 and so on; equal keys
// form a pair. Without the file there is nothing to patch, which is a success.
bool VfsExtractJob::PatchVFSResourcePackage() {
  if (fileSys == nullptr) return false;
  wchar_t list[kVfsPathChars];
  if (!StringOps::SafeFormat(list, kVfsPathChars, 0, L"%s\\%s", folder, kPatchList) || !IsFile(list)) {
    Log::LogInfo(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, VFS Patch Config File Not Exist, Success");
    return true;
  }
  i32 sources = static_cast<i32>(GetPrivateProfileIntW(L"vfsinfo", L"source", 0, list));
  i32 targets = static_cast<i32>(GetPrivateProfileIntW(L"vfsinfo", L"vfsfile", 0, list));
  // The smaller count wins: with source=3 and vfsfile=2 just the pairs 1 and 2 are handled.
  for (i32 i = 1; i <= sources && i <= targets; ++i) {
    if (Stopped()) return false;
    wchar_t key[16], patch[kVfsPathChars], local[kVfsPathChars], patchPath[kVfsPathChars], localPath[kVfsPathChars];
    _snwprintf(key, 16, L"%d", i);
    key[15] = L'\0';
    GetPrivateProfileStringW(L"source", key, kAbsent, patch, kVfsPathChars, list);
    GetPrivateProfileStringW(L"vfsfile", key, kAbsent, local, kVfsPathChars, list);
    // The counts are the package's word: the entries that are there end the list.
    if (wcscmp(patch, kAbsent) == 0 || wcscmp(local, kAbsent) == 0) break;
    Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Patch File: %s", patch);
    Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Local File: %s", local);
    if (!JoinInsideFolder(folder, patch, patchPath, kVfsPathChars) || !JoinInsideFolder(folder, local, localPath, kVfsPathChars)) {
      Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Error: Refused Patch Entry %d", i);
      return false;
    }
    // A listed patch that is absent is passed over, but a missing local archive is an error, since
    // there is nothing to copy into.
    if (!IsFile(patchPath)) {
      Log::LogInfo(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, No Such Patch File, Skip");
      continue;
    }
    if (!IsFile(localPath)) {
      Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Error: Cannot Find Local VFS File");
      return false;
    }
    if (!CopyUnderPackageMutex(patchPath, localPath)) {
      Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Error: Patch VFS File Failed");
      return false;
    }
    Log::LogInfo(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Success");
    // Deleted just after a successful copy; after a failure the patch file stays in the install
    // folder.
    ClearReadOnly(patchPath);
    DeleteFileW(patchPath);
  }
  return true;
}

// Other writers of the client's package files, here and in other processes, take the same mutex.
bool VfsExtractJob::CopyUnderPackageMutex(const wchar_t* source, const wchar_t* target) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, g_packageMutexName);
  if (mutex == nullptr) {
    Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Create Mutex %s Fail, Error %d",
                  g_packageMutexName, static_cast<i32>(GetLastError()));
    return false;
  }
  // Starts as a timeout, so a stop that is already set skips the loop and counts as not having got
  // the mutex.
  DWORD wait = WAIT_TIMEOUT;
  for (u32 waited = 0; waited < kPackageMutexWaitMs && !stop.load(); waited += kMutexSliceMs) {
    wait = WaitForSingleObject(mutex, kMutexSliceMs);
    if (wait != WAIT_TIMEOUT) break;
  }
  // WAIT_ABANDONED also makes this thread the owner: the former one ended without releasing it,
  // and the copy goes ahead.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    Log::LogError(L"CInstallPackageTypeVfs::PatchVFSResourcePackage, Wait For Mutex %s Fail, Wait = %d",
                  g_packageMutexName, static_cast<i32>(wait));
    CloseHandle(mutex);
    return false;
  }
  bool ok = CopyAllFilesToAnotherVFS(source, target);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return ok;
}

// Copies every entry of source into target under the same name. The second argument of OpenRoot is
// 0 for an archive that is read and 1 for the one written to. Both roots are closed on every path
// that opened them.
bool VfsExtractJob::CopyAllFilesToAnotherVFS(const wchar_t* source, const wchar_t* target) {
  u32 from = fileSys->OpenRoot(source, 0);
  if (from == kInvalidRoot) return false;
  u32 to = fileSys->OpenRoot(target, 1);
  if (to == kInvalidRoot) {
    fileSys->CloseRoot(from);
    return false;
  }
  bool ok = true;
  u32 search = fileSys->FindFirstFile(from, L"", 1);
  if (search == kInvalidRoot) {
    Log::LogInfo(L"CInstallPackageTypeVfs::CopyAllFilesToAnotherVFS, Source Package Is Empty");
  } else {
    do {
      const wchar_t* path = fileSys->GetFindPathName(search);
      // In a do loop continue goes to the condition, so the search still moves on to the next
      // entry.
      if (path == nullptr) continue;
      std::wstring entry(path);
      Log::LogInfo(L"CInstallPackageTypeVfs::CopyAllFilesToAnotherVFS, %s", entry.c_str());
      if (Stopped() || !fileSys->CopyFile(from, entry.c_str(), to, entry.c_str())) {
        Log::LogError(L"CInstallPackageTypeVfs::CopyAllFilesToAnotherVFS, Failed");
        ok = false;
        break;
      }
    } while (fileSys->FindNextFile(search));
    fileSys->FindClose(search);
  }
  fileSys->CloseRoot(from);
  // The copies reach the target's directory only when its root is closed.
  if (!fileSys->CloseRoot(to)) {
    Log::LogError(L"CInstallPackageTypeVfs::CopyAllFilesToAnotherVFS, Close %s Failed", target);
    ok = false;
  }
  return ok;
}

namespace {

// Owns the heap copy of the shared pointer that StartIntall made. If the component has let go of
// the job by now, the delete here frees it, so the manager is released first.
DWORD WINAPI WorkerEntry(void* argument) {
  std::shared_ptr<VfsExtractJob>* held = static_cast<std::shared_ptr<VfsExtractJob>*>(argument);
  (*held)->Run();
  if ((*held)->fileSys != nullptr) (*held)->fileSys->Release();  // this worker's use of the manager
  delete held;
  return 0;
}

}  // namespace

CInstallPackageTypeVfs::CInstallPackageTypeVfs() { LogInfo(L"CInstallPackageTypeVfs::CInstallPackageTypeVfs()"); }

CInstallPackageTypeVfs::~CInstallPackageTypeVfs() = default;

void CInstallPackageTypeVfs::GetPackageType(wchar_t* out, i32 outChars) {
  VOREL_CALL_GUARD();
  // Three letters and the terminator need 4 characters; a smaller buffer is left untouched.
  if (out != nullptr && outChars >= 4) StringOps::SafeStrCopy(out, outChars, kPackageType);
}

void CInstallPackageTypeVfs::InstallerCopyDataInfo(i32 code, const COPYDATASTRUCT* data) {
  // Counts reports being handled, as a sink may finalize the component from inside one. StopWorker
  // reads the depth to decide whether it may wait.
  ++m_nReportDepth;
  TInstallType::InstallerCopyDataInfo(code, data);
  --m_nReportDepth;
}

// Closes the package if it is still open here, tells the sinks and returns 0, so that callers can
// return its result directly. The root is reset before the sinks are called: one that finalizes
// the component would otherwise have it closed twice.
i32 CInstallPackageTypeVfs::Fail(i32 code, const wchar_t* text) {
  if (m_hPackageRoot != kInvalidRoot && m_pFileSys != nullptr) m_pFileSys->CloseRoot(m_hPackageRoot);
  m_hPackageRoot = kInvalidRoot;
  FireInstallFail(code, text);
  return 0;
}

// Returns 1 once the worker runs; the outcome comes later through reports. On 0 with a failure
// event nothing has been written to the install folder yet.
i32 CInstallPackageTypeVfs::StartIntall(const wchar_t* packagePath) {
  VOREL_CALL_GUARD();
  const wchar_t* path = packagePath != nullptr ? packagePath : L"";
  LogInfo(L"CInstallPackageTypeVfs::StartIntall, InstallPackageFullName = %s", path);
  // m_job stays set after the worker has ended and is cleared by StopWorker.
  if (m_job) {
    LogError(L"CInstallPackageTypeVfs::StartIntall, an install runs already");
    return 0;
  }
  Initialize();
  // The worker reports only through the window: without it the install could never end.
  if (m_hMonitorWindow == nullptr) {
    LogError(L"CInstallPackageTypeVfs::StartIntall, No Install Monitor Window");
    return Fail(kInstallErrVfsInit, path);
  }
  if (wcslen(path) >= kInstallFieldChars) {
    LogError(L"CInstallPackageTypeVfs::StartIntall, Open VFS Package Failed");
    return Fail(kInstallErrOpenPackage, path);
  }
  CopyField(m_szPackagePath, path);
  CLiveUpdateConfig::GetInstallPath(m_szInstallFolder, kInstallFieldChars);
  CLiveUpdateConfig::NormalizePath(m_szInstallFolder, kInstallFieldChars);
  // The failure has been told to the sinks by then, so nothing is fired here.
  if (!InstallVFSPackage()) return 0;
  for (const std::wstring& program : m_vecPrograms) {
    wchar_t full[kInstallFieldChars];
    // A name that leaves the install folder cannot be checked there: the install waits for nothing.
    bool inside = JoinInsideFolder(m_szInstallFolder, program.c_str(), full, kInstallFieldChars) != 0;
    if (!inside) LogError(L"CInstallPackageTypeVfs::InstallVFSPackage, Refused Program Entry: %s", program.c_str());
    if (!inside || CheckModuleExist(full)) {
      LogError(L"CInstallPackageTypeVfs::InstallVFSPackage, Check Running Program Failed");
      return Fail(kInstallErrProgramRunning, program.c_str());
    }
  }
  std::shared_ptr<VfsExtractJob> job = std::make_shared<VfsExtractJob>();
  job->fileSys = m_pFileSys;
  job->root = m_hPackageRoot;
  job->window = m_hMonitorWindow;
  CopyField(job->package, m_szPackagePath);
  CopyField(job->folder, m_szInstallFolder);
  m_pFileSys->Init();  // the worker's own use, given back when it ends
  // Opened before the thread exists, so that the worker's first report is not ignored.
  OpenReports();
  std::shared_ptr<VfsExtractJob>* held = new std::shared_ptr<VfsExtractJob>(job);
  DWORD threadId = 0;
  m_hWorker = CreateThread(nullptr, 0, &WorkerEntry, held, 0, &threadId);
  if (m_hWorker == nullptr) {
    LogError(L"CInstallPackageTypeVfs::StartIntall, Create Worker Failed, Error %d", static_cast<i32>(GetLastError()));
    // No worker took over: the heap copy and the extra use of the manager are given back here, and
    // Fail closes the root, which still belongs to the component.
    delete held;
    m_pFileSys->Release();
    return Fail(kInstallErrExtract, m_szPackagePath);
  }
  m_hPackageRoot = kInvalidRoot;  // the worker's now
  m_job = job;
  return 1;
}

// Opens the archive, reads its description and compares the product; it writes nothing to the
// install folder. Every failure leaves through Fail with its own code.
i32 CInstallPackageTypeVfs::InstallVFSPackage() {
  // Made at the first install: the manager is one object per library and outlives its users.
  if (m_pFileSys == nullptr) CreateComponent(&m_pFileSys);
  // Init succeeds once per component and is remembered in m_bFileSysReady, which ComponentFinalize
  // matches with one Release.
  if (m_pFileSys == nullptr || !(m_bFileSysReady || m_pFileSys->Init())) {
    LogError(L"CInstallPackageTypeVfs::StartIntall, Init VFS Failed");
    return Fail(kInstallErrVfsInit, m_szPackagePath);
  }
  m_bFileSysReady = true;
  m_hPackageRoot = m_pFileSys->OpenRoot(m_szPackagePath, 0);
  if (m_hPackageRoot == kInvalidRoot) {
    LogError(L"CInstallPackageTypeVfs::StartIntall, Open VFS Package Failed");
    return Fail(kInstallErrOpenPackage, m_szPackagePath);
  }
  if (!ReadPackageInfo()) {
    LogError(L"CInstallPackageTypeVfs::InstallVFSPackage, Read Package Info Failed");
    return Fail(kInstallErrPackageInfo, m_szPackagePath);
  }
  if (!CheckPackageProduct()) {
    LogError(L"CInstallPackageTypeVfs::InstallVFSPackage, Check Package Product Failed");
    return Fail(kInstallErrProduct, m_szPackagePath);
  }
  return 1;
}

// The description is INI text, and the profile functions read from a file and not from memory, so
// it takes the way over a temporary file that is deleted at the end. A missing entry gives 0;
// missing keys just get their defaults.
i32 CInstallPackageTypeVfs::ReadPackageInfo() {
  IBuffer* data = m_pFileSys->ReadFile(m_hPackageRoot, kPackageInfoEntry);
  if (data == nullptr) return 0;
  // A name of its own: two installs at once must not read each other's description.
  wchar_t folder[MAX_PATH], file[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, folder);
  // GetTempPathW returns the needed size when the buffer is too small, hence the upper check. With
  // 0 as its number GetTempFileNameW picks a free name and creates the file.
  bool ok = n > 0 && n < MAX_PATH && GetTempFileNameW(folder, L"pki", 0, file) != 0;
  ok = ok && WriteBufferToFile(file, data->GetData(), static_cast<u32>(data->GetLength()), nullptr);
  data->Release();
  if (ok) {
    GetPrivateProfileStringW(L"PackageInfo", L"ProductName", L"", m_szProductName, kInstallFieldChars, file);
    m_dwRequiredSpace = GetPrivateProfileIntW(L"PackageInfo", L"RequiredSpace", 0, file);
    GetPrivateProfileStringW(L"PackageInfo", L"BranchDir", L"", m_szBranchFolder, kInstallFieldChars, file);
    GetPrivateProfileStringW(L"VersionInfo", L"Old", L"", m_szOldVersion, kInstallFieldChars, file);
    GetPrivateProfileStringW(L"VersionInfo", L"New", L"", m_szNewVersion, kInstallFieldChars, file);
    i32 count = static_cast<i32>(GetPrivateProfileIntW(L"CheckRunningProgram", L"ProgramCount", 0, file));
    m_vecPrograms.clear();
    // Keys count from Program0. With ProgramCount=3 but just Program0 and Program1 present, the
    // list ends up with two names.
    for (i32 i = 0; i < count; ++i) {
      wchar_t key[24], program[kInstallFieldChars];
      _snwprintf(key, 24, L"Program%d", i);
      key[23] = L'\0';
      GetPrivateProfileStringW(L"CheckRunningProgram", key, kAbsent, program, kInstallFieldChars, file);
      if (wcscmp(program, kAbsent) == 0) break;  // the count is the package's word
      m_vecPrograms.push_back(program);
    }
    wchar_t enable[kInstallFieldChars];
    GetPrivateProfileStringW(L"VersionDescInfo", L"Enable", L"", enable, kInstallFieldChars, file);
    // Just the exact text 1 switches the descriptions on; otherwise both description fields are
    // left as they were.
    m_dwDescriptionsEnabled = wcscmp(enable, L"1") == 0 ? 1 : 0;
    if (m_dwDescriptionsEnabled) {
      GetPrivateProfileStringW(L"VersionDescInfo", L"OldDesc", L"", m_szOldDescription, kInstallFieldChars, file);
      GetPrivateProfileStringW(L"VersionDescInfo", L"NewDesc", L"", m_szNewDescription, kInstallFieldChars, file);
    }
  }
  if (n > 0 && n < MAX_PATH && GetFileAttributesW(file) != INVALID_FILE_ATTRIBUTES) DeleteFileW(file);
  return ok ? 1 : 0;
}

// Compares the package's product with the project name of the running task, ignoring case, so that
// a package made for another product is not unpacked.
i32 CInstallPackageTypeVfs::CheckPackageProduct() {
  wchar_t project[kInstallFieldChars] = L"";
  CLiveUpdateConfig::GetTaskInfo(L"ProjectOption", L"projectname", project, kInstallFieldChars);
  if (_wcsnicmp(m_szProductName, project, kInstallFieldChars) == 0) return 1;
  LogError(L"CInstallPackageTypeVfs::CheckPackageProduct, Product Name Not Match: \"%s\" vs \"%s\"", m_szProductName,
           project);
  return 0;
}

// Tells whether a process runs from exactly this file. The file name is compared first, since the
// snapshot holds it; just on a match is the process opened for its full path, so a program of the
// same name in another folder does not count. Without a snapshot the answer is 0.
i32 CInstallPackageTypeVfs::CheckModuleExist(const wchar_t* path) {
  if (path == nullptr || path[0] == L'\0') return 0;
  wchar_t normal[kInstallFieldChars];
  StringOps::SafeStrCopy(normal, kInstallFieldChars, path);
  CLiveUpdateConfig::NormalizePath(normal, kInstallFieldChars);
  const wchar_t* slash = wcsrchr(normal, L'\\');
  const wchar_t* name = slash != nullptr ? slash + 1 : normal;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    LogError(L"CInstallPackageTypeVfs::CheckModuleExist, CreateToolhelp32Snapshot Failed, Error %d",
             static_cast<i32>(GetLastError()));
    return 0;
  }
  i32 running = 0;
  PROCESSENTRY32W entry = {};
  // Process32FirstW fails unless the size is set.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !running; more = Process32NextW(snapshot, &entry)) {
    if (_wcsicmp(entry.szExeFile, name) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
    if (process == nullptr) {
      LogError(L"CInstallPackageTypeVfs::CheckModuleExist, OpenProcess Failed, Error %d",
               static_cast<i32>(GetLastError()));
      continue;
    }
    wchar_t image[MAX_PATH] = L"", longImage[MAX_PATH] = L"";
    DWORD size = MAX_PATH;
    if (QueryFullProcessImageNameW(process, 0, image, &size)) {
      // The image path may hold short 8.3 parts such as PROGRA~1, which would never equal the
      // normalized path. If it cannot be expanded it is compared as it is.
      if (GetLongPathNameW(image, longImage, MAX_PATH) == 0) StringOps::SafeStrCopy(longImage, MAX_PATH, image);
      if (_wcsicmp(longImage, normal) == 0) {
        LogError(L"CInstallPackageTypeVfs::CheckModuleExist, Running: %s", normal);
        running = 1;
      }
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return running;
}

// The worker sees the stop between files and between pieces of a big one; while it waits, the
// reports it sends are served (and ignored), so it never ends mid-write by force.
void CInstallPackageTypeVfs::StopWorker() {
  if (!m_job) return;
  m_job->stop = true;
  // Inside a report the worker sits in SendMessageW until this very call returns, so waiting would
  // just use up the whole time limit.
  if (m_hWorker != nullptr && m_nReportDepth == 0) {
    DWORD start = GetTickCount();
    for (;;) {
      // The unsigned difference stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 it
      // gives 512 ms.
      DWORD spent = GetTickCount() - start;
      if (spent >= g_stopWaitMs) {
        LogError(L"CInstallPackageTypeVfs::ComponentFinalize, the worker still runs; it ends by itself");
        break;
      }
      DWORD wait = MsgWaitForMultipleObjects(1, &m_hWorker, FALSE, g_stopWaitMs - spent, QS_SENDMESSAGE);
      // WAIT_OBJECT_0 + 1 means a sent message is pending; an ended worker, a timeout or an error
      // leaves the loop.
      if (wait != WAIT_OBJECT_0 + 1) break;
      MSG message;
      // Peeking makes Windows deliver the pending sent messages, and nothing is taken from the
      // queue. Without it the writers would hang in their reports and the worker could not end.
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
  }
  // Closing the handle does not end the thread. A worker that still runs keeps the job alive
  // through its own shared pointer.
  if (m_hWorker != nullptr) CloseHandle(m_hWorker);
  m_hWorker = nullptr;
  m_job.reset();
}

// The order matters: reports are closed first, so those served during StopWorker have no effect,
// and the window goes after the wait, since the worker sends to it. The manager comes last; a
// worker still running has its own use of it.
void CInstallPackageTypeVfs::ComponentFinalize() {
  m_bReportsOpen = false;
  StopWorker();
  // Still set just when no worker took the root over.
  if (m_hPackageRoot != kInvalidRoot && m_pFileSys != nullptr) m_pFileSys->CloseRoot(m_hPackageRoot);
  m_hPackageRoot = kInvalidRoot;
  DestroyInstallMonitorWindow();
  if (m_pFileSys != nullptr) {
    if (m_bFileSysReady) m_pFileSys->Release();
    ReleaseComponent(&m_pFileSys);
  }
}

VOREL_REGISTER_COMPONENT(CInstallPackageTypeVfs);

}  // namespace Vorel
