#pragma once
#include "vorel/VersionServerRecords.h"

namespace Vorel {

struct IVersionServer;

// Events of the outside version server, made on a thread of the library's choice (later, on the
// thread that called Update, as hosts rely on); the updater handles them there, without a lock.
struct IVersionServerEvent {
  virtual void OnConneted(IVersionServer* server) = 0;                                       // 0
  virtual void OnGetPreDlPackage(IVersionServer* server, const wchar_t* text) = 0;           // 1
  virtual void OnUpdateRequest(IVersionServer* server) = 0;                                  // 2
  virtual void OnRollBack(IVersionServer* server, u32 low, u32 high, const wchar_t* version, u32 a,
                          u32 b) = 0;                                                        // 3
  virtual void OnNoChange(IVersionServer* server) = 0;                                       // 4
  virtual void OnError(IVersionServer* server, u32 code, const wchar_t* text) = 0;           // 5
};

// The object the library's "Invoke" export hands out (asked for with kInvokeId).
struct IVersionServer {
  enum : u32 { kInvokeId = 1014 };
  virtual i32 Update(u32 uin, u32 worldId, u32 appIdMin, u32 appIdMax, VERSIONSERVERERRORINFO* error) = 0;  // 0
  virtual i32 SetClientInfo(ProxyInfo* proxy) = 0;                                                           // 1
  virtual i32 SetConfig(const wchar_t* path) = 0;                                                            // 2
  virtual i32 Subscribe(IVersionServerEvent* sink) = 0;                                                      // 3
  // Two calls per branch: with null packages and take 0 the branch and its package count; with an
  // array of that many and take 1 the packages, and the walk moves on. 0 on success.
  virtual i32 GetFirstBranchInfo(stBaseInfo* base, VERSIONSERVERPACKAGE* packages, i32* count, i32 take) = 0;  // 4
  // Non-zero when no branch is left.
  virtual i32 GetNextBranchInfo(stBaseInfo* base, VERSIONSERVERPACKAGE* packages, i32* count, i32 take) = 0;   // 5
  virtual void Release() = 0;                                                                                // 6
  virtual i32 GetServerText(wchar_t* out, i32 length) = 0;                                                   // 7
  virtual i32 GetServerValue(u32* out) = 0;                                                                  // 8
  virtual i32 ServerCall1(u32 a, u32 b) = 0;                                                                 // 9
  virtual i32 ServerCall2(u32 a) = 0;                                                                        // 10
  virtual i32 ServerCall3() = 0;                                                                             // 11
  virtual i32 ServerCall4(u32 a) = 0;                                                                        // 12
};

// Exports of "ver_23.dll".
typedef i32(*PFN_VersionServerInvoke)(u32 id, IVersionServer** out);
typedef i32(*PFN_VersionInt2String)(u32 low, u32 high, wchar_t* out, i32 outLen);
typedef i32(*PFN_GetVersionByVersionString)(u32 reserved, const wchar_t* text, u64* out);

}  // namespace Vorel
