// Stand-in of the outside security verifier 1185: an event producer that keeps its sinks and a
// call log (creation, every sink added or removed, release). It verifies nothing by itself; the
// test control SecurityVerifierFire delivers a verdict to every sink of every live verifier on
// the calling thread, and SecurityVerifierFireInfo an OnUpdateVerifyInfo code.
#include <windows.h>

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vorel/ISecurityVerifier.h"

using namespace Vorel;

namespace {

std::mutex g_lock;
std::wstring g_log;
std::set<class CSecurityVerifier*> g_live;

void Log(const std::wstring& line) {
  std::lock_guard<std::mutex> lock(g_lock);
  g_log += line + L"\n";
}

class CSecurityVerifier final : public ISecurityVerifier {
 public:
  CSecurityVerifier() {
    Log(L"create");
    std::lock_guard<std::mutex> lock(g_lock);
    g_live.insert(this);
  }
  u32 GetComponentID() override { return 1185; }
  u32 GetImplFlag() override { return 1; }
  void Release(i32 force) override {
    Log(L"release " + std::to_wstring(force) + L" sinks " + std::to_wstring(sinks_.size()));
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_live.erase(this);
    }
    delete this;
  }
  i32 IsAutoRelease() override { return autoRelease_; }
  void SetAutoRelease(i32 flag) override { autoRelease_ = flag; }
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  void AddEventSink(IEvent* sink, u32 cookie) override {
    Log(L"add sink cookie " + std::to_wstring(cookie));
    if (sink != nullptr) sinks_[static_cast<ISecurityVerifierEvent*>(sink)] = cookie;
  }
  i32 RemoveEventSink(IEvent* sink) override {
    i32 removed = sinks_.erase(static_cast<ISecurityVerifierEvent*>(sink)) ? 1 : 0;
    Log(L"remove sink " + std::to_wstring(removed));
    return removed;
  }

  // A sink may remove itself or release its owner while it is called.
  template <class Call>
  void Each(Call call) {
    std::map<ISecurityVerifierEvent*, u32> snapshot(sinks_);
    for (auto& sink : snapshot) {
      if (sinks_.count(sink.first)) call(sink.first);
    }
  }

 private:
  std::map<ISecurityVerifierEvent*, u32> sinks_;
  i32 autoRelease_ = 0;
};

std::set<CSecurityVerifier*> Live() {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_live;
}

bool StillLive(CSecurityVerifier* verifier) {
  std::lock_guard<std::mutex> lock(g_lock);
  return g_live.count(verifier) != 0;
}

}  // namespace

extern "C" IComponent* CreateComponent(u32 id, u32) { return id == 1185 ? new CSecurityVerifier : nullptr; }

// One file with the given state (ESS_VALID 0, ESS_INVALID 1, ESS_UNKNOWN 2).
extern "C" void SecurityVerifierFire(const wchar_t* path, u32 state) {
  SecurityVerifyFileList list = {};
  list.dwCount = 1;
  lstrcpynW(list.astFiles[0].szPath, path != nullptr ? path : L"", SecurityVerifyFileList::kPathChars);
  list.astFiles[0].dwState = state;
  Log(L"fire OnVeriyFile " + std::to_wstring(state));
  for (CSecurityVerifier* verifier : Live()) {
    if (StillLive(verifier)) verifier->Each([&](ISecurityVerifierEvent* sink) { sink->OnVeriyFile(&list); });
  }
}

extern "C" void SecurityVerifierFireInfo(u32 code) {
  Log(L"fire OnUpdateVerifyInfo " + std::to_wstring(code));
  for (CSecurityVerifier* verifier : Live()) {
    if (StillLive(verifier)) verifier->Each([&](ISecurityVerifierEvent* sink) { sink->OnUpdateVerifyInfo(code); });
  }
}

extern "C" u32 SecurityVerifierLog(wchar_t* out, u32 capacity) {
  std::lock_guard<std::mutex> lock(g_lock);
  if (out != nullptr && capacity > 0) lstrcpynW(out, g_log.c_str(), static_cast<int>(capacity));
  return static_cast<u32>(g_log.size());
}
