/*
 * Holds a process-wide text log and a set of (verb, id) pairs, both guarded by one lock that the
 * public functions take before they call the Locked helpers.
 */
#include "CallLog.h"

#include <windows.h>

#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "framework/SlimLock.h"

namespace {
Vorel::SlimLock g_mutex;
std::wstring g_log;
std::set<std::pair<std::wstring, unsigned>> g_script;
bool g_scriptLoaded;

// Words are read in pairs, except a lone "reset"; base 0 lets "refuse 0x10" store {refuse, 16},
// and a verb with no id after it ends the run.
void RunLocked(const wchar_t* commands) {
  std::wstringstream in(commands);
  std::wstring verb;
  while (in >> verb) {
    if (verb == L"reset") {
      g_script.clear();
      continue;
    }
    std::wstring idText;
    if (!(in >> idText)) break;
    g_script.insert({verb, static_cast<unsigned>(wcstoul(idText.c_str(), nullptr, 0))});
  }
}

void LoadEnvScriptLocked() {
  if (g_scriptLoaded) return;
  g_scriptLoaded = true;
  wchar_t buffer[4096];
  DWORD n = GetEnvironmentVariableW(L"DRUFACT_SCRIPT", buffer, 4096);
  if (n > 0 && n < 4096) RunLocked(buffer);
}
}  // namespace

void CallLogAdd(const std::wstring& line) {
  std::lock_guard<Vorel::SlimLock> lock(g_mutex);
  g_log += line;
  g_log += L"\n";
}

std::wstring CallLogText() {
  std::lock_guard<Vorel::SlimLock> lock(g_mutex);
  return g_log;
}

void CallLogClear() {
  std::lock_guard<Vorel::SlimLock> lock(g_mutex);
  g_log.clear();
}

bool ScriptHas(const wchar_t* verb, unsigned id) {
  std::lock_guard<Vorel::SlimLock> lock(g_mutex);
  LoadEnvScriptLocked();
  return g_script.count({verb, id}) != 0;
}

void ScriptRun(const wchar_t* commands) {
  std::lock_guard<Vorel::SlimLock> lock(g_mutex);
  // The environment's script goes in first, so a "reset" in commands drops its entries too,
  // instead of a later ScriptHas adding them back.
  LoadEnvScriptLocked();
  RunLocked(commands);
}
