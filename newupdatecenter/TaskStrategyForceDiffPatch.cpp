/*
 * Brings an installed client up to date from version lists. It downloads each task's list, checks
 * the installed files against all lists, then downloads and installs the packages that the check
 * selects, group by group. The state table built in CreateDFA leads from kVersionList through
 * kCrcCheck to kPackages, driven by step events and messages from the check. In kPackages two
 * queues work side by side, with at most one download and one installation running. Indexes, flags
 * and queues restart with each group, while the size totals span the task. Code that carries on
 * after firing an event first tests IsFinalized.
 */
#include "newupdatecenter/TaskStrategyForceDiffPatch.h"

#include <stdint.h>
#include <wchar.h>

#include <set>

#include "install/PackageUrl.h"
#include "newupdatecenter/VersionList.h"
#include "storage/LiveUpdateConfig.h"

namespace Vorel {

namespace {

const wchar_t kVersionListSuffix[] = L"version.list";
// Length of kVersionListSuffix without its terminator; the two have to change together.
enum : size_t { kSuffixChars = 12 };
// Shifting by 10 turns bytes into KB: 1048576 becomes 1024. kUnknownInstallSizeKB stands in for
// the size of a package file that cannot be opened.
enum : u32 { kKBShift = 10, kUnknownInstallSizeKB = 10240 };

// The double keeps done * 100 from overflowing 32 bits, which would happen from about 43 million
// on. The fraction is cut off, so 1 of 3 gives 33. A zero total gives 0, and a done above total
// gives more than 100.
u32 Percent(double done, u32 total) { return total == 0 ? 0 : static_cast<u32>(done * 100.0 / total); }

// Produces a form in which two paths can be compared as plain strings: C:/Game/ becomes c:\game.
// Only the letters A to Z are lowered.
std::wstring Folded(const wchar_t* path) {
  std::wstring s(path);
  for (wchar_t& c : s) {
    if (c == L'/') c = L'\\';
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + (L'a' - L'A'));
  }
  while (!s.empty() && s.back() == L'\\') s.pop_back();
  return s;
}

// Whether folder is inner itself or one of the folders above it.
bool IsSameOrAbove(const wchar_t* folder, const wchar_t* inner) {
  wchar_t a[2 * MAX_PATH], b[2 * MAX_PATH];
  if (GetFullPathNameW(folder, 2 * MAX_PATH, a, nullptr) == 0 || GetFullPathNameW(inner, 2 * MAX_PATH, b, nullptr) == 0)
    return true;  // unknown: keep the files
  std::wstring f = Folded(a), i = Folded(b);
  // The separator test keeps c:\game from counting as a folder above c:\game2, and the size test
  // before it keeps the index in range. A drive root folds to c: and so matches everything on that
  // drive.
  return i == f || (i.size() > f.size() && i.compare(0, f.size(), f) == 0 && i[f.size()] == L'\\');
}

}  // namespace

// Steps that could not be created leave an empty pointer, which StartTaskStrategy reports later.
// The check window and the state table are made here, so they exist before a task can start.
CTaskStrategyForceDiffPatch::CTaskStrategyForceDiffPatch() : m_crc(this) {
  m_pDownloadStep.reset(new (std::nothrow) TVorelPtr<IDownloadStep, 1>());
  if (m_pDownloadStep && !*m_pDownloadStep) m_pDownloadStep.reset();
  m_pUpdateClientStep.reset(new (std::nothrow) TVorelPtr<IUpdateClientStep, 1>());
  if (m_pUpdateClientStep && !*m_pUpdateClientStep) m_pUpdateClientStep.reset();
  CLiveUpdateConfig::GetInstallPath(m_szInstallPath, MAX_PATH);
  m_crc.CreateCheckCrcWindow();
  CreateDFA();
}

CTaskStrategyForceDiffPatch::~CTaskStrategyForceDiffPatch() { m_crc.DestroyCheckCrcWindow(); }

// Each row names a state, an event, the action to run and the next state. The failure rows have no
// action: whoever raises kEventFail calls Fail itself afterwards.
void CTaskStrategyForceDiffPatch::CreateDFA() {
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch]CreateDFA");
  typedef CTaskStrategyForceDiffPatch S;
  m_table.Add(kStart, kEventNext, &S::StartVersionListDownload, kVersionList);
  m_table.Add(kVersionList, kEventNext, &S::BeginCrcCheck, kCrcCheck);
  m_table.Add(kVersionList, kEventFail, nullptr, kFailed);
  m_table.Add(kCrcCheck, kEventNext, &S::StartGroupDownloads, kPackages);
  m_table.Add(kCrcCheck, kEventFail, nullptr, kFailed);
  // Stays in the same state and starts over with the next group, whose index OnPackageInstalled
  // has already advanced.
  m_table.Add(kPackages, kEventAgain, &S::StartGroupDownloads, kPackages);
  m_table.Add(kPackages, kEventFail, nullptr, kFailed);
  m_table.Add(kPackages, kEventNext, &S::FireSuccess, kDone);
}

u32 CTaskStrategyForceDiffPatch::InstallProcess() {
  if (!m_pUpdateClientStep) return 0;
  return static_cast<u32>(reinterpret_cast<uintptr_t>((*m_pUpdateClientStep)->GetInstallProcessHandle()));
}

// The first failure ends the task: nothing is started or reported after it.
void CTaskStrategyForceDiffPatch::Fail(u32 code, const wchar_t* text) {
  if (m_bFailed) return;
  // Set before OnTaskFail goes out, so a call that comes back into this object from the receiver
  // finds the task ended.
  m_bFailed = true;
  m_bDownloading = m_bInstalling = 0;
  // An armed timer would otherwise still start the package that was picked before the failure.
  DisarmTimer(kDownloadTimer);
  DisarmTimer(kInstallTimer);
  m_downloadQueue.clear();
  m_installQueue.clear();
  Fire(&ITaskStrategyEvent::OnTaskFail, code, 0u, InstallProcess(), text != nullptr ? text : L"");
}

void CTaskStrategyForceDiffPatch::FireSuccess() { Fire(&ITaskStrategyEvent::OnTaskSuccess); }

// Runs up to the start of the first list download; everything after that follows from events.
// Returns 0 for a finalised strategy, an empty list or a first file that is no version list,
// otherwise 1. A missing step also returns 1 and is reported through OnTaskFail.
i32 CTaskStrategyForceDiffPatch::StartTaskStrategy(const VECPACKAGESINFO* packages) {
  if (IsFinalized()) return 0;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::StartTaskStrategy]");
  if (packages == nullptr || packages->empty()) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::StartTaskStrategy]vecPackagesInfo.empty() = TRUE");
    return 0;
  }
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::StartTaskStrategy]vecPackagesInfo.empty() = FALSE");
  // The events below may change the caller's list, so the work goes on with a copy.
  VECPACKAGESINFO copy(*packages);
  Fire(&ITaskStrategyEvent::OnTaskStarted);
  if (IsFinalized()) return 1;
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::StartTaskStrategy]OnTaskStarted");
  const std::wstring& first = copy.front().strFileName;
  // Compares the last 12 characters without regard to case. For game_version.list, 17 characters
  // long, the comparison starts at offset 5. The length test comes first, since a shorter name
  // would put the pointer before the start of the string. Only the first package is tested.
  if (first.size() < kSuffixChars || _wcsicmp(first.c_str() + first.size() - kSuffixChars, kVersionListSuffix) != 0) {
    Fail(kDiffErrNotVersionList);
    return 0;
  }
  if (!m_pDownloadStep || !m_pUpdateClientStep) {
    // Names the missing step; when both are missing, the download step is named.
    Fail(kTaskErrNoStep, m_pDownloadStep ? L"ID:1001" : L"ID:1000");
    return 1;
  }
  m_vecTaskPackages.swap(copy);
  m_nDownloadIndex = -1;
  stFreshUIData fresh = {};
  fresh.bShowUI = 1;
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::Init]ShowUI = TRUE, FreshUI");
  m_dwSpeed = fresh.DownloadSpeed;
  SendRecord(&fresh);
  if (IsFinalized() || m_bFailed) return 1;
  // During the list phase the total is the sum of the list sizes; OnMessage adds the package sizes
  // in KB when the check is done.
  m_dwTotalSize = 0;
  for (const stPackageInfo& p : m_vecTaskPackages) m_dwTotalSize += p.dwFileSize;
  Init();
  m_table.Start(kStart);
  // Leaves kStart and thereby runs StartVersionListDownload.
  m_table.Raise(this, kEventNext);
  return 1;
}

// Counterpart of ResetPackageState, which removes the sinks. Every reset has to be followed by
// this call, or the steps would work without their results arriving here.
void CTaskStrategyForceDiffPatch::Init() {
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::Init]");
  if (m_pDownloadStep) (*m_pDownloadStep)->AddEventSink(DownloadSink(), 0);
  if (m_pUpdateClientStep) (*m_pUpdateClientStep)->AddEventSink(ClientSink(), 0);
}

// Clears what belongs to one group and sizes the per-package vectors to the current group. They
// share its indexes, which ValidIndex relies on. The running totals for downloaded and installed
// sizes are left alone, because they count across groups.
void CTaskStrategyForceDiffPatch::ResetPackageState() {
  m_nDownloadIndex = m_nInstallIndex = -1;
  m_bDownloading = m_bInstalling = 0;
  // Before the lists are loaded there is no group, and the vectors become empty.
  size_t n = m_nCurrentGroup < m_vecGroups.size() ? m_vecGroups[m_nCurrentGroup].vecPackages.size() : 0;
  m_vecDownloaded.assign(n, 0);
  m_vecInstalled.assign(n, 0);
  m_vecDownloadType.assign(n, kTypeNone);
  if (m_pDownloadStep) (*m_pDownloadStep)->RemoveEventSink(DownloadSink());
  if (m_pUpdateClientStep) (*m_pUpdateClientStep)->RemoveEventSink(ClientSink());
  DisarmTimer(kDownloadTimer);
  DisarmTimer(kInstallTimer);
  m_downloadQueue.clear();
  m_installQueue.clear();
}

void CTaskStrategyForceDiffPatch::StartVersionListDownload() {
  if (m_vecTaskPackages.empty()) return;
  m_nCurrentTask = 0;
  ResetPackageState();
  Init();
  DownloadTaskPackage();
}

void CTaskStrategyForceDiffPatch::DownloadTaskPackage() {
  m_vecStepList.assign(1, m_vecTaskPackages[m_nCurrentTask]);
  // Only the copy for the step loses its size; m_vecTaskPackages keeps it for the progress sums.
  m_vecStepList[0].dwFileSize = 0;
  m_bDownloading = 1;
  (*m_pDownloadStep)->StartDownload(&m_vecStepList);
}

// Reads every downloaded list into one group each. The first list that cannot be accepted returns
// 0, possibly with some groups already stored, and BeginCrcCheck then ends the task.
i32 CTaskStrategyForceDiffPatch::LoadVersionLists() {
  CLiveUpdateConfig::GetPatchSavePath(m_szPatchPath, 2 * MAX_PATH);
  m_vecGroups.clear();
  // Reset once, because its address goes to the loader for each list and the check reports its
  // progress against the total.
  m_dwCheckTotal = 0;
  for (const stPackageInfo& task : m_vecTaskPackages) {
    // The download step has refused any other name already; this is where it becomes a path.
    if (!IsPlainPackageName(task.strFileName)) return 0;
    std::wstring path = std::wstring(m_szPatchPath) + L"\\" + task.strFileName;
    DiffPatchGroup group;
    group.ullVersion = task.ullVersion;
    group.strDescription = task.strDescription;
    if (!CVersionList::LoadVersionListInfo(path.c_str(), &group.vecPackages, &m_dwCheckTotal)) return 0;
    if (group.vecPackages.size() > kDiffMaxGroupPackages) {
      LogError(L"[Update][CTaskStrategyForceDiffPatch::LoadVersionLists]%s lists %d packages", path.c_str(),
               static_cast<i32>(group.vecPackages.size()));
      return 0;
    }
    // Names of the lists become paths: packages under the patch folder, files under the install folder.
    for (const DiffPatchPackage& p : group.vecPackages) {
      // An empty differential name is allowed and means that the package exists only in full. The
      // full name has to be valid in every case.
      bool ok = IsPlainPackageName(p.szFullName) && (p.szDiffName[0] == L'\0' || IsPlainPackageName(p.szDiffName));
      for (const DiffPatchFile& f : p.vecFiles) ok = ok && CDiffPatchCrcCheck::IsInsideName(f.szName);
      if (!ok) {
        LogError(L"[Update][CTaskStrategyForceDiffPatch::LoadVersionLists]%s names a package or file outside its folder",
                 path.c_str());
        return 0;
      }
    }
    m_vecGroups.push_back(std::move(group));
  }
  // Runs only after all lists have been accepted, so a bad list causes no deletion.
  CleanPatchFolder();
  return 1;
}

// Deletes the files in the patch folder that the first group does not name. A file that stays can
// be one already downloaded for this update. The lists themselves may go too, since their content
// is in m_vecGroups by now.
void CTaskStrategyForceDiffPatch::CleanPatchFolder() {
  if (m_vecGroups.empty()) return;
  // Files of the client live there: nothing of them may go.
  if (IsSameOrAbove(m_szPatchPath, GetHostExeDirectory()) || IsSameOrAbove(m_szPatchPath, m_szInstallPath)) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::OnFindFile]%s holds the client, nothing deleted", m_szPatchPath);
    return;
  }
  std::set<std::wstring> keep;
  for (const DiffPatchPackage& p : m_vecGroups[0].vecPackages) {
    for (const wchar_t* name : {p.szFullName, p.szDiffName}) {
      // Without this test the empty name would put bare .ttd and .tdl entries into the set.
      if (name[0] == L'\0') continue;
      keep.insert(Folded(name));
      // Files carrying a package's name plus .ttd or .tdl stay together with the package.
      keep.insert(Folded((std::wstring(name) + L".ttd").c_str()));
      keep.insert(Folded((std::wstring(name) + L".tdl").c_str()));
    }
  }
  std::wstring pattern = std::wstring(m_szPatchPath) + L"\\*";
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(pattern.c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return;
  // FindFirstFileW has already delivered the first entry, so the body runs before the next one is
  // requested.
  do {
    // Skips subfolders, and with them the entries for the folder itself and its parent.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (keep.count(Folded(found.cFileName)) != 0) {
      LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnFindFile]%s had", found.cFileName);
      continue;
    }
    std::wstring path = std::wstring(m_szPatchPath) + L"\\" + found.cFileName;
    // DeleteFileW refuses a read-only file, so the attribute is cleared first.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnFindFile]delete last version file:%s", path.c_str());
  } while (FindNextFileW(find, &found));
  FindClose(find);
}

// Runs when the last list has arrived. If code stays 0 the check is running, and the flow
// continues in OnMessage. On failure the table moves to kFailed before Fail informs the receiver.
void CTaskStrategyForceDiffPatch::BeginCrcCheck() {
  u32 code = 0;
  if (!LoadVersionLists()) {
    code = kDiffErrBadList;
  } else if (!m_crc.StartCheckThread(m_szInstallPath, &m_vecGroups, m_dwCheckTotal)) {
    code = kDiffErrNoCheck;
  }
  if (code == 0) return;
  m_table.Raise(this, kEventFail);
  Fail(code);
}

// Receives the messages of the check. The state test drops one that arrives after the check phase
// is over.
void CTaskStrategyForceDiffPatch::OnMessage(UINT message, WPARAM wParam, LPARAM) {
  if (IsFinalized() || m_bFailed || m_table.State() != kCrcCheck) return;
  VOREL_CALL_GUARD();
  if (message == CDiffPatchCrcCheck::kMsgCheckProgress) {
    LogInfo(L"OnMessage, CHECK_CRC_PROGRESS, Progress : %d", static_cast<i32>(wParam));
    stFreshUIData record = {};
    record.bShowUI = 1;
    record.CurrentStep = 8;
    record.dwTotalFileSize = m_dwCheckTotal;
    // wParam is in per mille: with a check total of 2000 and a value of 500, the record shows 1000
    // done and 50 percent.
    record.DownloadSize = static_cast<u32>(m_dwCheckTotal / 1000.0 * wParam);
    record.TotalProcess = static_cast<u32>(wParam / 10);
    SendRecord(&record);
    return;
  }
  if (message != CDiffPatchCrcCheck::kMsgCheckDone) return;
  // The thread was given m_vecGroups, so it is stopped before the states in there are read and
  // changed.
  m_crc.StopCheckThread();
  u32 normal = 0;
  bool deviation = false;
  for (DiffPatchGroup& group : m_vecGroups) {
    for (size_t i = 0; i < group.vecPackages.size(); ++i) {
      DiffPatchPackage& p = group.vecPackages[i];
      // Without a differential set only the full package can be fetched.
      if (p.dwCheckState == DiffPatchPackage::kCheckUnchanged && p.szDiffName[0] == L'\0')
        p.dwCheckState = DiffPatchPackage::kCheckChanged;
      // Adds up the expected case, in which package 0 comes in full and the others as
      // differentials. Suppose package 0 has 4096 KB in full, and package 1 has 1024 KB as a
      // differential and 8192 KB in full. Then normal is 5120. If both are marked changed,
      // m_dwTotalSize grows by 12288, and package 1 sets deviation, so the host is told both
      // figures.
      normal += (i == 0 ? p.dwFullSize : p.dwDiffSize) >> kKBShift;
      if (p.dwCheckState == DiffPatchPackage::kCheckChanged) {
        m_dwTotalSize += p.dwFullSize >> kKBShift;
        deviation = deviation || i != 0;
      } else {
        // Packages that are up to date land here as well. PackageSize returns the same figure when
        // they are later counted as done, so the progress sums add up.
        m_dwTotalSize += p.dwDiffSize >> kKBShift;
      }
    }
  }
  if (deviation) {
    Fire(&ITaskStrategyEvent::OnTaskSizeNotice, 0u, normal, m_dwTotalSize);
    if (IsFinalized() || m_bFailed) return;
  }
  m_nCurrentGroup = 0;
  m_table.Raise(this, kEventNext);
}

// Starts the current group. Packages 1 to n-1 are queued first and package 0 last, so three
// packages go in the order 1, 2, 0. An empty group still queues index 0, which
// CheckAndDownloadPackage refuses with kDiffErrBadIndex.
void CTaskStrategyForceDiffPatch::StartGroupDownloads() {
  // The reset detaches the sinks, so Init has to follow it, and the queues may be filled only
  // afterwards because the reset empties them.
  ResetPackageState();
  Init();
  if (m_nCurrentGroup >= m_vecGroups.size()) return;
  i32 n = static_cast<i32>(m_vecGroups[m_nCurrentGroup].vecPackages.size());
  for (i32 i = 1; i < n; ++i) AddToDownloadList(i, 1);
  AddToDownloadList(0, 1);
  DownloadNextPackage();
}

// The front of the queue is for a package that has to be fetched again; regular packages go to the
// back.
void CTaskStrategyForceDiffPatch::AddToDownloadList(i32 index, i32 atBack) {
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::AddToDownloadList]PackageIndex: %d", index);
  if (atBack)
    m_downloadQueue.push_back(index);
  else
    m_downloadQueue.push_front(index);
}

void CTaskStrategyForceDiffPatch::AddToInstallList(i32 index) {
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::AddToInstallList]PackageIndex: %d", index);
  m_installQueue.push_back(index);
}

// Moves the front of the queue into m_nDownloadIndex, which stays valid for the timer callback and
// the step events until the next package is taken.
i32 CTaskStrategyForceDiffPatch::GetNextDownloadFile() {
  if (m_downloadQueue.empty()) {
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::GetNextDownloadFile]No Next Package");
    return 0;
  }
  m_nDownloadIndex = m_downloadQueue.front();
  m_downloadQueue.pop_front();
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::GetNextDownloadFile]PackageIndex: %d", m_nDownloadIndex);
  return 1;
}

// Unlike the download side, a package can be refused here and stay in the queue.
// InstallNextPackage asks again after the next download or installation.
i32 CTaskStrategyForceDiffPatch::GetNextInstallFile() {
  if (m_installQueue.empty()) {
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::GetNextInstallFile]No Next Package");
    return 0;
  }
  i32 front = m_installQueue.front();
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::GetNextInstallFile]PackageIndex: %d", front);
  // Package 0 goes last: only once nothing is left to download.
  if (front == 0 && (!m_downloadQueue.empty() || m_bDownloading != 0)) return 0;
  m_nInstallIndex = front;
  m_installQueue.pop_front();
  return 1;
}

// Picks a package and marks the download as busy at once, although the step starts only in the
// timer callback. A second call in between therefore does nothing. The timer also lets the step
// event that led here return before the step is started again.
void CTaskStrategyForceDiffPatch::DownloadNextPackage() {
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::DownloadNextPackage]");
  if (m_bFailed || m_bDownloading != 0 || !GetNextDownloadFile()) return;
  m_bDownloading = 1;
  ArmTimer(kDownloadTimer, kTimerMs, &CTaskStrategyForceDiffPatch::OnProcessNextPackageTimeout);
}

// Works like DownloadNextPackage with its own flag and timer, so an installation can run while the
// next package downloads.
void CTaskStrategyForceDiffPatch::InstallNextPackage() {
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::InstallNextPackage]");
  if (m_bFailed || m_bInstalling != 0 || !GetNextInstallFile()) return;
  m_bInstalling = 1;
  ArmTimer(kInstallTimer, kTimerMs, &CTaskStrategyForceDiffPatch::OnProcessNextPackageTimeout);
}

// Guards access to the group and to the per-package vectors. It also rejects -1, the value both
// indexes have until a package is picked.
bool CTaskStrategyForceDiffPatch::ValidIndex(i32 index) const {
  return m_nCurrentGroup < m_vecGroups.size() && index >= 0 &&
         static_cast<size_t>(index) < m_vecGroups[m_nCurrentGroup].vecPackages.size();
}

const wchar_t* CTaskStrategyForceDiffPatch::TypeText(i32 index) const {
  if (!ValidIndex(index)) return L"";
  // A package without a type yet shows as N, like a full one.
  return m_vecDownloadType[index] == kTypeDiff ? L"D" : L"N";
}

// Planned size in KB, chosen by the check result and not by the type actually downloaded. A
// package that falls back from differential to full keeps its planned size, so what is added and
// subtracted for it always agrees.
u32 CTaskStrategyForceDiffPatch::PackageSize(i32 index) const {
  if (!ValidIndex(index)) return 0;
  const DiffPatchPackage& p = m_vecGroups[m_nCurrentGroup].vecPackages[index];
  return (p.dwCheckState == DiffPatchPackage::kCheckChanged ? p.dwFullSize : p.dwDiffSize) >> kKBShift;
}

// Both timers end up here and timerId tells them apart. The timer is disarmed first, so each
// arming starts one package.
void CTaskStrategyForceDiffPatch::OnProcessNextPackageTimeout(u32 timerId, u32) {
  if (IsFinalized() || m_bFailed) return;
  VOREL_CALL_GUARD();
  DisarmTimer(timerId);
  if (timerId == kDownloadTimer) {
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnProcessNextPackageTimeout]Download Next Package");
    // The recorded type tells how far the package has come. None means a first attempt, so the
    // check result decides. Differential means it was tried and did not fit, so the full package
    // follows. A package already fetched in full has nothing left to try, and the task fails.
    u32 type = ValidIndex(m_nDownloadIndex) ? m_vecDownloadType[m_nDownloadIndex] : kTypeNone;
    if (type == kTypeNone) {
      CheckAndDownloadPackage(m_nDownloadIndex);
    } else if (type == kTypeDiff) {
      DownloadPackage(m_nDownloadIndex, kTypeFull);
    } else {
      LogError(L"[Update][CTaskStrategyForceDiffPatch::OnProcessNextPackageTimeout]Invalid Download Type: %d%s",
               m_nDownloadIndex, TypeText(m_nDownloadIndex));
      m_bDownloading = 0;
      Fail(kDiffErrBadType);
    }
  } else if (timerId == kInstallTimer) {
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnProcessNextPackageTimeout]Install Next Package");
    InstallPackage(m_nInstallIndex);
  }
}

void CTaskStrategyForceDiffPatch::CheckAndDownloadPackage(i32 index) {
  if (!ValidIndex(index) || m_vecDownloaded[index] != 0) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::CheckAndDownloadPackage]Invalid Package Index: %d", index);
    m_bDownloading = 0;
    Fail(kDiffErrBadIndex);
    return;
  }
  u32 state = m_vecGroups[m_nCurrentGroup].vecPackages[index].dwCheckState;
  // Nothing to fetch: the package counts as downloaded and installed right away, and its size is
  // added so that the progress reaches the total.
  if (state == DiffPatchPackage::kCheckUpToDate) {
    m_vecDownloaded[index] = m_vecInstalled[index] = 1;
    m_dwDownloadedSize += PackageSize(index);
    SendPlain(1, m_dwDownloadedSize, 0);
    if (IsFinalized() || m_bFailed) return;
    m_bDownloading = 0;
    // The next download is picked before OnPackageInstalled runs. That sets m_bDownloading again
    // while packages are left. In the reverse order, OnPackageInstalled could find both flags at
    // 0, take the group for finished and fail it with kDiffErrNotAllInstalled.
    DownloadNextPackage();
    OnPackageInstalled(index);
    return;
  }
  if (state == DiffPatchPackage::kCheckUnchanged) {
    m_vecDownloadType[index] = kTypeDiff;
    DownloadPackage(index, kTypeDiff);
  } else {
    m_vecDownloadType[index] = kTypeFull;
    DownloadPackage(index, kTypeFull);
  }
}

// Hands the step a list with just this one package, built from either the differential or the full
// set of name, address, hash and size.
void CTaskStrategyForceDiffPatch::DownloadPackage(i32 index, u32 type) {
  if (!ValidIndex(index)) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::DownloadPackage]Invalid Package Index: %d", index);
    m_bDownloading = 0;
    Fail(kDiffErrBadIndex);
    return;
  }
  if (type != kTypeDiff && type != kTypeFull) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::DownloadPackage]Invalid Download Package Type: %d", type);
    m_bDownloading = 0;
    Fail(kDiffErrBadType);
    return;
  }
  const DiffPatchPackage& p = m_vecGroups[m_nCurrentGroup].vecPackages[index];
  bool diff = type == kTypeDiff;
  stPackageInfo package;
  package.strFileName = diff ? p.szDiffName : p.szFullName;
  package.strUrl = diff ? p.szDiffUrl : p.szFullUrl;
  package.strFileHash = diff ? p.szDiffHash : p.szFullHash;
  u32 bytes = diff ? p.dwDiffSize : p.dwFullSize;
  package.dwFileSize = bytes >> kKBShift;
  // InstallPackage uses this type to choose file and hash, and OnUpdateClientFail uses it to
  // decide whether the full package is still an option.
  m_vecDownloadType[index] = type;
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::DownloadPackage]Type: %d%s, File: %s, URL: %s, HASH: %s, Size: %d Bytes",
          index, TypeText(index), package.strFileName.c_str(), package.strUrl.c_str(), package.strFileHash.c_str(),
          static_cast<i32>(bytes));
  m_dwCurrentPart = 0;
  m_vecStepList.assign(1, package);
  (*m_pDownloadStep)->StartDownload(&m_vecStepList);
}

// Serves both download phases, told apart by the table state: in kVersionList it moves on to the
// next list or to the check, otherwise it passes the finished package to the installation.
void CTaskStrategyForceDiffPatch::OnDownloadAllSuccess() {
  if (IsFinalized() || m_bFailed) return;
  VOREL_CALL_GUARD();
  // Cleared first, since DownloadNextPackage does nothing while it is set.
  m_bDownloading = 0;
  if (m_table.State() == kVersionList && m_nCurrentTask < m_vecTaskPackages.size()) {
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnDownloadAllSuccess]%s",
            m_vecTaskPackages[m_nCurrentTask].strFileName.c_str());
    u32 done = 0;
    // Includes the list just finished: with sizes 3, 2 and 5 and m_nCurrentTask at 1, done is 5.
    for (size_t k = 0; k <= m_nCurrentTask; ++k) done += m_vecTaskPackages[k].dwFileSize;
    SendPlain(7, done, m_dwSpeed);
    if (IsFinalized() || m_bFailed) return;
    if (++m_nCurrentTask < m_vecTaskPackages.size()) {
      DownloadTaskPackage();
    } else {
      // All lists are there, so the table goes to kCrcCheck and runs BeginCrcCheck.
      m_table.Raise(this, kEventNext);
    }
    return;
  }
  if (!ValidIndex(m_nDownloadIndex)) return;
  i32 i = m_nDownloadIndex;
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnDownloadAllSuccess]%d%s", i, TypeText(i));
  m_dwDownloadedSize += PackageSize(i);
  // The package's whole size has just gone into m_dwDownloadedSize, so its partial amount must not
  // count again.
  m_dwCurrentPart = 0;
  SendPlain(1, m_dwDownloadedSize, m_dwSpeed);
  if (IsFinalized() || m_bFailed) return;
  // From here on OnDownloadFreshUI ignores further progress for this package, and InstallPackage
  // accepts it.
  m_vecDownloaded[i] = 1;
  AddToInstallList(i);
  InstallNextPackage();
  DownloadNextPackage();
}

// A failed download is not tried again here: it ends the task with the step's code and text.
void CTaskStrategyForceDiffPatch::OnDownloadFail(u32 code, const wchar_t* text) {
  if (IsFinalized() || m_bFailed) return;
  VOREL_CALL_GUARD();
  LogError(L"[Update][CTaskStrategyForceDiffPatch::OnDownloadFail]OnTaskFail, dwErrorCode = %d", static_cast<i32>(code));
  m_bDownloading = 0;
  LogError(L"[Update][CTaskStrategyForceDiffPatch::OnDownloadFail]OnTaskFail, dwErrorCode = %d, UIHandle = %u, "
           L"InstallProcessHandle = %u",
           static_cast<i32>(code), 0u, InstallProcess());
  m_table.Raise(this, kEventFail);
  Fail(code, text);
}

// Accepts only a package that is downloaded and not yet installed. Name and hash must come from
// the set that was downloaded, so the recorded type selects them and not the check result.
void CTaskStrategyForceDiffPatch::InstallPackage(i32 index) {
  if (!ValidIndex(index) || m_vecDownloaded[index] == 0 || m_vecInstalled[index] != 0) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::InstallPackage]Invalid PackageIndex: %d", index);
    m_bInstalling = 0;
    Fail(kDiffErrBadIndex);
    return;
  }
  u32 type = m_vecDownloadType[index];
  if (type != kTypeDiff && type != kTypeFull) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::InstallPackage]Invalid Package Type: %d", static_cast<i32>(type));
    m_bInstalling = 0;
    Fail(kDiffErrBadType);
    return;
  }
  const DiffPatchGroup& group = m_vecGroups[m_nCurrentGroup];
  const DiffPatchPackage& p = group.vecPackages[index];
  stPackageInfo package;
  package.strFileName = type == kTypeDiff ? p.szDiffName : p.szFullName;
  // The step proves the package's hash again before it installs it.
  package.strFileHash = type == kTypeDiff ? p.szDiffHash : p.szFullHash;
  std::wstring path = std::wstring(m_szPatchPath) + L"\\" + package.strFileName;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  // A file that cannot be opened does not end the task here. The step still gets the package, with
  // the substitute size, and reports the result.
  if (file == INVALID_HANDLE_VALUE) {
    LogError(L"[Update][CTaskStrategyForceDiffPatch::InstallPackage]CreateFile %s Failed, ErrorCode: %d", path.c_str(),
             static_cast<i32>(GetLastError()));
    package.dwFileSize = kUnknownInstallSizeKB;
  } else {
    // Zeroed, so a failed size query gives 0 KB.
    LARGE_INTEGER size = {};
    GetFileSizeEx(file, &size);
    package.dwFileSize = static_cast<u32>(size.QuadPart >> kKBShift);
    // The handle is closed before the step starts, so it does not stand in the way of the
    // installation.
    CloseHandle(file);
  }
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::InstallPackage]Type: %d%s, File: %s, Size: %d", index, TypeText(index),
          package.strFileName.c_str(), static_cast<i32>(package.dwFileSize));
  package.ullVersion = group.ullVersion;
  package.strDescription = group.strDescription;
  package.vecInstalledFiles = p.vecFiles;
  m_vecStepList.assign(1, package);
  (*m_pUpdateClientStep)->StartUpdateClient(&m_vecStepList);
}

void CTaskStrategyForceDiffPatch::OnUpdateClientAllSuccess() {
  if (IsFinalized() || m_bFailed) return;
  VOREL_CALL_GUARD();
  i32 i = m_nInstallIndex;
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnUpdateClientAllSuccess]%d%s", i, TypeText(i));
  m_bInstalling = 0;
  // Set before OnPackageInstalled, which looks through this vector to decide whether the group is
  // complete.
  if (ValidIndex(i)) m_vecInstalled[i] = 1;
  OnPackageInstalled(i);
}

// Called after an installation and for a package that was already up to date. It reports progress,
// starts the next installation and, once nothing is running, closes the group: on to the next one
// or to the end of the task.
void CTaskStrategyForceDiffPatch::OnPackageInstalled(i32 index) {
  if (m_dwTotalSize > 0 && ValidIndex(index)) {
    m_dwInstalledSize += PackageSize(index);
    stFreshUIData record = {};
    record.CurrentStep = 2;
    record.dwTotalFileSize = m_dwTotalSize;
    record.DownloadSize = m_dwDownloadedSize;
    record.TotalProcess = Percent(m_dwInstalledSize, m_dwTotalSize);
    record.DownloadSpeed = m_dwSpeed;
    SendRecord(&record);
    if (IsFinalized() || m_bFailed) return;
  }
  InstallNextPackage();
  // Both flags at 0 means that nothing more was picked, so each package should be installed by
  // now; the loop below makes sure of it.
  if (m_bDownloading != 0 || m_bInstalling != 0) return;
  for (u32 installed : m_vecInstalled) {
    if (installed == 0) {
      LogError(L"[Update][CTaskStrategyForceDiffPatch::OnUpdateClientAllSuccess]Not All Packages Install Success");
      Fail(kDiffErrNotAllInstalled);
      return;
    }
  }
  if (m_vecInstalled.empty()) {
    // A list that could not be opened gives a group without packages.
    LogError(L"[Update][CTaskStrategyForceDiffPatch::CheckAndDownloadPackage]Invalid Package Index: %d", 0);
    Fail(kDiffErrBadIndex);
    return;
  }
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnUpdateClientAllSuccess]All Packages Install Success");
  // The group index moves on before the event is raised, because StartGroupDownloads reads it.
  if (++m_nCurrentGroup < m_vecGroups.size()) {
    m_table.Raise(this, kEventAgain);
    return;
  }
  // The closing records put step 1 and then step 2 at 100 percent, so rounding in earlier records
  // does not leave the display short of the end.
  stFreshUIData record = {};
  record.CurrentStep = 1;
  record.dwTotalFileSize = m_dwTotalSize;
  record.DownloadSize = m_dwTotalSize;
  record.TotalProcess = 100;
  record.DownloadSpeed = m_dwSpeed;
  SendRecord(&record);
  if (IsFinalized() || m_bFailed) return;
  record.CurrentStep = 2;
  SendRecord(&record);
  if (IsFinalized() || m_bFailed) return;
  FireSuccess();
}

// Separates a differential package with a mismatch, which gets a second chance as a full package,
// from all other failures, which end the task. Since the retry is in full, a second mismatch
// fails.
void CTaskStrategyForceDiffPatch::OnUpdateClientFail(i32 code, const wchar_t* text) {
  if (IsFinalized() || m_bFailed) return;
  VOREL_CALL_GUARD();
  LogError(L"[Update][CTaskStrategyForceDiffPatch::OnUpdateClientFail]OnTaskFail, dwErrorCode = %d", code);
  m_bInstalling = 0;
  i32 i = m_nInstallIndex;
  if (code == kUpdateClientErrCrcMismatch && ValidIndex(i) && m_vecDownloadType[i] == kTypeDiff) {
    // The differential package did not fit what is installed: the full one next.
    m_vecDownloaded[i] = 0;
    // Takes back what the differential had added, stopping at 0 so the unsigned value cannot wrap:
    // 800 minus 500 leaves 300, while 300 minus 500 gives 0.
    m_dwDownloadedSize -= m_dwDownloadedSize >= PackageSize(i) ? PackageSize(i) : m_dwDownloadedSize;
    // Goes to the front, so it is the next package fetched. Its type remains kTypeDiff, which
    // makes the timer callback choose the full package. If another download is running, the retry
    // waits for it to end.
    AddToDownloadList(i, 0);
    DownloadNextPackage();
    InstallNextPackage();
    return;
  }
  LogError(L"[Update][CTaskStrategyForceDiffPatch::OnUpdateClientFail]OnTaskFail, dwErrorCode = %d, UIHandle = %u, "
           L"InstallProcessHandle = %u",
           code, 0u, InstallProcess());
  Fail(static_cast<u32>(code), text);
}

void CTaskStrategyForceDiffPatch::SendRecord(stFreshUIData* record) {
  Fire(&ITaskStrategyEvent::OnStrategyLiveUpdateInfo, record);
}

// The value in done has to be counted over the whole task, because its percentage is taken from
// m_dwTotalSize.
void CTaskStrategyForceDiffPatch::SendPlain(u32 step, u32 done, u32 speed, i32 showUI) {
  stFreshUIData record = {};
  record.bShowUI = showUI;
  record.CurrentStep = step;
  record.dwTotalFileSize = m_dwTotalSize;
  record.DownloadSize = done;
  record.TotalProcess = Percent(done, m_dwTotalSize);
  record.DownloadSpeed = speed;
  SendRecord(&record);
}

// Turns the step's progress on one file into progress on the whole task. Outside the list and
// package phases it only logs.
void CTaskStrategyForceDiffPatch::OnDownloadFreshUI(stFreshUIData* data) {
  if (IsFinalized() || m_bFailed || data == nullptr) return;
  VOREL_CALL_GUARD();
  u32 state = m_table.State();
  // A record without a speed keeps the last known one, so the display does not drop to 0 in
  // between.
  if (data->DownloadSpeed != 0) m_dwSpeed = data->DownloadSpeed;
  if (state == kVersionList && m_nCurrentTask < m_vecTaskPackages.size()) {
    stFreshUIData record = *data;
    u32 before = 0;
    for (size_t k = 0; k < m_nCurrentTask; ++k) before += m_vecTaskPackages[k].dwFileSize;
    const stPackageInfo& task = m_vecTaskPackages[m_nCurrentTask];
    record.CurrentStep = 7;
    record.dwTotalFileSize = m_dwTotalSize;
    // The sizes of the finished lists plus the share of the current one: 5 before, a list of size
    // 10 and 500 per mille give 10.
    record.DownloadSize = static_cast<u32>(before + task.dwFileSize * (data->TotalProcess / 1000.0));
    record.TotalProcess = Percent(record.DownloadSize, m_dwTotalSize);
    record.DownloadSpeed = m_dwSpeed;
    wcsncpy(record.CurrentFileName, task.strPackageName.c_str(), stFreshUIData::kNameChars - 1);
    // wcsncpy writes no terminator when the name fills the field, so the last character is set
    // here.
    record.CurrentFileName[stFreshUIData::kNameChars - 1] = L'\0';
    SendRecord(&record);
    return;
  }
  if (state == kPackages && m_dwTotalSize != 0 && ValidIndex(m_nDownloadIndex) && m_vecDownloaded[m_nDownloadIndex] == 0) {
    stFreshUIData record = *data;
    i32 i = m_nDownloadIndex;
    // Per mille of the planned size: 2000 KB at 250 gives 500. With 3000 KB already downloaded the
    // record shows 3500, and with a total of 7000 that is 50 percent.
    m_dwCurrentPart = static_cast<u32>(PackageSize(i) * (data->TotalProcess / 1000.0));
    record.CurrentStep = 1;
    record.dwTotalFileSize = m_dwTotalSize;
    record.DownloadSize = m_dwDownloadedSize + m_dwCurrentPart;
    record.TotalProcess = Percent(record.DownloadSize, m_dwTotalSize);
    record.DownloadSpeed = m_dwSpeed;
    // The step's own file name has priority; the package name only fills a gap.
    if (record.CurrentFileName[0] == L'\0') {
      const DiffPatchPackage& p = m_vecGroups[m_nCurrentGroup].vecPackages[i];
      wcscpy(record.CurrentFileName, m_vecDownloadType[i] == kTypeDiff ? p.szDiffName : p.szFullName);
    }
    SendRecord(&record);
    return;
  }
  LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnDownloadFreshUI]CurrentProcess = %d", static_cast<i32>(data->TotalProcess));
}

// Counterpart for the installation, where the step reports percent. With 600 KB installed, a
// package of 300 KB at 50 and a total of 1000, the record shows 75.
void CTaskStrategyForceDiffPatch::OnUpdateClientFreshUI(stFreshUIData* data) {
  if (IsFinalized() || m_bFailed || data == nullptr) return;
  VOREL_CALL_GUARD();
  if (m_table.State() != kPackages || !ValidIndex(m_nInstallIndex)) {
    LogInfo(L"[Update][CTaskStrategyForceDiffPatch::OnUpdateClientFreshUI]CurrentProcess = %d",
            static_cast<i32>(data->TotalProcess));
    return;
  }
  stFreshUIData record = *data;
  i32 i = m_nInstallIndex;
  record.CurrentStep = 2;
  record.dwTotalFileSize = m_dwTotalSize;
  // size(i) is in KB already: the install share counts as the step reports it.
  record.TotalProcess = Percent((data->TotalProcess / 100.0) * PackageSize(i) + m_dwInstalledSize, m_dwTotalSize);
  // Limits the result if the step reports more than 100.
  if (record.TotalProcess > 100) record.TotalProcess = 100;
  if (record.CurrentFileName[0] == L'\0') {
    const DiffPatchPackage& p = m_vecGroups[m_nCurrentGroup].vecPackages[i];
    wcscpy(record.CurrentFileName, m_vecDownloadType[i] == kTypeDiff ? p.szDiffName : p.szFullName);
  }
  SendRecord(&record);
}

void CTaskStrategyForceDiffPatch::OnDownloadFileName(const wchar_t* text) {
  if (IsFinalized() || m_bFailed) return;
  VOREL_CALL_GUARD();
  Fire(&ITaskStrategyEvent::OnTaskFileName, text);
}

i32 CTaskStrategyForceDiffPatch::IsZRDownload(i32* out) {
  return m_pDownloadStep ? (*m_pDownloadStep)->IsZRDownload(out) : 0;
}

i32 CTaskStrategyForceDiffPatch::GetCurrentFileName(wchar_t* buffer, i32 length) {
  return m_pDownloadStep ? (*m_pDownloadStep)->GetCurrentFileName(buffer, length) : 0;
}

void CTaskStrategyForceDiffPatch::BuildPackageUrl(PackageCheckReport* report) {
  if (m_pDownloadStep) (*m_pDownloadStep)->BuildPackageUrl(report);
}

// Timers go first, so no callback can start a package during the shutdown. The sinks are removed
// before Uninit and the release, so the steps cannot report into this object any more. With the
// pointers empty, the forwarding methods above answer 0 or do nothing.
void CTaskStrategyForceDiffPatch::ComponentFinalize() {
  DisarmTimer(kDownloadTimer);
  DisarmTimer(kInstallTimer);
  if (m_crc.Window() == nullptr) LogError(L"窗口句柄没有了，可能会造成内存泄漏!");
  m_crc.DestroyCheckCrcWindow();
  if (m_pDownloadStep) {
    (*m_pDownloadStep)->RemoveEventSink(DownloadSink());
    (*m_pDownloadStep)->Uninit();
  }
  if (m_pUpdateClientStep) (*m_pUpdateClientStep)->RemoveEventSink(ClientSink());
  m_pDownloadStep.reset();
  m_pUpdateClientStep.reset();
}

VOREL_REGISTER_COMPONENT(CTaskStrategyForceDiffPatch);

}  // namespace Vorel
