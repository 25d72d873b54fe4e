/*
 * Declares the controller of a live update and the events it raises. Initialize receives the
 * branches and StartUpdateWork a set of package tasks, while progress, questions and the outcome
 * reach the user interface through the event sink. Several queries fill a caller's buffer or
 * record instead of returning the data.
 */
#pragma once
#include "vorel/ClientUpdateRecords.h"
#include "vorel/IComponent.h"
#include "vorel/IEvent.h"
#include "vorel/ITasksManager.h"
#include "vorel/SocketTypes.h"

namespace Vorel {

// The interface below takes its DefaultComponentID from this constant, so the two cannot drift
// apart.
enum : u32 { kLiveUpdateId = 1002 };

struct ILiveUpdateEvent : IEvent {
  virtual void OnLiveUpdateSuccess() = 0;                                  // 1
  virtual void OnLiveUpdateFail(u32 code, const wchar_t* text) = 0;        // 2
  virtual void OnLiveUpdateInfo(stFreshUIData* data) = 0;                  // 3
  virtual void OnLiveUpdateFileName(const wchar_t* text) = 0;              // 4
  virtual void OnLiveUpdateDownloadFinished() = 0;                         // 5
  virtual void OnLiveUpdateStarted() = 0;                                  // 6
  // The method returns nothing, so the sink's answer has to be written through choice before it
  // returns.
  virtual void OnLiveUpdateAskUser(u32 appId, i32* choice) = 0;            // 7
  virtual void OnLiveUpdateSizeNotice(u32 first, u32 second, u32 third) = 0;  // 8
};

// Runs the branches of an install set one after another and decides what a task failure means
// for the whole update (component 1002).
struct ILiveUpdate : IComponent, IEventProducer {
  enum : u32 { DefaultComponentID = kLiveUpdateId };
  virtual i32 Initialize(const stBranchesTasksInfo* branches) = 0;        // 8
  virtual i32 Run() = 0;                                                   // 9
  virtual i32 StartUpdateWork(const VECTASKSPACKAGESINFO* tasks) = 0;      // 10
  virtual void Finalize() = 0;                                             // 11
  virtual u32 QueryFlag() = 0;                                             // 12
  // The three u64 arguments are interchangeable to the compiler, and lowest stands apart after the
  // text, so check their order at each call.
  virtual void RollBack(u64 current, u64 target, const wchar_t* text, u64 lowest) = 0;  // 13
  virtual void SetProxy(const ProxyInfo* proxy) = 0;                       // 14
  virtual i32 StartUpdateClient() = 0;                                     // 15
  // This size is named in bytes, whereas GetCurrentFileName takes a length: a buffer of 64 wide
  // characters is 128 bytes.
  virtual void GetPackageVersions(wchar_t* buffer, i32 bytes) = 0;         // 16
  virtual i32 FinishLiveUpdate() = 0;                                      // 17
  virtual i32 IsZRDownload(i32* out) = 0;                                  // 18
  virtual i32 GetCurrentFileName(wchar_t* buffer, i32 length) = 0;         // 19
  virtual void BuildPackageUrl(PackageCheckReport* report) = 0;            // 20
  // The untyped pointer leaves the caller to know the real type; a wrong cast compiles silently.
  virtual void* GetStrategyData() = 0;                                     // 21
};

}  // namespace Vorel
