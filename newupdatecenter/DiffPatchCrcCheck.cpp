/*
 * Compares installed files with the CRCs listed in patch groups on a worker thread and marks
 * packages as up to date or changed. The window has to exist before a start, because the worker's
 * posted messages reach the owner through the window procedure, on the thread that created the
 * window. The worker walks groups, packages and files in list order and remembers the names it has
 * met, so that later groups do not read them again. Stopping sets the cancel flag and joins the
 * thread; the install path, the groups and the total change only while no worker runs. Names of
 * files that fail gather in a fixed buffer the owner can fetch.
 */
#include "newupdatecenter/DiffPatchCrcCheck.h"

#include <process.h>
#include <wchar.h>

#include <set>

#include "framework/LogClient.h"
#include "install/CRCOperator.h"
#include "newupdatecenter/CrcReadAhead.h"

namespace Vorel {

namespace {

enum : i32 { kCrcTextChars = 64, kPerMille = 1000 };

// Progress counts list sizes, not bytes read; a file with both sizes 0 weighs nothing and does not
// move it.
u32 Weight(const DiffPatchFile& file) { return file.dwFirstSizeKB != 0 ? file.dwFirstSizeKB : file.dwSecondSizeKB; }

// Only with a debugger attached: a debug string costs an exception dispatch per call, several per
// file, which dominated checks of many small files.
void DebugTrace(const wchar_t* format, ...) {
  if (!IsDebuggerPresent()) return;
  wchar_t line[1024];
  va_list args;
  va_start(args, format);
  // _vsnwprintf writes no terminator when the text fills all 1023 characters, so the last slot is
  // set by hand below.
  _vsnwprintf(line, 1023, format, args);
  va_end(args);
  line[1023] = L'\0';
  OutputDebugStringW(line);
}

// Posts at most one progress per 50 ms; a done past the total (lists that lie) shows 1000.
void PostCheckProgress(u64 doneKB, u32 totalKB, DWORD* lastTick, HWND window, bool final = false) {
  DWORD now = GetTickCount();
  // The unsigned subtraction stays right when the tick count wraps. A final post skips the gap but
  // still needs a total other than 0, which the division below relies on.
  if ((!final && now - *lastTick < CDiffPatchCrcCheck::kProgressGapMs) || totalKB == 0 || !IsWindow(window)) return;
  // With 512 KB done of 2048 this gives 250.
  double perMille = static_cast<double>(doneKB) * 1.0 / totalKB * 1000.0;
  if (perMille > kPerMille) perMille = kPerMille;
  PostMessageW(window, CDiffPatchCrcCheck::kMsgCheckProgress, static_cast<WPARAM>(perMille), 0);
  *lastTick = now;
}

struct FileProgress {
  u32 weightKB;
  u64 doneBeforeKB;
  u32 totalKB;
  DWORD* lastTick;
  HWND window;
};

void OnFileCrcProgress(i32 perMille, void* argument) {
  FileProgress* p = static_cast<FileProgress*>(argument);
  // A file of 400 KB at 250 per mille, with 1000 KB done before it, gives 1100 KB.
  u64 done = static_cast<u64>(p->weightKB * (perMille * 1.0 / 1000.0)) + p->doneBeforeKB;
  PostCheckProgress(done, p->totalKB, p->lastTick, p->window);
}

}  // namespace

CDiffPatchCrcCheck::CDiffPatchCrcCheck(ICrcCheckOwner* owner) : m_pOwner(owner) {}

CDiffPatchCrcCheck::~CDiffPatchCrcCheck() { DestroyCheckCrcWindow(); }

i32 CDiffPatchCrcCheck::CreateCheckCrcWindow() {
  if (m_hWindow != nullptr) return 1;
  HWND window = CreateWindowExW(0, L"static", L"CRCWindow", 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
  if (window == nullptr) {
    LogError(L"CTaskStrategyForceDiffPatch::CreateCheckCrcWindow, CreateWindow Failed, Error: %d",
             static_cast<i32>(GetLastError()));
    return 0;
  }
  // Replacing the procedure of a "static" window avoids registering a class. Messages that arrive
  // before the user data is set find a null pointer and go to the default handling.
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CheckCrcWndProc));
  // The call returns the previous value, which is 0 for a new window, so only an error code
  // cleared beforehand tells success from failure.
  SetLastError(0);
  if (SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this)) == 0 && GetLastError() != 0) {
    LogError(L"CTaskStrategyForceDiffPatch::CreateCheckCrcWindow, SetWindowLong Failed, Error: %d",
             static_cast<i32>(GetLastError()));
    DestroyWindow(window);
    return 0;
  }
  m_hWindow = window;
  return 1;
}

void CDiffPatchCrcCheck::DestroyCheckCrcWindow() {
  StopCheckThread();
  if (m_hWindow == nullptr) return;
  // PeekMessageW can dispatch sent messages while it drains the queue; with the pointer cleared
  // they no longer reach the owner.
  SetWindowLongPtrW(m_hWindow, GWLP_USERDATA, 0);
  MSG message;
  // Only the thread that created the window can take its messages and destroy it, so this has to
  // run there.
  while (PeekMessageW(&message, m_hWindow, 0, 0, PM_REMOVE)) {
  }
  DestroyWindow(m_hWindow);
  m_hWindow = nullptr;
}

LRESULT CALLBACK CDiffPatchCrcCheck::CheckCrcWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kMsgCheckDone || message == kMsgCheckProgress) {
    CDiffPatchCrcCheck* self = reinterpret_cast<CDiffPatchCrcCheck*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && self->m_pOwner != nullptr) self->m_pOwner->OnMessage(message, wParam, lParam);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

i32 CDiffPatchCrcCheck::StartCheckThread(const wchar_t* installPath, std::vector<DiffPatchGroup>* groups,
                                         u32 totalKB) {
  // An earlier worker reads the fields set below without a lock, so it is joined before they
  // change and before the cancel flag is reset.
  StopCheckThread();
  // Without the window the worker could never say it is done.
  if (m_hWindow == nullptr || groups == nullptr) return 0;
  m_bCancel = 0;
  m_strInstallPath = installPath != nullptr ? installPath : L"";
  m_pGroups = groups;
  m_dwTotalKB = totalKB;
  uintptr_t thread = _beginthreadex(nullptr, 0, &CheckCRCThreadProc, this, 0, nullptr);
  if (thread == 0) {
    LogError(L"Create CRC Thread fail!GetLastError= %d", static_cast<i32>(GetLastError()));
    return 0;
  }
  m_hThread = reinterpret_cast<HANDLE>(thread);
  return 1;
}

void CDiffPatchCrcCheck::StopCheckThread() {
  if (m_hThread == nullptr) return;
  m_bCancel = 1;
  // The worker reaches the window by posting, which does not wait for the window's thread, so that
  // thread may block here.
  WaitForSingleObject(m_hThread, INFINITE);
  CloseHandle(m_hThread);
  m_hThread = nullptr;
}

bool CDiffPatchCrcCheck::IsInsideName(const wchar_t* name) {
  if (name == nullptr || name[0] == L'\0' || name[0] == L'\\' || name[0] == L'/' || wcschr(name, L':') != nullptr)
    return false;
  const wchar_t* part = name;
  for (const wchar_t* c = name;; ++c) {
    if (*c == L'\\' || *c == L'/' || *c == L'\0') {
      // Compares whole parts between separators: "a\..\b" is refused, while "a\..b" and "..."
      // pass.
      if (c - part == 2 && part[0] == L'.' && part[1] == L'.') return false;
      if (*c == L'\0') return true;
      part = c + 1;
    }
  }
}

unsigned __stdcall CDiffPatchCrcCheck::CheckCRCThreadProc(void* argument) {
  static_cast<CDiffPatchCrcCheck*>(argument)->CheckAll();
  return 0;
}

void CDiffPatchCrcCheck::AppendFailedName(const wchar_t* path) {
  wchar_t* data = reinterpret_cast<wchar_t*>(m_abData);
  const wchar_t* name = wcsrchr(path, L'\\');
  if (name == nullptr) name = wcsrchr(path, L'/');
  name = name != nullptr ? name + 1 : path;
  size_t used = wcsnlen(data, kDataChars - 1);
  size_t length = wcslen(name);
  // Both the name and its terminator have to fit in the 128 characters. With 100 used, a name of
  // 27 still goes in, while one of 28 is left out whole rather than cut.
  if (length <= kDataChars - 1 && used + length < kDataChars) {
    wcscpy(data + used, name);
    used += length;
  }
  if (used + 1 < kDataChars) wcscpy(data + used, L";");
}

void CDiffPatchCrcCheck::CheckAll() {
  CRCOperator crc;
  crc.AllocReadBuffer();
  const u8* cancel = const_cast<const u8*>(&m_bCancel);
  u64 done = 0;
  DWORD lastTick = GetTickCount();
  bool firstGroup = true;
  std::set<std::wstring> seen;
  CrcReadAhead ahead(&m_bCancel);
  for (size_t g = 0; g < m_pGroups->size() && m_bCancel == 0; ++g) {
    std::vector<DiffPatchPackage>& packages = (*m_pGroups)[g].vecPackages;
    for (size_t i = 0; i < packages.size() && m_bCancel == 0; ++i) {
      DiffPatchPackage& package = packages[i];
      // unchanged holds while the files match their check CRC, upToDate while they match their new
      // CRC. Once both are false no further file can alter the result, so the loop stops.
      bool unchanged = true, upToDate = true;
      size_t stoppedAt = package.vecFiles.size();
      size_t fed = 0;  // the next file to consider for reading ahead
      for (size_t j = 0; j < package.vecFiles.size() && m_bCancel == 0; ++j) {
        const DiffPatchFile& file = package.vecFiles[j];
        u32 weight = Weight(file);
        if (i == 0) {
          // The first package of a group is always fetched in full: its files are not read.
          seen.insert(file.szName);
          done += weight;
          unchanged = upToDate = false;
          continue;
        }
        // A name already met cannot be judged by what is on disk now, so it only rules out up to
        // date and leaves unchanged as it was. The first group skips this test and reads its later
        // packages even for names from its first one.
        if (!firstGroup && seen.count(file.szName) != 0) {
          upToDate = false;
          done += weight;
          PostCheckProgress(done, m_dwTotalKB, &lastTick, m_hWindow);
          continue;
        }
        // The files this loop will come to: what it skips or stops before is read for nothing, at
        // most one buffer each.
        for (fed = fed > j + 1 ? fed : j + 1; fed < package.vecFiles.size() && fed <= j + CrcReadAhead::kAheadFiles;
             ++fed) {
          const wchar_t* next = package.vecFiles[fed].szName;
          if (IsInsideName(next) && (firstGroup || seen.count(next) == 0))
            ahead.Queue(fed, m_strInstallPath + L"\\" + next);
        }
        std::wstring path = m_strInstallPath + L"\\" + file.szName;
        DebugTrace(L"Begin Check %s, time : %d\n", file.szName, static_cast<i32>(GetTickCount()));
        wchar_t text[kCrcTextChars] = L"";
        FileProgress progress = {weight, done, m_dwTotalKB, &lastTick, m_hWindow};
        i32 got = 0;
        if (IsInsideName(file.szName)) {
          // 0 and 1 from the read-ahead are final results; with anything else this thread reads
          // the file itself. A name that leaves the install folder is not opened and counts as a
          // failed read.
          got = ahead.Take(j, text, kCrcTextChars);
          if (got != 0 && got != 1)
            got = crc.GetFileCRC(path.c_str(), cancel, text, kCrcTextChars, &OnFileCrcProgress, &progress);
        }
        DebugTrace(L"end GetFileCRC %s, time : %d\n", file.szName, static_cast<i32>(GetTickCount()));
        // Cancelling can cut a read short, so this comes before the comparison; otherwise the file
        // would be listed as failed.
        if (m_bCancel != 0) break;
        if (got != 0)
          DebugTrace(L"[Update]Check File , File: %s Check CRC: %s  New CRC:%s Real CRC: %s\n", path.c_str(),
                     file.szCheckCrc, file.szNewCrc, text);
        if (got == 0 || !CRCOperator::IsSameCRC(text, file.szCheckCrc)) {
          if (got != 0)
            DebugTrace(L"[Update]Check File Failed, File: %s Check CRC: %s Real CRC: %s\n", path.c_str(),
                       file.szCheckCrc, text);
          AppendFailedName(path.c_str());
          unchanged = false;
        }
        if (got == 0 || !CRCOperator::IsSameCRC(text, file.szNewCrc)) upToDate = false;
        done += weight;
        PostCheckProgress(done, m_dwTotalKB, &lastTick, m_hWindow);
        if (!unchanged && !upToDate) {
          stoppedAt = j;
          break;
        }
        seen.insert(file.szName);
      }
      // Files are queued under their index in the package, so leftovers would be mistaken for
      // files of the next package.
      ahead.Clear();
      // Later groups must not read what this package replaces; the stopped file's weight is
      // already counted.
      if (stoppedAt < package.vecFiles.size() && m_pGroups->size() > 1) {
        DebugTrace(L"begin Add back file %s, time : %d\n", package.vecFiles[stoppedAt].szName,
                   static_cast<i32>(GetTickCount()));
        seen.insert(package.vecFiles[stoppedAt].szName);
        for (size_t k = stoppedAt + 1; k < package.vecFiles.size(); ++k) {
          seen.insert(package.vecFiles[k].szName);
          // With weights 100, 50 and 30 and a stop at the first file, this adds 80 and done stands
          // at 180 for the package.
          done += Weight(package.vecFiles[k]);
        }
        PostCheckProgress(done, m_dwTotalKB, &lastTick, m_hWindow);
        DebugTrace(L"end Add back file %s, time : %d\n", package.vecFiles[stoppedAt].szName,
                   static_cast<i32>(GetTickCount()));
      }
      // Say every file has check CRC A and new CRC B. All B on disk is up to date, all A leaves
      // the state as it was, and a mix of both or any C is changed. A package without files ends
      // as up to date.
      if (upToDate)
        package.dwCheckState = DiffPatchPackage::kCheckUpToDate;
      else if (!unchanged)
        package.dwCheckState = DiffPatchPackage::kCheckChanged;
      DebugTrace(L"[Update][CTaskStrategyForceDiffPatch]Check Result, File: %s, Result : %d\n", package.szFullName,
                 static_cast<i32>(package.dwCheckState));
    }
    firstGroup = false;
  }
  crc.FreeReadBuffer();
  PostCheckProgress(m_dwTotalKB, m_dwTotalKB, &lastTick, m_hWindow, true);
  // Posted after a cancel too, and last, so the owner gets it after all progress of this run.
  if (IsWindow(m_hWindow)) PostMessageW(m_hWindow, kMsgCheckDone, 0, 0);
}

}  // namespace Vorel
