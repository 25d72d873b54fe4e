// The download step's progress: per mille of the current package and of the task, from the
// engine's byte counts. Products are 64-bit (a package above 4 MB would wrap downloaded x 1000
// in 32 bits) and the elapsed time comes from a monotonic tick.
#include <stdlib.h>
#include <time.h>

#include "framework/StringManipulate.h"
#include "install/DownloadStep.h"

namespace Vorel {

namespace {
enum : u32 { kSpeedGuessBase = 100, kSpeedGuessSpread = 130, kBytesPerKB = 1024, kMsPerSecond = 1000 };
}  // namespace

void CDownloadStep::OnProgressChanged(i32 taskId, u32 total, u32 done, u32, u32) {
  HandleProgress(L"OnProgressChanged", ENM_LIVEUPDATESTEP_DOWNLOAD, true, taskId, total, done);
}
void CDownloadStep::OnProgressVerify(i32 taskId, u32 total, u32 done, u32, u32) {
  HandleProgress(L"OnProgressVerify", ENM_LIVEUPDATESTEP_VERIFY, false, taskId, total, done);
}
void CDownloadStep::OnProgressFixing(i32 taskId, u32 total, u32 done, u32, u32) {
  HandleProgress(L"OnProgressFixing", ENM_LIVEUPDATESTEP_FIXING, false, taskId, total, done);
}
void CDownloadStep::OnProgressUpdating(i32 taskId, u32 total, u32 done, u32, u32) {
  HandleProgress(L"OnProgressUpdating", ENM_LIVEUPDATESTEP_UPDATING, false, taskId, total, done);
}

// Shared body of the four engine callbacks. The caller's step goes out to the sinks as
// CurrentStep, and keepHighest is true just for the download phase.
void CDownloadStep::HandleProgress(const wchar_t* name, u32 step, bool keepHighest, i32 taskId, u32 fileSize,
                                   u32 downloaded) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CDownloadStep::%s]TaskID=%d, FileSize=%d, DownloadedSize=%d", name, taskId, fileSize, downloaded);
  // Whole seconds since startTick_; the value is 0 during the first second, so the division below
  // is guarded.
  u64 elapsed = (GetTickCount64() - startTick_) / kMsPerSecond;
  bool current = HasCurrentPackage();
  // A package of unknown size takes it from the engine, in KB, and the task total is summed again.
  // 5000000 bytes become 4882; a file below 1024 bytes still gives 0, so the next report tries
  // again.
  if (current && m_itPackagesInfo->dwFileSize == 0 && fileSize != 0) {
    m_itPackagesInfo->dwFileSize = fileSize / kBytesPerKB;
    u64 sum = 0;
    for (const stPackageInfo& p : m_vecPackagesInfo) sum += p.dwFileSize;
    m_dwTotalSize = static_cast<u32>(sum);
  }
  u64 before = 0, all = 0;
  u32 index = 0;
  for (auto it = m_vecPackagesInfo.begin(); it != m_vecPackagesInfo.end(); ++it) {
    all += it->dwFileSize;
    if (current && it < m_itPackagesInfo) {
      before += it->dwFileSize;
      ++index;
    }
  }
  if (!current) index = static_cast<u32>(m_vecPackagesInfo.size());
  u64 doneKB = before + downloaded / kBytesPerKB;
  u32 count = static_cast<u32>(m_vecPackagesInfo.size());

  // Too little data for an average yet: the speed shown is a random number from 100 to 229. The
  // seed is the time in seconds, so reports within one second show the same number. Later it is
  // the average in bytes per second.
  if (downloaded / kBytesPerKB < kSpeedGuessBelowKB) {
    srand(static_cast<unsigned>(time(nullptr)));
    progress_.DownloadSpeed = kSpeedGuessBase + static_cast<u32>(rand()) % kSpeedGuessSpread;
  } else if (elapsed != 0) {
    progress_.DownloadSpeed = static_cast<u32>(downloaded / elapsed);
  }
  progress_.CurrentFileSize = fileSize;
  u64 single = fileSize != 0 ? static_cast<u64>(downloaded) * kPerMille / fileSize : 0;
  u64 total = 0;
  // With known sizes the share is taken from KB. Otherwise each package weighs the same: index 1
  // of 4 with single at 500 gives 250 + 125 = 375.
  if (doneKB != 0 && m_dwTotalSize != 0) {
    total = doneKB * kPerMille / m_dwTotalSize;
  } else if (count != 0) {
    total = static_cast<u64>(static_cast<double>(index) * kPerMille / count + static_cast<double>(single) / count);
  }
  // While downloading, a lower value leaves the bars where they are. The other phases overwrite
  // both values, so their bars may fall back. Both ways cap at kPerMille.
  if (keepHighest) {
    if (single > highestSingle_) highestSingle_ = static_cast<u32>(single > kPerMille ? kPerMille : single);
    if (total > highestTotal_) highestTotal_ = static_cast<u32>(total > kPerMille ? kPerMille : total);
  } else {
    highestSingle_ = static_cast<u32>(single > kPerMille ? kPerMille : single);
    highestTotal_ = static_cast<u32>(total > kPerMille ? kPerMille : total);
  }
  progress_.SingleProcess = highestSingle_;
  progress_.TotalProcess = highestTotal_;
  progress_.dwTotalFileSize = static_cast<u32>(all);
  progress_.DownloadSize = static_cast<u32>(doneKB);
  // Without a current package the last file name stays in place.
  if (current) {
    StringOps::SafeStrNCopy(progress_.CurrentFileName, stFreshUIData::kNameChars, m_itPackagesInfo->strFileName.c_str(),
                            stFreshUIData::kNameChars - 1);
  }
  progress_.CurrentStep = step;
  LogInfo(L"[Update][CDownloadStep::%s]SingleProcess=%d", name, progress_.SingleProcess);
  LogInfo(L"[Update][CDownloadStep::%s]TotalProcess=%d", name, progress_.TotalProcess);
  LogInfo(L"[Update][CDownloadStep::%s]DownloadSize=%d", name, progress_.DownloadSize);
  LogInfo(L"[Update][CDownloadStep::%s]TotalFileSize=%d", name, progress_.dwTotalFileSize);
  FireFreshUI();
}

// The sinks get a pointer to progress_ itself, so every field must be filled before this call.
void CDownloadStep::FireFreshUI() { Fire(&IDownloadStepEvent::OnDownloadFreshUI, &progress_); }

}  // namespace Vorel
