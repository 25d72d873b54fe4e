// The package check of the download step: the MD5 of each package on a worker, its verdict
// through "MD5Window" on the step's thread, the restore of pre-downloaded packages, the one
// plain-HTTP download after a mismatch, and the check report for a host.
#include <stdio.h>

#include "download/DownloaderWindow.h"
#include "framework/Md5Hash.h"
#include "framework/StringManipulate.h"
#include "install/DownloadStep.h"
#include "install/PackageUrl.h"
#include "vorel/IMD5Hash.h"

namespace Vorel {

namespace {
const wchar_t kHashWindowTitle[] = L"MD5Window";
enum : i32 { kDigestBytes = 16, kUrlChars = PackageCheckReport::kUrlChars };
}  // namespace

// Does nothing when the window already exists, so the step can ask for it before each check. The
// window belongs to the thread that creates it, and that is what brings the worker's verdict back
// onto that thread.
void CDownloadStep::CreateCheckCrcWindow() {
  if (hashWindow_ != nullptr) return;
  // Cleared so that the codes logged below cannot be left over from an earlier call.
  SetLastError(0);
  hashWindow_ = CreateOwnedStaticWindow(kHashWindowTitle, &CDownloadStep::HashWindowProc, this, &hashWindowPrevious_);
  if (hashWindow_ == nullptr) {
    LogError(L"CDownloadStep::CreateCheckCrcWindow, CreateWindow Failed, Error: %d", GetLastError());
  } else if (GetWindowLongPtrW(hashWindow_, GWLP_USERDATA) != reinterpret_cast<LONG_PTR>(this)) {
    LogError(L"CDownloadStep::CreateCheckCrcWindow, SetWindowLong Failed, Error: %d", GetLastError());
  }
}

// Static because Windows calls it without an object; the step is read back from the window's user
// data, which is null until it has been stored. Both hash messages are swallowed here, but
// OnHashThreadMessage acts on kHashMessage only.
LRESULT CALLBACK CDownloadStep::HashWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kHashMessage || message == kHashMessageSister) {
    auto* step = reinterpret_cast<CDownloadStep*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (step != nullptr) step->OnHashThreadMessage(message, wParam, lParam);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Starts a check and returns before it is decided: true means only that the worker runs, and the
// verdict arrives later in OnHashThreadMessage. False means there is no current package or the
// thread could not be created; in the second case Fail has already been called, so a caller must
// not report it again.
bool CDownloadStep::CheckHashCode(const wchar_t* path) {
  LogInfo(L"[Update][CDownloadStep::CheckHashCode]");
  if (!HasCurrentPackage()) return false;
  const stPackageInfo& package = *m_itPackagesInfo;
  // Must come before job_ is reset, because a running worker reads job_ by reference and without a
  // lock. It also drops a verdict that is still queued from the previous check.
  StopWorker();
  job_ = HashJob();
  StringOps::SafeStrNCopy(job_.path, kHashedPathChars, path, kHashedPathChars - 1);
  // The restore of a pre-downloaded package runs on the worker with the hash: both read the file.
  job_.restore = CRestorePreDownLoadPackage::IsPreDownLoadPackage(package.dwUpdateStrategy) != 0;
  job_.directoryOffset = CRestorePreDownLoadPackage::ParseOffsetText(package.stPreDownloadInfo.szPackageOffset);
  restoreHash_ = CRestorePreDownLoadPackage::ServerHashText(package.stPreDownloadInfo.szPackageMD5);
  restoreMatched_ = false;
  computedHash_[0] = L'\0';  // a check never sees the hash of an earlier one
  // StopWorker leaves the flag at 1, and a new worker that saw it would end without posting.
  stopWorker_ = 0;
  // OnHashThreadMessage and OnVeriyFile act only while this is set, and whichever comes first
  // clears it, so one check is decided once.
  checkPending_ = true;
  worker_ = CreateThread(nullptr, 0, &CDownloadStep::HashCheckThreadProc, this, 0, nullptr);
  if (worker_ == nullptr) {
    LogError(L"Create CRC Thread fail!GetLastError= %d", GetLastError());
    checkPending_ = false;
    Fail(kStepErrCheckNotStarted, path);
    return false;
  }
  return true;
}

// The only code off the step's thread: reads job_ and the stop flag, writes computedHash_ and
// restoreMatched_, then posts. A stopped run posts nothing: its digest covers part of the file.
DWORD WINAPI CDownloadStep::HashCheckThreadProc(void* argument) {
  auto* step = static_cast<CDownloadStep*>(argument);
  const HashJob& job = step->job_;
  u32 result = 0;
  if (GetFileAttributesW(job.path) == INVALID_FILE_ATTRIBUTES) {
    result = GetLastError();
    // Zero travels to OnHashThreadMessage as "hash computed", so a failure must never carry it.
    if (result == 0) result = ERROR_FILE_NOT_FOUND;
  } else {
    // The restore has to come before the hash, since restoreHash_ is the MD5 of the restored file.
    // When no restore is wanted, restored is simply true. A failed restore is still hashed, which
    // gives the log a value to show.
    bool restored = !job.restore || CRestorePreDownLoadPackage::RestoreVfsHeader(job.path, job.directoryOffset);
    u8 digest[kDigestBytes] = {};
    result = HashFileMd5(job.path, digest, &step->stopWorker_);
    if (result == 0) {
      wchar_t digits[2 * kDigestBytes + 1] = L"";
      // Each byte gives two lower-case digits and a terminator that the next pass overwrites: byte
      // 0x0A becomes "0a". The last pass, i = 15, writes at 30 and 31 and ends the string at 32,
      // the last of the 33 places.
      for (i32 i = 0; i < kDigestBytes; ++i) swprintf(digits + 2 * i, 3, L"%02x", digest[i]);
      StringOps::SafeStrCopy(step->computedHash_, kHashChars, digits);
      step->restoreMatched_ =
          job.restore && restored && CRestorePreDownLoadPackage::HashTextsMatch(step->restoreHash_, digits);
    }
  }
  if (step->stopWorker_ != 0) return 0;
  HWND window = step->hashWindow_;
  // Posted, not sent: StopWorker blocks the step's thread while it waits for this one, and a sent
  // message would leave each waiting for the other until the timeout.
  if (window != nullptr && IsWindow(window)) PostMessageW(window, kHashMessage, result, 0);
  return 0;
}

void CDownloadStep::OnHashThreadMessage(UINT message, WPARAM wParam, LPARAM) {
  if (message != kHashMessage || IsFinalized()) return;
  VOREL_CALL_GUARD();
  if (!checkPending_) return;
  // Cleared before AfterCheckHashCode, which can go on to the next package and start a new check;
  // clearing it afterwards would discard that check's verdict.
  checkPending_ = false;
  StopWorker();  // it has posted as its last act
  if (!HasCurrentPackage()) return;
  const stPackageInfo& package = *m_itPackagesInfo;
  bool match = false;
  // A nonzero wParam is the error from reaching or hashing the file. match stays false, so the
  // file takes the same path as a mismatch, including deletion.
  if (wParam != 0) {
    LogInfo(L"[Update][CDownloadStep::CheckHashCode]access error =%d", static_cast<u32>(wParam));
    accessError_ = static_cast<u32>(wParam);
    failureCode_ = kStepErrFileAccess;
  } else if (job_.restore && !restoreMatched_) {
    // A restored file that fails the server's MD5 would fail every later run where it lies:
    // it is handled as a mismatch, deleted and downloaded once more.
    LogError(L"[Update][CDownloadStep::CheckHashCode]%s failed its restore, RestoreMD5=%s, NowHash=%s", job_.path,
             restoreHash_.c_str(), computedHash_);
    ReadEdgeBytes(job_.path);
    failureCode_ = kStepErrCheckNotStarted;
  } else {
    LogInfo(L"[Update][CDownloadStep::CheckHashCode]TrueHash=%s", package.strFileHash.c_str());
    LogInfo(L"[Update][CDownloadStep::CheckHashCode]NowHash=%s", computedHash_);
    // Case is ignored because the computed digits are lower case: a package hash containing "0A"
    // matches a computed "0a".
    match = _wcsicmp(package.strFileHash.c_str(), computedHash_) == 0;
    if (!match) {
      ReadEdgeBytes(job_.path);
      failureCode_ = kStepErrMd5Mismatch;
    }
  }
  // Copied out because AfterCheckHashCode can lead to another CheckHashCode, which clears job_
  // while path would still point into it.
  wchar_t path[kHashedPathChars];
  StringOps::SafeStrCopy(path, kHashedPathChars, job_.path);
  AfterCheckHashCode(match, path);
}

// Keeps the first and last 126 bytes of a rejected file for BuildPackageUrl, so it must run before
// the file is deleted. Both buffers stay zero if the file cannot be opened. A file shorter than
// 126 bytes fills only part of head_ and leaves tail_ zero; in a file of 200 bytes the two
// overlap, with the tail starting at offset 74.
void CDownloadStep::ReadEdgeBytes(const wchar_t* path) {
  memset(head_, 0, sizeof(head_));
  memset(tail_, 0, sizeof(tail_));
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD got = 0;
  if (ReadFile(file, head_, kEdgeBytes, &got, nullptr) && got == kEdgeBytes) {
    LARGE_INTEGER back;
    back.QuadPart = -static_cast<LONGLONG>(kEdgeBytes);
    if (SetFilePointerEx(file, back, nullptr, FILE_END)) ReadFile(file, tail_, kEdgeBytes, &got, nullptr);
  }
  CloseHandle(file);
}

// Decides what follows a check. A match advances to the next package, or reports success after the
// last one. A mismatch deletes the file, replaces the engine, and then downloads again or fails.
void CDownloadStep::AfterCheckHashCode(bool match, const wchar_t* path) {
  LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]HashCodeMatch = %d", match ? 1 : 0);
  if (!HasCurrentPackage()) return;
  if (match) {
    if (engineSwitched_ && Engine()) {
      Engine()->TerminateP2PEngineProcess(kP2PCenterSettle);
      engineSwitched_ = false;
    }
    md5RetryCount_ = 0;
    highestSingle_ = 0;
    LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]CheckHashCode = TRUE");
    // Progress counts in thousandths, so 1000 here is the 100 percent named in the log.
    progress_.SingleProcess = kPerMille;
    LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]CheckHashCode = TRUE, SingleProcess = 100, OnDownloadFreshUI");
    // A package listed without a size takes it from the disk in whole KB: 5,000,000 bytes become
    // 4882, and fewer than 1024 bytes stay 0. This has to precede the increment below, while the
    // iterator still points at the checked package.
    if (m_itPackagesInfo->dwFileSize == 0) {
      WIN32_FILE_ATTRIBUTE_DATA data;
      if (GetFileAttributesExW(path, GetFileExInfoStandard, &data)) {
        u64 size = (static_cast<u64>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        m_itPackagesInfo->dwFileSize = static_cast<u32>(size / 1024);
      }
    }
    ++m_itPackagesInfo;
    if (!HasCurrentPackage()) {
      LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]m_itPackagesInfo == m_vecPackagesInfo.end, TotalProcess = "
              L"100--OnDownloadFreshUI,OnDownloadAllSuccess");
      progress_.TotalProcess = kPerMille;
      FireFreshUI();
      // The step may have been finalized during FireFreshUI, so this is tested again before
      // another event is fired.
      if (IsFinalized()) return;
      Fire(&IDownloadStepEvent::OnDownloadAllSuccess);
      return;
    }
    LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]m_itPackagesInfo != m_vecPackagesInfo.end, DownloadPackages");
    FireFreshUI();
    if (IsFinalized()) return;
    md5RetryCount_ = 0;  // a new package
    DownloadPackages();
    return;
  }

  LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]LocalPath = %s", path);
  // DeleteFileW fails while another handle holds the file open without delete sharing, so the old
  // engine goes first and its replacement is made only after the delete.
  ReleaseEngine();
  bool deleted = DeleteMismatchingFile(path);
  bool engine = ReplaceEngine();
  LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]ERROR_KLAV_DOWNLOAD_MD5CHECKFAILED, CheckHashCode = FALSE");
  if (!deleted || !engine) {
    // A file that stays would be found present and checked again without end.
    LogError(L"[Update][CDownloadStep::AfterCheckHashCode]%s %s, OnDownloadFail", path,
             deleted ? L"has no new download engine" : L"cannot be deleted");
    Fail(failureCode_, path);
    return;
  }
  // With a limit of 1, the first mismatch finds 0, raises it to 1 and downloads again; a second
  // finds 1 and falls through. A match sets the count back to 0.
  if (md5RetryCount_ < static_cast<i32>(kMd5RetryCount)) {
    ++md5RetryCount_;
    m_itPackagesInfo->dwMechanism = 0;
    LogError(L"更新包: %s MD5校验失败，重新启动HTTP下载！", path);
    DownloadPackages();
    return;
  }
  // The bad file is certainly gone at this point, so this further pass cannot find the same copy
  // present again.
  if (alreadyPresent_) {
    DownloadPackages();
    return;
  }
  Fail(failureCode_, path);
}

// Tries five times with 100 ms between attempts, so it can hold the calling thread in Sleep for
// about 400 ms. A file that is already gone counts as deleted.
bool CDownloadStep::DeleteMismatchingFile(const wchar_t* path) {
  for (u32 attempt = 0; attempt < kDeleteAttempts; ++attempt) {
    if (attempt > 0) Sleep(kDeletePauseMs);
    if (DeleteFileW(path) || GetLastError() == ERROR_FILE_NOT_FOUND) {
      LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]DeleteFile %s is TRUE", path);
      return true;
    }
    LogInfo(L"[Update][CDownloadStep::AfterCheckHashCode]DeleteFile %s is FALSE, LastErrorCode is %d", path,
            GetLastError());
  }
  return false;
}

// After this returns no worker uses job_ or the result fields, so they may be rewritten. Without a
// worker it does nothing.
void CDownloadStep::StopWorker() {
  if (worker_ == nullptr) return;
  stopWorker_ = 1;
  if (WaitForSingleObject(worker_, kWorkerStopWaitMs) != WAIT_OBJECT_0) {
    LogError(L"[Update][CDownloadStep::StopWorker]the MD5 worker did not stop in %u ms, terminated", kWorkerStopWaitMs);
    TerminateThread(worker_, 0);
  }
  CloseHandle(worker_);
  worker_ = nullptr;
  // A verdict it posted before it stopped belongs to no check any more; taken for the next
  // check it would judge a file that check has not read.
  MSG stale;
  // Runs after the thread has ended, so nothing new can be posted behind the loop.
  while (hashWindow_ != nullptr && PeekMessageW(&stale, hashWindow_, kHashMessage, kHashMessage, PM_REMOVE)) {
  }
}

void CDownloadStep::OnUpdateVerifyInfo(u32 code) {
  LogInfo(L"[Update][CDownloadStep::OnUpdateVerifyInfo]code = %u", code);
}

// The verifier may only add a doubt to a pending check: a valid verdict never replaces the MD5.
void CDownloadStep::OnVeriyFile(const SecurityVerifyFileList* files) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  bool doubt = false;
  u32 count = files != nullptr ? files->dwCount : 0;
  // Keeps the loop inside astFiles whatever count the caller passes. A null list counts as empty
  // and raises no doubt.
  if (count > SecurityVerifyFileList::kMaxFiles) count = SecurityVerifyFileList::kMaxFiles;
  for (u32 i = 0; i < count; ++i) doubt = doubt || files->astFiles[i].dwState != ESS_VALID;
  LogInfo(L"[Update][CDownloadStep::OnVeriyFile]files = %u, doubt = %d, check pending = %d", count, doubt ? 1 : 0,
          checkPending_ ? 1 : 0);
  if (!checkPending_ || !doubt || !HasCurrentPackage()) return;
  // Ends the hash and removes any verdict already queued, so the doubt alone decides this check.
  StopWorker();
  checkPending_ = false;
  failureCode_ = kStepErrMd5Mismatch;
  wchar_t path[kPathChars];
  StringOps::SafeStrCopy(path, kPathChars, localPackagePath_);
  ReadEdgeBytes(path);
  AfterCheckHashCode(false, path);
}

// Describes the current package using what the latest check left behind: edge bytes, access error
// and computed hash. With no current package only dwP2PFlag is written.
void CDownloadStep::BuildPackageUrl(PackageCheckReport* report) {
  VOREL_CALL_GUARD();
  if (report == nullptr) return;
  i32 flag = 0;
  if (Engine()) Engine()->IsZRDownload(&flag);
  report->dwP2PFlag = static_cast<u32>(flag);
  if (!HasCurrentPackage()) return;
  const stPackageInfo& package = *m_itPackagesInfo;
  StringOps::SafeStrNCopy(report->szFileName, PackageCheckReport::kTextChars, package.strFileName.c_str(),
                          PackageCheckReport::kTextChars - 1);
  StringOps::SafeStrNCopy(report->szServerHash, PackageCheckReport::kTextChars, package.strFileHash.c_str(),
                          PackageCheckReport::kTextChars - 1);
  report->dwFileSize = package.dwFileSize;
  memcpy(report->abHead, head_, kEdgeBytes);
  memcpy(report->abTail, tail_, kEdgeBytes);

  std::wstring url = package.strUrl.substr(0, kUrlChars - 1), keyed, keyText;
  if (PackageKeyText(url, &keyed, &keyText)) {
    // The first call only measures. Because the length is passed explicitly, no terminator is
    // counted, and the digest covers just the key text in the system's ANSI code page.
    int bytes = WideCharToMultiByte(CP_ACP, 0, keyText.c_str(), static_cast<int>(keyText.size()), nullptr, 0, nullptr,
                                    nullptr);
    std::string ansi(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) {
      WideCharToMultiByte(CP_ACP, 0, keyText.c_str(), static_cast<int>(keyText.size()), &ansi[0], bytes, nullptr,
                          nullptr);
    }
    u8 digest[kDigestBytes] = {};
    TVorelPtr<IMD5Hash, 1> md5;
    if (md5) md5->HashBuffer(digest, reinterpret_cast<const u8*>(ansi.data()), static_cast<u32>(ansi.size()));
    wchar_t digits[2 * kDigestBytes + 1] = L"";
    for (i32 i = 0; i < kDigestBytes; ++i) swprintf(digits + 2 * i, 3, L"%02x", digest[i]);
    // The 32 digits of the key text's MD5 complete the address. When PackageKeyText returns false,
    // the package's own address is reported instead.
    url = keyed + digits;
  }
  // Cut a second time, because the appended digits can push an address that already fitted past
  // the buffer.
  StringOps::SafeStrNCopy(report->szUrl, kUrlChars, url.c_str(), kUrlChars - 1);
  report->dwAccessError = accessError_;
  StringOps::SafeStrNCopy(report->szComputedHash, PackageCheckReport::kTextChars, computedHash_,
                          PackageCheckReport::kTextChars - 1);
}

}  // namespace Vorel
