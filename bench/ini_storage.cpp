// The INI file storage (113) in cached mode through DruBase.dll, as a host drives it: set, read,
// save and load 1,000 and 16,000 keys in the same run. A model whose cost grows with its size
// shows as a per-key time that grows with the key count; the goal is a flat one.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "support/HostLibrary.h"
#include "vorel/IINIFileStorage.h"

using namespace Vorel;

namespace {

enum : int { kSmall = 1000, kLarge = 16000, kKeysPerSection = 16, kRounds = 3, kLongRoundSeconds = 10 };

double Lower(double a, double b) { return a < b ? a : b; }

double Now() {
  LARGE_INTEGER f, t;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) / double(f.QuadPart);
}

std::wstring Numbered(const wchar_t* format, int n) {
  wchar_t text[64];
  _snwprintf(text, 63, format, n);
  text[63] = L'\0';
  return text;
}

// Microseconds per key of each step, the best of kRounds.
struct Figures {
  double set = 1e18, get = 1e18, save = 1e18, load = 1e18;
  bool ok = true;
};

// All keys in one section, or kKeysPerSection keys to a section.
Figures Measure(HostLibrary& host, const std::wstring& file, int keys, bool oneSection) {
  Figures best;
  for (int round = 0; round < kRounds; ++round) {
    DeleteFileW(file.c_str());
    IINIFileStorage* ini = host.Create<IINIFileStorage>(113);
    if (ini == nullptr) {
      best.ok = false;
      return best;
    }
    ini->SetCacheMode(1);
    auto section = [&](int i) { return oneSection ? std::wstring(L"Bench") : Numbered(L"Section%05d", i / kKeysPerSection); };
    bool ok = true;
    double t0 = Now();
    for (int i = 0; i < keys; ++i) {
      if (oneSection ? i == 0 : i % kKeysPerSection == 0) ok = ini->Open(file.c_str(), section(i).c_str()) && ok;
      ok = ini->SetString(Numbered(L"Key%05d", i).c_str(), Numbered(L"value of key %d", i).c_str()) && ok;
    }
    double t1 = Now();
    wchar_t out[64];
    for (int i = 0; i < keys; ++i) {
      if (oneSection ? i == 0 : i % kKeysPerSection == 0) ok = ini->Open(file.c_str(), section(i).c_str()) && ok;
      // Another letter case and blanks around the name: the lookup rule, not only the exact name.
      ok = ini->GetString(Numbered(L" kEY%05d ", i).c_str(), out, 64, L"") && ok;
      ok = Numbered(L"value of key %d", i) == out && ok;
    }
    double t2 = Now();
    ok = ini->Close() && ok;
    double t3 = Now();
    ok = ini->Open(file.c_str(), section(keys - 1).c_str()) && ok;
    ok = ini->GetString(Numbered(L"Key%05d", keys - 1).c_str(), out, 64, L"") && ok;
    double t4 = Now();
    ini->Release(0);
    double perKey = 1e6 / keys;
    best.set = Lower(best.set, (t1 - t0) * perKey);
    best.get = Lower(best.get, (t2 - t1) * perKey);
    best.save = Lower(best.save, (t3 - t2) * perKey);
    best.load = Lower(best.load, (t4 - t3) * perKey);
    best.ok = best.ok && ok;
    if (t4 - t0 > kLongRoundSeconds) break;  // a slow model needs no second look
  }
  DeleteFileW(file.c_str());
  return best;
}

void Report(const char* layout, const Figures& small, const Figures& large) {
  auto row = [](const char* step, double a, double b) {
    printf("  %-5s %9.2f us/key (%d keys) %9.2f us/key (%d keys)  ratio %.2fx\n", step, a, kSmall, b, kLarge, b / a);
  };
  printf("%s%s\n", layout, small.ok && large.ok ? "" : " (a step FAILED)");
  row("set", small.set, large.set);
  row("get", small.get, large.get);
  row("save", small.save, large.save);
  row("load", small.load, large.load);
  double a = small.set + small.get + small.save + small.load, b = large.set + large.get + large.save + large.load;
  row("all", a, b);
}

}  // namespace

int main() {
  HostLibrary host;
  if (!host.Load()) {
    printf("ini bench: DruBase.dll or DruFact.dll did not load\n");
    return 1;
  }
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  std::wstring file = std::wstring(temp) + L"drubase-bench-ini.ini";
  bool ok = true;
  for (bool oneSection : {true, false}) {
    Figures small = Measure(host, file, kSmall, oneSection);
    Figures large = Measure(host, file, kLarge, oneSection);
    host.Clear();  // the stand-in sink's lines of the run
    Report(oneSection ? "cached INI, one section (best of 3):" : "cached INI, 16 keys a section (best of 3):", small,
           large);
    ok = ok && small.ok && large.ok;
  }
  return ok ? 0 : 1;
}
