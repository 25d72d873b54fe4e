/*
 * Installs downloaded packages one after another and reports progress and outcome to event sinks.
 * StartUpdateClient copies the list, and InstallPackages proves the package at m_nCurrent and
 * starts the install type chosen by its extension. Its success event starts a worker that checks
 * the installed files and posts the result to the step's window. OnCheckResult then takes the next
 * package, stops for a self update, or arms the timers that wait for the installer and delete the
 * packages. A sink may finalize the step during an event, so IsFinalized is asked again before
 * work continues.
 */
#include "install/UpdateClientStep.h"

#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

#include <new>
#include <string>
#include <vector>

#include "framework/Md5Hash.h"
#include "framework/StringManipulate.h"
#include "install/CRCOperator.h"
#include "install/InstallType.h"
#include "install/VersionServerLibrary.h"

namespace Vorel {

namespace {

const wchar_t kWindowName[] = L"UpdateClientWindow";
const wchar_t kVersionFile[] = L"version.ini";
const wchar_t kDefaultBackup[] = L"ClientBack";
const i32 kPath = MAX_PATH;
const i32 kCrcChars = 64;
const i32 kCrcLineChars = 1040;
const UINT kBackupDeleteFlags = 0x254;  // silent, no confirmation, no confirmation for folders, allow undo

// Milliseconds a worker sleeps before it posts its result; 0 posts at once.
u32 g_crcResultDelayMs = 0;

typedef TLogHelp<CUpdateClientStep, kUpdateClientStepId> Log;

// Folds only A to Z. Other letters keep their case, so two paths that differ in the case of such a
// letter compare as different.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
  }
  return text;
}

// The full, normalised, lower-case form of a configured path (relative to the host folder).
std::wstring NormalFullPath(const wchar_t* configured) {
  wchar_t full[2 * kPath];
  if (!GetFullPath(configured, full, 2 * kPath)) return std::wstring();
  CLiveUpdateConfig::NormalizePath(full, 2 * kPath);
  std::wstring path(full);
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  return Lower(path);
}

// The folder is or holds the other path.
bool Holds(const std::wstring& folder, const std::wstring& path) {
  if (folder.empty() || path.size() < folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
  // The character after the prefix must be a separator: "c:\game" holds "c:\game\bin" but not
  // "c:\gamedata".
  return path.size() == folder.size() || path[folder.size()] == L'\\';
}

// "c:", "c:\", "\", "\\server\share" and anything without a folder of its own.
bool IsRoot(const std::wstring& folder) {
  if (folder.size() <= 3) return true;
  // Looks for a separator after the share name: "\\srv\share" has none and is a root,
  // "\\srv\share\x" has one and is not.
  if (folder.compare(0, 2, L"\\\\") == 0) return folder.find(L'\\', folder.find(L'\\', 2) + 1) == std::wstring::npos;
  return folder.find(L'\\') == std::wstring::npos;
}

bool HexDigestEquals(const u8* digest, const std::wstring& text) {
  // The length is checked first, so an empty or cut hash from the package record cannot match.
  if (text.size() != 32) return false;
  wchar_t hex[33];
  // Each call writes two digits and a terminator, which the next pair overwrites.
  for (i32 i = 0; i < 16; ++i) _snwprintf(hex + 2 * i, 3, L"%02x", digest[i]);
  hex[32] = L'\0';
  return _wcsicmp(hex, text.c_str()) == 0;
}

}  // namespace

void SetCrcResultDelayForTest(u32 ms) { g_crcResultDelayMs = ms; }

// What the CRC worker reads, copied for it: a check still running when the step is restarted or
// released goes on with its own copy, and its result carries the serial of its run.
struct CrcCheckJob {
  // Identifies the run. It travels back in the message's lParam, and OnCheckResult compares it
  // with the current job.
  u32 serial = 0;
  HWND window = nullptr;
  std::wstring installPath;
  std::vector<DiffPatchFile> files;
  // Set by StopCrcWorker while the worker runs. The loop reads it between files, and GetFileCRC
  // receives its address.
  u8 cancel = 0;
  // Written by the worker before it posts and read by the step once the message arrives. It stays
  // empty when no single file was at fault.
  wchar_t failedFile[kPath] = {};

  // Checks the files in order and stops at the first failure. The result is posted in every case,
  // also after a cancel; StopCrcWorker has let go of the job by then, so OnCheckResult drops it.
  void Run() {
    CRCOperator crc;
    // Without a read buffer the result is 0 from the start: the loop ends at once and the check
    // fails.
    i32 result = crc.AllocReadBuffer();
    // An empty list leaves the result as it is, so a package that names no installed files passes.
    for (const DiffPatchFile& file : files) {
      if (!result || cancel != 0) break;
      wchar_t path[kPath], computed[kCrcChars] = L"";
      // A name that leaves the install folder fails the check: skipping it would pass it unchecked.
      bool inside = JoinInsideFolder(installPath.c_str(), file.szName, path, kPath) != 0;
      // The joined path is not used for a refused name; the name as given goes into the log and
      // the failure report.
      if (!inside) StringOps::SafeStrCopy(path, kPath, file.szName);
      if (inside && crc.GetFileCRC(path, &cancel, computed, kCrcChars, nullptr, nullptr) &&
          CRCOperator::IsSameCRC(computed, file.szNewCrc)) {
        continue;
      }
      result = 0;
      wchar_t line[kCrcLineChars];
      _snwprintf(line, kCrcLineChars - 1, L"[Update][CUpdateClientStep::CheckFileCRC]Failed, File: %s Check CRC: %s Real CRC: %s",
                 path, file.szNewCrc, computed);
      // _snwprintf writes no terminator when the text fills the count, so the last character is
      // set here.
      line[kCrcLineChars - 1] = L'\0';
      OutputDebugStringW(line);
      StringOps::SafeStrCopy(failedFile, kPath, path);
      break;
    }
    crc.FreeReadBuffer();
    OutputDebugStringW(result ? L"Check Installed File Success" : L"Check Installed File Fail");
    if (g_crcResultDelayMs != 0) Sleep(g_crcResultDelayMs);
    // Posting does not wait for the receiver. A sent message would block the worker while the
    // step's thread sits in StopCrcWorker, and both would wait until the timeout.
    if (IsWindow(window)) PostMessageW(window, kCheckResultMessage, static_cast<WPARAM>(result), serial);
  }
};

namespace {

// The argument is a shared pointer on the heap that belongs to this thread. It keeps the job alive
// during Run even when the step has dropped its own reference, and is deleted here.
DWORD WINAPI CrcWorkerEntry(void* argument) {
  std::shared_ptr<CrcCheckJob>* held = static_cast<std::shared_ptr<CrcCheckJob>*>(argument);
  (*held)->Run();
  delete held;
  return 0;
}

}  // namespace

// Creates the window that brings worker results back to the thread that made the step; that thread
// must pump messages to receive them. When creation fails m_hWindow stays null, and a worker then
// has nowhere to post its result.
CUpdateClientStep::CUpdateClientStep() {
  CLiveUpdateConfig::GetInstallPath(m_szInstallPath, 2 * kPath);
  // Style 0 leaves out WS_VISIBLE, so the window is not shown.
  m_hWindow = CreateWindowExW(0, L"static", kWindowName, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                              nullptr, nullptr, LibraryModule(), nullptr);
  if (m_hWindow == nullptr) {
    LogError(L"[Update][CUpdateClientStep::CUpdateClientStep]CreateWindow fail, SysErrorCode=%d",
             static_cast<i32>(GetLastError()));
    return;
  }
  // SetWindowLongPtrW does not clear the last error on success, so it is zeroed beforehand.
  SetLastError(0);
  m_pfnPreviousProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(m_hWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CUpdateClientStep::WindowProc)));
  // Set after the procedure is replaced. A message in between finds a null pointer, which
  // WindowProc accepts.
  SetWindowLongPtrW(m_hWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // A null previous procedure is taken as failure. The window is destroyed, since it would not
  // handle the result message.
  if (m_pfnPreviousProc == nullptr) {
    LogError(L"[Update][CUpdateClientStep::CUpdateClientStep]SetWindowLong fail, SysErrorCode=%d",
             static_cast<i32>(GetLastError()));
    DestroyWindow(m_hWindow);
    m_hWindow = nullptr;
  }
}

// Window, worker, timers and package handle are let go in ComponentFinalize, not here.
CUpdateClientStep::~CUpdateClientStep() = default;

// Every message, the result message included, ends in DefWindowProcW; the replaced procedure is
// not called.
LRESULT CALLBACK CUpdateClientStep::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kCheckResultMessage) {
    CUpdateClientStep* self = reinterpret_cast<CUpdateClientStep*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The pointer is null before the constructor sets it and after ComponentFinalize clears it, so
    // a late message does not reach the step.
    if (self != nullptr && !self->IsFinalized()) {
      _CallStackCounter guard(self);
      self->OnCheckResult(wParam, lParam);
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void CUpdateClientStep::FireFail(i32 code, const wchar_t* text) {
  // Released before the sinks hear of the failure, because the held handle would keep them from
  // deleting or replacing the package.
  ReleasePackage();
  Fire(&IUpdateClientStepEvent::OnUpdateClientFail, code, text);
}

// Resets what an earlier run left, then starts the first package. Returns 0 when the client runs
// or a sink finalized the step, and 1 for an empty list, which counts as success. Otherwise the
// result is that of InstallPackages, and the outcome of the run comes later through events.
i32 CUpdateClientStep::StartUpdateClient(const VECPACKAGESINFO* packages) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CUpdateClientStep::UpdatClientStep]");
  // Comes first so that an install type of the previous run can no longer send events into the
  // state being reset.
  ReleaseInstallType();
  memset(&m_stFreshUIData, 0, sizeof m_stFreshUIData);
  m_dwTotalSize = 0;
  m_nStillRunning = 0;
  m_dwTotalProgress = 0;
  m_dwPackageProgress = 0;
  m_bInstallResult = 1;
  m_bInstallerRan = false;
  // May block for up to kCrcWorkerStopWaitMs when a check of the previous run is still going.
  StopCrcWorker();
  ReleasePackage();
  // Timers of an earlier run would act on this one's packages.
  DisarmTimer(INSTALL_DEL_INSTALLEDFILE_ID);
  DisarmTimer(INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID);
  DisarmTimer(INSTALL_START_SELFUPDATE_ID);
  m_vecPackagesInfo.clear();
  m_nCurrent = 0;
  // "commonconfig.cfg" stays open for the process once opened: not for a step that never runs.
  if (!m_pCommonConfig) m_pCommonConfig.reset(new (std::nothrow) CCommonConfig());
  // Asked before the list is looked at, so a running client is reported even when there is nothing
  // to install.
  if (ClientIsRunning()) {
    LogError(L"[Update][CUpdateClientStep::StartUpdateClient]error game client is running");
    FireFail(kUpdateClientErrClientRunning, L"");
    return 0;
  }
  if (packages == nullptr || packages->empty()) {
    LogInfo(L"[Update][CUpdateClientStep::UpdatClientStep]vecPackagesInfo.empty() = TRUE, OnUpdateClientAllSuccess");
    Fire(&IUpdateClientStepEvent::OnUpdateClientAllSuccess);
    return 1;
  }
  stFreshUIData initial = {};
  initial.CurrentStep = ENM_LIVEUPDATESTEP_INSTALL;
  Fire(&IUpdateClientStepEvent::OnUpdateClientFreshUI, &initial);
  // A sink may have finalized the step while it handled the first UI event.
  if (IsFinalized()) return 0;
  m_vecPackagesInfo = *packages;
  m_nCurrent = 0;
  // Sizes are in KB; the sum is the divisor in TotalProgress.
  for (const stPackageInfo& package : m_vecPackagesInfo) m_dwTotalSize += package.dwFileSize;
  LogInfo(L"[Update][CUpdateClientStep::UpdatClientStep]m_dwTotalSize = %d", m_dwTotalSize);
  m_bInstallResult = InstallPackages();
  return m_bInstallResult;
}

HANDLE CUpdateClientStep::GetInstallProcessHandle() {
  VOREL_CALL_GUARD();
  return m_pInstallType != nullptr ? m_pInstallType->GetInstallProcessHandle() : nullptr;
}

bool CUpdateClientStep::ClientIsRunning() {
  wchar_t name[kPath] = L"";
  CCommonConfig::GetConfigInfo(L"client", L"name", name, kPath, L"");
  // No configured client name means there is nothing to look for, so the update may go on.
  if (IsBlankString(name)) return false;
  std::wstring path = NormalFullPath(name);
  if (path.empty()) return false;
  // Two different lookups are made, and a hit in either one is enough to refuse the update.
  return CheckProcessIsRuningByName_AddShell(path.c_str()) || CheckProcessIsRuningByName(path.c_str());
}

// False when the name does not stay in the patch folder; callers must not use the path then.
bool CUpdateClientStep::PackagePath(const stPackageInfo& package, wchar_t* out) {
  wchar_t folder[kPath] = L"";
  CLiveUpdateConfig::GetPatchSavePath(folder, kPath);
  // The file name is the server's: it must name a file in the patch save folder.
  bool ok = JoinInsideFolder(folder, package.strFileName.c_str(), out, kPath) != 0;
  LogInfo(L"[Update][CUpdateClientStep::GetInstallPackageFullName]PackageName = %s, PackageFullName = %s",
          package.strFileName.c_str(), ok ? out : L"");
  return ok;
}

// The package waited since its download and an installer runs it: its hash is proven again on a
// handle that keeps it from being changed or deleted until the install ends.
bool CUpdateClientStep::HoldPackage(const stPackageInfo& package, const wchar_t* path) {
  ReleasePackage();
  // Opened before hashing, so the file cannot change between the proof and the install. Sharing
  // reads lets HashFileMd5 and an installer open it too, while opens for writing or deleting fail
  // as long as the handle is held.
  m_hPackageGuard = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (m_hPackageGuard == INVALID_HANDLE_VALUE) {
    LogError(L"[Update][CUpdateClientStep::InstallPackages]cannot hold %s, SysErrorCode=%d", path,
             static_cast<i32>(GetLastError()));
    return false;
  }
  u8 digest[16];
  if (HashFileMd5(path, digest, nullptr) != 0 || !HexDigestEquals(digest, package.strFileHash)) {
    LogError(L"[Update][CUpdateClientStep::InstallPackages]%s no longer has the hash %s", path,
             package.strFileHash.c_str());
    ReleasePackage();
    return false;
  }
  return true;
}

// INVALID_HANDLE_VALUE, which CreateFileW returns on failure, marks "nothing held". Repeated calls
// therefore do nothing.
void CUpdateClientStep::ReleasePackage() {
  if (m_hPackageGuard != INVALID_HANDLE_VALUE) CloseHandle(m_hPackageGuard);
  m_hPackageGuard = INVALID_HANDLE_VALUE;
}

// Starts the package at m_nCurrent, which must be a valid index. The failures found here return 1,
// as they have already been told through FireFail; otherwise the result is that of StartIntall.
i32 CUpdateClientStep::InstallPackages() {
  LogInfo(L"[Update][CUpdateClientStep::InstallPackages]");
  const stPackageInfo& package = m_vecPackagesInfo[m_nCurrent];
  const std::wstring& name = package.strFileName;
  size_t dot = name.rfind(L'.');
  // The text after the last dot chooses the installer: "a.b.msi" gives "msi". A name without a dot
  // is its own type.
  std::wstring type = dot == std::wstring::npos ? name : name.substr(dot + 1);
  // An extension of three or more characters ending in "pg" uses the "vfs" entry: "xpg" becomes
  // "vfs", while "pg" alone stays. The comparison is case-sensitive.
  if (type.size() > 2 && type.compare(type.size() - 2, 2, L"pg") == 0) type = L"vfs";
  LogInfo(L"[Update][CUpdateClientStep::GetInstallPackageType]lpcszInstallPackageName = %s, lpszInstallPackageType = %s",
          name.c_str(), type.c_str());
  // Starts at 0, which stands for "no installer configured" and leads to the failure below.
  i32 id = 0;
  CLiveUpdateConfig::GetTaskInfo(L"InstallTypeComponentID", type.c_str(), &id);
  LogInfo(L"[Update][CUpdateClientStep::GetInstallTypeComponentID]PackageName = %s, PackageType = %s, ComponentID = %d",
          name.c_str(), type.c_str(), id);
  LogInfo(L"[Update][CUpdateClientStep::InstallPackages]GetInstallTypeComponentID = %d", id);
  // The type of the previous package goes first, since the pointer is about to be replaced and the
  // old one would stay unreleased.
  ReleaseInstallType();
  if (id != 0) {
    TVorelPtr<IInstallPackageType, 1> made(nullptr, static_cast<u32>(id));
    // Detach passes the reference to the raw pointer; ReleaseInstallType gives it back.
    m_pInstallType = made.Detach();
  }
  wchar_t path[kPath] = L"";
  bool named = PackagePath(package, path);
  if (m_pInstallType == nullptr) {
    LogError(L"[Update][CUpdateClientStep::InstallPackages]Create Component Failed");
    wchar_t text[kPath];
    StringOps::SafeFormat(text, kPath, 1, L"%sID:%d", name.c_str(), id);
    FireFail(kUpdateClientErrNoInstallType, text);
    return 1;
  }
  if (!named || !HoldPackage(package, path)) {
    // The full path is reported when there is one, and the bare name when it was refused.
    FireFail(kUpdateClientErrPackageHash, named ? path : name.c_str());
    return 1;
  }
  // Attached before the start, so events fired from within StartIntall also reach the step.
  m_pInstallType->AddEventSink(static_cast<IInstallPackageTypeEvent*>(this), 0);
  wchar_t version[stFreshUIData::kVersionChars] = L"";
  VersionServerLibrary::VersionInt2String(static_cast<u32>(package.ullVersion), static_cast<u32>(package.ullVersion >> 32),
                                          version, stFreshUIData::kVersionChars);
  StringOps::SafeStrCopy(m_stFreshUIData.szVersion, stFreshUIData::kVersionChars, version);
  wcsncpy(m_stFreshUIData.szDescription, package.strDescription.c_str(), stFreshUIData::kVersionChars - 1);
  m_stFreshUIData.szDescription[stFreshUIData::kVersionChars - 1] = L'\0';
  IInstallPackageType* installing = m_pInstallType;
  return installing->StartIntall(path);
}

// The member is cleared before the calls out, so a nested call finds null and the type is not
// released twice. The sink is removed first, as the type may live on through other references.
void CUpdateClientStep::ReleaseInstallType() {
  if (m_pInstallType == nullptr) return;
  IInstallPackageType* type = m_pInstallType;
  m_pInstallType = nullptr;
  type->RemoveEventSink(static_cast<IInstallPackageTypeEvent*>(this));
  type->Release(0);
}

// The installer's success does not finish the package: the installed files are checked on a
// worker, and OnCheckResult carries on from there.
void CUpdateClientStep::OnInstallSuccess() {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  ReleasePackage();
  if (!StartCrcWorker()) {
    LogError(L"Create CRC Thread fail!GetLastError= %d", static_cast<i32>(GetLastError()));
    FireFail(kUpdateClientErrCrcThread, L"");
  }
}

void CUpdateClientStep::OnInstallVFS() {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  CLiveUpdateConfig::GetLiveUpdateInfo(L"VFSTips", L"msg", m_stFreshUIData.CurrentFileName, stFreshUIData::kNameChars);
  m_stFreshUIData.SingleProcess = 100;
  // The total stays where the last progress event left it; only the single bar is shown full.
  m_stFreshUIData.TotalProcess = m_dwTotalProgress;
  m_stFreshUIData.CurrentStep = ENM_LIVEUPDATESTEP_INSTALL;
  FireFreshUI();
}

// Passes the failure on after the installer process has been ended. The UI event comes first so
// that it can still show the product name.
void CUpdateClientStep::OnInstallFail(i32 code, const wchar_t* text) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogError(L"[Update][CUpdateClientStep::OnInstallFail]ErrorId = %d", code);
  // The text may live in the install type, which a sink can release: keep a copy.
  std::wstring kept = text != nullptr ? text : L"";
  if (m_pInstallType != nullptr) {
    m_hInstallProcess = m_pInstallType->GetInstallProcessHandle();
    const wchar_t* product = m_pInstallType->GetProductName();
    StringOps::SafeStrCopy(m_stFreshUIData.szExtraText, stFreshUIData::kNameChars, product != nullptr ? product : L"");
  }
  FireFreshUI();
  if (IsFinalized()) return;
  // The installer type leaves the handle it gave to the step.
  HANDLE installer = m_hInstallProcess;
  m_hInstallProcess = nullptr;
  CheckInstallProcessAndKill(installer, true);
  m_nStillRunning = 0;
  // A null text is passed on as null, not as an empty string.
  FireFail(code, text != nullptr ? kept.c_str() : nullptr);
}

// With 300 of 400 KB done, a current package of 100 KB at 50 percent gives (30000 + 5000) / 400 =
// 87. The count is used for the first package too, as nothing is done yet: the first of 4 at 50
// percent gives 12.
u32 CUpdateClientStep::TotalProgress(u32 doneKB, u32 currentKB, u32 totalKB, u32 before, u32 count, u32 percent) {
  // Sizes of 0 KB (small packages, or none given) would divide by nothing: count packages then.
  if (doneKB > 0 && totalKB > 0) return (doneKB * 100 + currentKB * percent) / totalKB;
  if (count == 0) return 0;
  float k = static_cast<float>(before + 1);
  float n = static_cast<float>(count);
  return static_cast<u32>((k - 1) * 100 / n + static_cast<float>(percent) / n);
}

void CUpdateClientStep::OnInstallProgress(i32 percent) {
  // After the last package m_nCurrent equals the list's size, so a late event would index past the
  // end.
  if (IsFinalized() || m_nCurrent >= m_vecPackagesInfo.size()) return;
  VOREL_CALL_GUARD();
  // A negative percent would become a huge unsigned number, so it is taken as 0.
  u32 p = percent > 0 ? static_cast<u32>(percent) : 0;
  u32 done = 0;
  for (size_t i = 0; i < m_nCurrent; ++i) done += m_vecPackagesInfo[i].dwFileSize;
  const stPackageInfo& current = m_vecPackagesInfo[m_nCurrent];
  u32 total = TotalProgress(done, current.dwFileSize, m_dwTotalSize, static_cast<u32>(m_nCurrent),
                            static_cast<u32>(m_vecPackagesInfo.size()), p);
  // The total must not run backwards when TotalProgress changes from counting to sizes. With 100
  // KB and 900 KB packages the first ends at 50, and the second would begin at 10; the bar stays
  // at 50 until the second reaches 45 percent.
  if (total >= m_dwTotalProgress) m_dwTotalProgress = total;
  if (p >= m_dwPackageProgress) m_dwPackageProgress = p;
  if (m_dwTotalProgress > 100) m_dwTotalProgress = 100;
  if (m_dwPackageProgress > 100) m_dwPackageProgress = 100;
  wcsncpy(m_stFreshUIData.CurrentFileName, current.strFileName.c_str(), stFreshUIData::kNameChars - 1);
  m_stFreshUIData.CurrentFileName[stFreshUIData::kNameChars - 1] = L'\0';
  // The record holds KB, the UI field bytes.
  m_stFreshUIData.CurrentFileSize = current.dwFileSize * 1024;
  m_stFreshUIData.SingleProcess = m_dwPackageProgress;
  m_stFreshUIData.TotalProcess = m_dwTotalProgress;
  m_stFreshUIData.CurrentStep = ENM_LIVEUPDATESTEP_INSTALL;
  LogInfo(L"[Update][CUpdateClientStep::OnInstallProgress]OnUpdateClientFreshUI");
  FireFreshUI();
}

void CUpdateClientStep::OnInstallFileName(const wchar_t* name) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CUpdateClientStep::OnInstallFileName: %s]", name != nullptr ? name : L"");
  Fire(&IUpdateClientStepEvent::OnUpdateClientFileName, name);
}

bool CUpdateClientStep::StartCrcWorker() {
  StopCrcWorker();
  std::shared_ptr<CrcCheckJob> job = std::make_shared<CrcCheckJob>();
  // A new number for each check makes results of earlier ones recognisable.
  job->serial = ++m_nCrcSerial;
  job->window = m_hWindow;
  job->installPath = m_szInstallPath;
  if (m_nCurrent < m_vecPackagesInfo.size()) job->files = m_vecPackagesInfo[m_nCurrent].vecInstalledFiles;
  // The thread gets a reference of its own, independent of m_crcJob.
  std::shared_ptr<CrcCheckJob>* held = new std::shared_ptr<CrcCheckJob>(job);
  m_hCrcWorker = CreateThread(nullptr, 0, &CrcWorkerEntry, held, 0, nullptr);
  if (m_hCrcWorker == nullptr) {
    // No thread was started to delete it, so it is freed here.
    delete held;
    return false;
  }
  m_crcJob = job;
  LogInfo(L"[Update][CUpdateClientStep::OnInstallSuccess]CheckFileCRC started, check %u", job->serial);
  return true;
}

// A check that does not end within the wait is left to end by itself: ended by force it could
// hold the heap's lock. Its result is then dropped by its serial.
void CUpdateClientStep::StopCrcWorker() {
  // No handle means no check is under way. This makes the call harmless at the start of a run and
  // in ComponentFinalize.
  if (m_hCrcWorker == nullptr) return;
  if (m_crcJob) m_crcJob->cancel = 1;
  if (WaitForSingleObject(m_hCrcWorker, kCrcWorkerStopWaitMs) == WAIT_TIMEOUT) {
    LogError(L"[Update][CUpdateClientStep::StopCrcWorker]check %u still runs; its result will be ignored",
             m_crcJob ? m_crcJob->serial : 0);
  }
  // Closing the handle does not end the thread. Dropping m_crcJob does not free the job either
  // while the worker holds its reference.
  CloseHandle(m_hCrcWorker);
  m_hCrcWorker = nullptr;
  m_crcJob.reset();
}

// Continues the run once the installed files of a package are checked. It fails the update, starts
// the next package, stops for a self update, or begins the closing waits.
void CUpdateClientStep::OnCheckResult(WPARAM passed, LPARAM serial) {
  // Without a job the check was stopped; with another serial a newer one has replaced it. Acting
  // on such a result would advance m_nCurrent for the wrong package.
  if (!m_crcJob || static_cast<u32>(serial) != m_crcJob->serial) {
    LogError(L"[Update][CUpdateClientStep::OnCheckResult]result of check %u ignored: not this run's",
             static_cast<u32>(serial));
    return;
  }
  // Copied before the job is dropped below, since the failure event still needs the name.
  StringOps::SafeStrCopy(m_szFailedFile, kPath, m_crcJob->failedFile);
  if (m_hCrcWorker != nullptr) {
    // Posting is the worker's last real step, so it normally ends at once and the wait is short.
    WaitForSingleObject(m_hCrcWorker, kCrcWorkerStopWaitMs);
    CloseHandle(m_hCrcWorker);
    m_hCrcWorker = nullptr;
  }
  m_crcJob.reset();
  if (!passed) {
    // Passes false because the handle still belongs to the install type.
    CheckInstallProcessAndKill(m_pInstallType != nullptr ? m_pInstallType->GetInstallProcessHandle() : nullptr, false);
    FireFail(kUpdateClientErrCrcMismatch, m_szFailedFile);
    return;
  }
  // OnInstallProgress only lets this value grow, so without the reset the next package would start
  // at the old percentage.
  m_dwPackageProgress = 0;
  m_stFreshUIData.SingleProcess = 100;
  m_nStillRunning = 0;
  // Once set it holds for the rest of the run, even if later packages have no process.
  // StartUpdateClient clears it.
  if (m_pInstallType != nullptr && m_pInstallType->GetInstallProcessHandle() != nullptr) m_bInstallerRan = true;
  // Advanced before the self update test, because DelInstalledPackages removes the packages below
  // this index and the one just checked belongs to them.
  ++m_nCurrent;
  if (m_bInstallResult) {
    FireFreshUI();
    if (IsFinalized()) return;
    // Asked after each package, not only at the end: when an update of the host is waiting, the
    // remaining packages are not installed in this run.
    if (NeedSelfUpdate()) {
      LogInfo(L"[Update][CUpdateClientStep::OnInstallSuccess]Need Self Update");
      m_dwTotalProgress = 100;
      m_stFreshUIData.TotalProcess = 100;
      FireFreshUI();
      if (IsFinalized()) return;
      ArmTimer(INSTALL_START_SELFUPDATE_ID, kSelfUpdatePeriodMs, &CUpdateClientStep::OnInstallTimeout);
      return;
    }
  }
  // The list still has packages. The new result replaces the old one and decides whether the next
  // check looks for a self update.
  if (m_nCurrent < m_vecPackagesInfo.size()) {
    m_bInstallResult = InstallPackages();
    return;
  }
  LogInfo(L"[Update][CUpdateClientStep::OnInstallSuccess]m_itPackagesInfo == m_vecPackagesInfo.end, "
          L"OnUpdateClientAllSuccess");
  m_dwTotalProgress = 100;
  m_stFreshUIData.TotalProcess = 100;
  FireFreshUI();
  if (IsFinalized()) return;
  // The waits give an installer time to exit and let go of its package; without one they only
  // held the client update back by 1.2 s.
  ArmTimer(INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID, EndPeriod(kWaitInstallerPeriodMs), &CUpdateClientStep::OnInstallTimeout);
}

// Not a mere query. It returns true when the backup folder holds a higher version than the host
// folder; otherwise it tries to delete the backup folder and returns false.
bool CUpdateClientStep::NeedSelfUpdate() {
  wchar_t configured[kPath];
  StringOps::SafeStrCopy(configured, kPath, kDefaultBackup);  // kept when the configuration is not open
  CCommonConfig::GetConfigInfo(L"client", L"backuppath", configured, kPath, kDefaultBackup);
  if (IsBlankString(configured)) StringOps::SafeStrCopy(configured, kPath, kDefaultBackup);
  std::wstring backup = NormalFullPath(configured);
  // Without a backup folder there is nothing to update from and nothing to delete.
  if (backup.empty() || GetFileAttributesW(backup.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  std::wstring host = NormalFullPath(GetHostExeDirectory());
  std::wstring local = host + L"\\" + kVersionFile, update = backup + L"\\" + kVersionFile;
  i32 localVersion = static_cast<i32>(GetPrivateProfileIntW(L"qelt", L"version", 0, local.c_str()));
  i32 updateVersion = static_cast<i32>(GetPrivateProfileIntW(L"qelt", L"version", 0, update.c_str()));
  LogInfo(L"[Update][CUpdateClientStep::NeedSelfUpdate]LocalVersion:%d, UpdateVersion:%d", localVersion, updateVersion);
  // A missing file or key reads as 0. Versions 5 and 7 ask for a self update; 7 and 7, or 0 and 0,
  // go on to the deletion.
  if (localVersion < updateVersion) return true;
  // The folder goes to the recycle bin with all it holds: never the client's own folders.
  std::wstring install = NormalFullPath(m_szInstallPath);
  // Refuses roots and any folder that is or contains the host or install folder. The paths were
  // all normalised and lower-cased the same way, which the plain text comparison in Holds relies
  // on.
  auto refused = [&](const std::wstring& folder) {
    return IsRoot(folder) || Holds(folder, host) || Holds(folder, install);
  };
  if (refused(backup)) {
    LogError(L"[Update][CUpdateClientStep::NeedSelfUpdate]Backup folder %s is a root or holds the client; kept",
             backup.c_str());
    return false;
  }
  std::wstring from = backup + L'\0';  // the shell's list ends with two NULs
  SHFILEOPSTRUCTW operation = {};
  operation.wFunc = FO_DELETE;
  operation.pFrom = from.c_str();
  operation.fFlags = static_cast<FILEOP_FLAGS>(kBackupDeleteFlags);
  i32 error = SHFileOperationW(&operation);
  // SHFileOperationW can return 0 although part of the operation was aborted, so both are tested.
  if (error == 0 && !operation.fAnyOperationsAborted) {
    LogInfo(L"[Update][CUpdateClientStep::NeedSelfUpdate]Delete backup file %s Success!", backup.c_str());
    std::wstring parent = backup.substr(0, backup.rfind(L'\\'));
    // The parent passes the same test again, because going up one level can reach a root or a
    // client folder.
    if (!refused(parent)) RemoveDirectoryW(parent.c_str());  // only when empty
  } else {
    LogError(L"[Update][CUpdateClientStep::NeedSelfUpdate]Delete backup file %s Fail, SysErrorCode=%d", backup.c_str(),
             error);
  }
  return false;
}

// Called once per timer tick. It counts the ticks on which the installer is alive and ends the
// process at the limit. That tick still returns true, so the caller goes on only after a later
// tick finds the process gone.
bool CUpdateClientStep::InstallerStillRunning() {
  HANDLE process = m_pInstallType != nullptr ? m_pInstallType->GetInstallProcessHandle() : nullptr;
  if (process == nullptr || !IsProcessStillActive(process)) return false;
  LogInfo(L"[Update][CUpdateClientStep::OnInstallTimeout]Still Running %d", m_nStillRunning);
  if (++m_nStillRunning >= static_cast<i32>(kInstallerStillRunningTicks)) {
    TerminateProcess(process, 0);
    // TerminateProcess only starts the end; the wait of up to 2 seconds gives the process time to
    // let go of its files.
    WaitForSingleObject(process, 2000);
  }
  return true;
}

// Handles the timers that close a run. The normal end waits for the installer, then deletes the
// packages and reports success; the self update path does the waiting and deleting under one timer
// and reports through the failure event.
void CUpdateClientStep::OnInstallTimeout(u32 timerId, u32 /*time*/) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CUpdateClientStep::OnInstallTimeout]");
  if (timerId == INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID) {
    LogInfo(L"[Update][CUpdateClientStep::OnInstallTimeout]INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID");
    // The timer stays armed, so the question is asked again on the next tick.
    if (InstallerStillRunning()) return;
    DisarmTimer(INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID);
    ArmTimer(INSTALL_DEL_INSTALLEDFILE_ID, EndPeriod(kDelInstalledFilePeriodMs), &CUpdateClientStep::OnInstallTimeout);
    return;
  }
  if (timerId == INSTALL_DEL_INSTALLEDFILE_ID) {
    LogInfo(L"[Update][CUpdateClientStep::OnInstallTimeout]INSTALL_DEL_INSTALLEDFILE_ID");
    // A package that cannot be deleted is only logged; the update itself has succeeded.
    if (DelInstalledPackages()) {
      LogInfo(L"[Update][CUpdateClientStep::OnInstallTimeout]INSTALL_DEL_INSTALLEDFILE_ID, DelInstalledPackages is TRUE");
    } else {
      LogError(L"[Update][CUpdateClientStep::OnInstallTimeout]INSTALL_DEL_INSTALLEDFILE_ID, DelInstalledPackages is FLASE");
    }
    m_dwTotalProgress = 100;
    // Disarmed before the event, so that the timer does not fire again and report success twice.
    DisarmTimer(INSTALL_DEL_INSTALLEDFILE_ID);
    LogInfo(L"[Update][liveupdate:CUpdateClientStep::OnInstallTimeout]INSTALL_DEL_INSTALLEDFILE_ID, "
            L"OnUpdateClientAllSuccess");
    Fire(&IUpdateClientStepEvent::OnUpdateClientAllSuccess);
    // A sink may have released the step, which released the install type with it.
    if (!IsFinalized() && m_pInstallType != nullptr) {
      m_pInstallType->RemoveEventSink(static_cast<IInstallPackageTypeEvent*>(this));
    }
    return;
  }
  if (timerId == INSTALL_START_SELFUPDATE_ID) {
    if (InstallerStillRunning()) return;
    DisarmTimer(INSTALL_START_SELFUPDATE_ID);
    if (DelInstalledPackages()) {
      LogInfo(L"[Update][CUpdateClientStep::OnInstallTimeout]INSTALL_START_SELFUPDATE_ID, DelInstalledPackages is TRUE");
    } else {
      LogError(L"[Update][CUpdateClientStep::OnInstallTimeout]INSTALL_START_SELFUPDATE_ID, DelInstalledPackages is FLASE");
    }
    // Sinks learn of the self update by this failure code; the packages installed so far stay
    // installed.
    FireFail(kUpdateClientErrSelfUpdate, L"");
  }
}

bool CUpdateClientStep::DelInstalledPackages() {
  LogInfo(L"[Update][CUpdateClientStep::DelInstalledPackages]delete all installed packages");
  // Deletion is the default; only a configured 0 keeps the packages, and that counts as success.
  i32 deletePatch = 1;
  CLiveUpdateConfig::GetTaskInfo(L"LiveUpdatePath", L"deletepatch", &deletePatch);
  if (deletePatch == 0) return true;
  // An open guard handle does not share deletion, so DeleteFileW would fail on the held package.
  ReleasePackage();
  bool all = true;
  // Covers only packages whose check has passed. Those after m_nCurrent stay in the patch folder.
  for (size_t i = 0; i < m_nCurrent && i < m_vecPackagesInfo.size(); ++i) {
    wchar_t path[kPath];
    // A name refused by PackagePath is skipped without changing the result.
    if (!PackagePath(m_vecPackagesInfo[i], path)) continue;
    if (DeleteFileW(path)) {
      LogInfo(L"[Update][CUpdateClientStep::DelInstalledPackage]success delete %s", path);
    } else {
      LogError(L"[Update][CUpdateClientStep::DelInstalledPackage]failed delete %s, errorcode = %d", path,
               static_cast<i32>(GetLastError()));
      // One failure does not stop the loop; the remaining packages are still tried.
      all = false;
    }
  }
  return all;
}

// closeWhenEnded says that the caller owns the handle. It is closed only after the process was
// found running and then ended within 2 seconds.
void CUpdateClientStep::CheckInstallProcessAndKill(HANDLE process, bool closeWhenEnded) {
  LogInfo(L"[Update][CUpdateClientStep::CheckInstallProcessAndKill]CurrentInstallProcess=%u",
          static_cast<u32>(reinterpret_cast<UINT_PTR>(process)));
  if (process == nullptr || !ProcessRuns(process)) return;
  LogInfo(L"[Update][CUpdateClientStep::TerminateInstallProcess]CurrentInstallProcess=%u",
          static_cast<u32>(reinterpret_cast<UINT_PTR>(process)));
  TerminateProcess(process, 0);
  if (WaitForSingleObject(process, 2000) == WAIT_OBJECT_0 && closeWhenEnded) CloseHandle(process);
}

void CUpdateClientStep::ComponentFinalize() {
  LogInfo(L"[Update][CUpdateClientStep::ComponentFinalize]");
  // Comes before the window is destroyed, because the worker posts to it. A worker that outlasts
  // the wait tests IsWindow before it posts.
  StopCrcWorker();
  if (m_hWindow != nullptr) {
    MSG message;
    // Takes queued messages out without dispatching them, so a result already posted is not
    // handled during the shutdown.
    while (PeekMessageW(&message, m_hWindow, 0, 0, PM_REMOVE)) {
    }
    // Destroying the window sends it further messages; with the pointer cleared, WindowProc no
    // longer reaches the step.
    SetWindowLongPtrW(m_hWindow, GWLP_USERDATA, 0);
    DestroyWindow(m_hWindow);
    m_hWindow = nullptr;
  } else {
    LogError(L"窗口句柄没有了，可能会造成内存泄漏!");
  }
  // Removes the step from the install type's sinks, so no event arrives after this point.
  ReleaseInstallType();
  ReleasePackage();
  DisarmTimer(INSTALL_DEL_INSTALLEDFILE_ID);
  DisarmTimer(INSTALL_WAITFOR_INSTALLPROCESS_EXIT_ID);
  DisarmTimer(INSTALL_START_SELFUPDATE_ID);
}

VOREL_REGISTER_COMPONENT(CUpdateClientStep);

}  // namespace Vorel
