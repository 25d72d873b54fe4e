/*
 * Declares a patch strategy driven by a table of states and events: raising an event looks up the
 * pair, moves to the next state and runs that entry's action on the strategy. The same class
 * receives the events of a download step, a client update step and a CRC checker, as well as timer
 * ticks. Downloading and installing each have their own queue, current index, running flag and
 * timer id, so the two can be tracked side by side. Error codes, package types and state numbers
 * are plain u32 enums.
 */
#pragma once
#include <windows.h>

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/LogClient.h"
#include "framework/Timerable.h"
#include "newupdatecenter/DiffPatchCrcCheck.h"
#include "vorel/IDownloadStep.h"
#include "vorel/ITaskStrategy.h"
#include "vorel/IUpdateClientStep.h"

namespace Vorel {

enum : u32 { kTaskStrategyForceDiffPatchId = 0x2000003 };

// Codes of the forced differential patch strategy.
enum : u32 {
  kDiffErrNotVersionList = 0x2C0001E0,  // the first task package is no version list
  kDiffErrBadList = 0x2C0001E1,         // a version list cannot be read, or names what it may not
  kDiffErrNotAllInstalled = 0x2C0001E3,
  kDiffErrBadType = 0x2C0001E4,
  kDiffErrBadIndex = 0x2C0001E5,
  kDiffErrNoCheck = 0x2C0001F4,  // the CRC worker or its window could not be had
  // A limit, not an error code, although it shares the enum with them.
  kDiffMaxGroupPackages = 1024,
};

// (state, event) -> (entry action, next state); a pair not in the table changes nothing.
template <class CXxx>
class StrategyStateTable {
 public:
  typedef void (CXxx::*Action)();
  // A second Add for the same pair replaces the first. A null action is allowed and makes a
  // transition that changes the state alone.
  void Add(u32 from, u32 event, Action action, u32 to) { table_[Key(from, event)] = Entry{action, to}; }
  // Sets the first state without running an action; until this call Raise ignores every event.
  void Start(u32 state) {
    state_ = state;
    started_ = true;
  }
  u32 State() const { return state_; }
  // Returns 1 when a transition was taken, and 0 when the table is not started or has no entry for
  // the pair. The owner must not be null if the entry has an action.
  i32 Raise(CXxx* owner, u32 event) {
    if (!started_) return 0;
    auto it = table_.find(Key(state_, event));
    if (it == table_.end()) return 0;
    // The new state is stored before the action runs, so an action may call Raise itself and is
    // then judged from the state just entered. Nothing in the table is read after the action
    // returns.
    state_ = it->second.to;
    if (it->second.action != nullptr) (owner->*it->second.action)();
    return 1;
  }

 private:
  struct Entry {
    Action action;
    u32 to;
  };
  // State in the high 32 bits, event in the low: kCrcCheck (3) with kEventNext (1) gives
  // 0x300000001. The cast must come before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  static u64 Key(u32 state, u32 event) { return static_cast<u64>(state) << 32 | event; }
  std::map<u64, Entry> table_;
  u32 state_ = 0;
  // Kept apart from state_, because 0 could itself be a state number.
  bool started_ = false;
};

// Declared ahead because the base typedef takes the class as a template argument before its
// definition.
class CTaskStrategyForceDiffPatch;
typedef IEventProducerImpl<ITaskStrategyEvent,
                           TComponentImpl<ITaskStrategy, CTaskStrategyForceDiffPatch, kTaskStrategyForceDiffPatchId, 1, 0>>
    TaskStrategyForceDiffPatchBase;

// Mandatory differential patching: the version lists first, then a CRC check of the installed
// files, then per patch group every package as differential, full or not at all, each installed
// as soon as it is there, package 0 of a group last.
class CTaskStrategyForceDiffPatch : public TaskStrategyForceDiffPatchBase,
                                    public IEventImpl<IDownloadStepEvent, 1>,
                                    public IEventImpl<IUpdateClientStepEvent, 1>,
                                    public TTimerable<CTaskStrategyForceDiffPatch, 0>,
                                    public ICrcCheckOwner,
                                    public TLogHelp<CTaskStrategyForceDiffPatch, kTaskStrategyForceDiffPatchId> {
 public:
  enum : u32 { kStart = 1, kVersionList = 2, kCrcCheck = 3, kPackages = 4, kDone = 5, kFailed = 6 };
  enum : u32 { kEventFail = 0, kEventNext = 1, kEventAgain = 2 };
  enum : u32 { kTypeNone = 0, kTypeDiff = 1, kTypeFull = 2 };
  enum : u32 { kDownloadTimer = 2, kInstallTimer = 3, kTimerMs = 500 };

  CTaskStrategyForceDiffPatch();
  ~CTaskStrategyForceDiffPatch() override;

  i32 StartTaskStrategy(const VECPACKAGESINFO* packages) override;
  // Reports 0 and starts nothing: packages are installed from the strategy's own queue, not on
  // this call.
  i32 StartUpdateClient() override { return 0; }
  i32 IsZRDownload(i32* out) override;
  i32 GetCurrentFileName(wchar_t* buffer, i32 length) override;
  void BuildPackageUrl(PackageCheckReport* report) override;
  void* GetStrategyData() override { return m_crc.GetStrategyData(); }
  void ComponentFinalize() override;

  void OnDownloadAllSuccess() override;
  void OnDownloadFail(u32 code, const wchar_t* text) override;
  void OnDownloadFreshUI(stFreshUIData* data) override;
  void OnDownloadFileName(const wchar_t* text) override;
  void OnUpdateClientAllSuccess() override;
  void OnUpdateClientFail(i32 code, const wchar_t* text) override;
  void OnUpdateClientFreshUI(stFreshUIData* data) override;
  void OnUpdateClientFileName(const wchar_t*) override {}

  void OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void OnProcessNextPackageTimeout(u32 timerId, u32 time);

  virtual void Init();
  virtual void DownloadPackage(i32 index, u32 type);
  virtual void CheckAndDownloadPackage(i32 index);
  virtual void DownloadNextPackage();
  virtual void InstallPackage(i32 index);
  virtual void InstallNextPackage();
  virtual void AddToDownloadList(i32 index, i32 atBack);
  virtual void AddToInstallList(i32 index);
  virtual i32 GetNextDownloadFile();
  virtual i32 GetNextInstallFile();

 private:
  void CreateDFA();
  void StartVersionListDownload();
  void BeginCrcCheck();
  void StartGroupDownloads();
  void FireSuccess();
  void ResetPackageState();
  void DownloadTaskPackage();
  i32 LoadVersionLists();
  void CleanPatchFolder();
  void OnPackageInstalled(i32 index);
  void Fail(u32 code, const wchar_t* text = L"");
  void SendRecord(stFreshUIData* record);
  void SendPlain(u32 step, u32 done, u32 speed, i32 showUI = 1);
  u32 PackageSize(i32 index) const;  // KB
  bool ValidIndex(i32 index) const;
  const wchar_t* TypeText(i32 index) const;
  u32 InstallProcess();
  // Both event bases convert to IEvent, so the cast names the one meant; the download step needs
  // this sink and the client step the other.
  IEvent* DownloadSink() { return static_cast<IEventImpl<IDownloadStepEvent, 1>*>(this); }
  IEvent* ClientSink() { return static_cast<IEventImpl<IUpdateClientStepEvent, 1>*>(this); }

  std::unique_ptr<TVorelPtr<IDownloadStep, 1>> m_pDownloadStep;
  std::unique_ptr<TVorelPtr<IUpdateClientStep, 1>> m_pUpdateClientStep;
  StrategyStateTable<CTaskStrategyForceDiffPatch> m_table;
  VECPACKAGESINFO m_vecTaskPackages;
  size_t m_nCurrentTask = 0;
  std::vector<DiffPatchGroup> m_vecGroups;
  size_t m_nCurrentGroup = 0;
  std::vector<u32> m_vecDownloaded, m_vecInstalled, m_vecDownloadType;
  std::deque<i32> m_downloadQueue, m_installQueue;
  // -1 stands for no package, as 0 is a real index: package 0 of a group, the one installed last.
  i32 m_nDownloadIndex = -1, m_nInstallIndex = -1;
  u32 m_bDownloading = 0, m_bInstalling = 0;
  u32 m_dwTotalSize = 0, m_dwDownloadedSize = 0, m_dwCurrentPart = 0, m_dwInstalledSize = 0, m_dwSpeed = 0;
  u32 m_dwCheckTotal = 0;
  bool m_bFailed = false;  // one final event per task
  VECPACKAGESINFO m_vecStepList;  // the one package handed to a step
  wchar_t m_szInstallPath[MAX_PATH] = {};
  wchar_t m_szPatchPath[2 * MAX_PATH] = {};
  // Declared last and so destroyed first, while the members above still exist.
  CDiffPatchCrcCheck m_crc;
};

}  // namespace Vorel
