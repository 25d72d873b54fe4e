#pragma once
#include <windows.h>

#include <string>
#include <vector>

#include "vorel/ClientUpdateRecords.h"

namespace Vorel {

// The packages of one differential patch group, read from one version list.
struct DiffPatchGroup {
  u64 ullVersion = 0;
  std::wstring strDescription;
  std::vector<DiffPatchPackage> vecPackages;
};

// Receives the check's messages on the thread that created the window.
struct ICrcCheckOwner {
  virtual void OnMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~ICrcCheckOwner() = default;
};

// Compares the installed files of every patch group with the CRCs of the version lists on a
// worker thread and sets each package's check state. The worker reports only by posting to the
// hidden window "CRCWindow": progress (per mille) and done. While the worker runs, its owner
// leaves the groups and the data block alone.
class CDiffPatchCrcCheck {
 public:
  enum : UINT { kMsgCheckDone = 0x62B, kMsgCheckProgress = 0x62C };
  enum : u32 { kDataBytes = 256, kDataChars = kDataBytes / sizeof(wchar_t), kProgressGapMs = 50 };

  explicit CDiffPatchCrcCheck(ICrcCheckOwner* owner);
  ~CDiffPatchCrcCheck();
  CDiffPatchCrcCheck(const CDiffPatchCrcCheck&) = delete;
  CDiffPatchCrcCheck& operator=(const CDiffPatchCrcCheck&) = delete;

  i32 CreateCheckCrcWindow();
  HWND Window() const { return m_hWindow; }
  // Stops the worker, drops what it queued for the window and destroys it.
  void DestroyCheckCrcWindow();

  // groups must stay put until the done message or StopCheckThread. 0 when the thread could not
  // be created.
  i32 StartCheckThread(const wchar_t* installPath, std::vector<DiffPatchGroup>* groups, u32 totalKB);
  void StopCheckThread();

  // wchar_t[128]: the names of the files that failed against their check CRC, each with ";".
  void* GetStrategyData() { return m_abData; }

  // A file name of a list that stays inside the install folder: relative, no drive, no "..".
  static bool IsInsideName(const wchar_t* name);

 private:
  static LRESULT CALLBACK CheckCrcWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static unsigned __stdcall CheckCRCThreadProc(void* argument);
  void CheckAll();
  void AppendFailedName(const wchar_t* path);

  ICrcCheckOwner* m_pOwner;
  HWND m_hWindow = nullptr;
  HANDLE m_hThread = nullptr;
  volatile u8 m_bCancel = 0;
  std::wstring m_strInstallPath;
  std::vector<DiffPatchGroup>* m_pGroups = nullptr;
  u32 m_dwTotalKB = 0;
  u8 m_abData[kDataBytes] = {};
};

}  // namespace Vorel
