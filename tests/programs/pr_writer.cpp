// A second process on the process-register file, driving DruBase.dll as a host does.
// pr_writer loop FILE KEY        sets root/KEY's "counter" and "text" and flushes, again and
//                                again, until it is killed (or a minute passes)
// pr_writer read FILE MS RESULT  parses the file over and over for MS milliseconds and writes
//                                "reads failures" to RESULT
// pr_writer unflushed FILE       sets a value without flushing and unloads the libraries
// pr_writer end FILE HOW [NAME]  sets values without flushing, then ends as most hosts do:
//                                HOW "return" returns from main, "exit" calls ExitProcess;
//                                with NAME it first sets the event NAME.ready and waits for
//                                NAME.go
// pr_writer keys FILE SUB N      makes SUB/k0 .. SUB/k<N-1>, each with its number and a text,
//                                flushing after each key
// pr_writer delete FILE          deletes the key shared/gone and the value shared/keep's "x",
//                                clears shared/keep's "c", sets shared/child's "v" and flushes
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>

#include <string>

#include "support/HostLibrary.h"
#include "tinyxml.h"
#include "vorel/IProcessRegister.h"

using namespace Vorel;

namespace {

const DWORD kLifetimeMs = 60000;  // never outlives a test that died

bool SetText(IProcessRegister* pr, u32 key, const wchar_t* name, const std::wstring& text) {
  return pr->SetValue(key, name, kPRTypeText, text.c_str(), static_cast<u32>((text.size() + 1) * sizeof(wchar_t))) != 0;
}

u32 OpenKey(IProcessRegister* pr, const wchar_t* file, const std::wstring& sub) {
  pr->SetStorageFile(file);
  u32 key = 0, how = 0;
  pr->CreateKey(kPRKeyRoot, sub.c_str(), kPRStoreNormal, 0, &key, &how, 0);
  return key;
}

int Loop(IProcessRegister* pr, const wchar_t* file, const wchar_t* sub) {
  u32 key = OpenKey(pr, file, sub);
  if (key == 0) return 10;
  DWORD start = GetTickCount();
  for (u32 i = 1; GetTickCount() - start < kLifetimeMs; ++i) {
    pr->SetValue(key, L"counter", kPRTypeNumber, &i, sizeof i);
    SetText(pr, key, L"text", L"value " + std::to_wstring(i));
    pr->Flush();  // a save refused while a reader holds the file is tried again next time
  }
  return 0;
}

bool Parses(const wchar_t* file) {
  HANDLE f = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  std::string text;
  char buffer[16384];
  DWORD n = 0;
  while (ReadFile(f, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  CloseHandle(f);
  TiXmlDocument doc;
  doc.Parse(text.c_str());
  return !doc.Error() && doc.RootElement() != nullptr && doc.RootElement()->ValueStr() == "processregister";
}

int Read(const wchar_t* file, DWORD ms, const wchar_t* result) {
  unsigned reads = 0, failures = 0;
  DWORD start = GetTickCount();
  while (GetTickCount() - start < ms) {
    ++reads;
    if (!Parses(file)) ++failures;
  }
  std::wstring temp = std::wstring(result) + L".tmp";
  FILE* out = _wfopen(temp.c_str(), L"w");
  if (out == nullptr) return 20;
  fprintf(out, "%u %u\n", reads, failures);
  fclose(out);
  return MoveFileExW(temp.c_str(), result, MOVEFILE_REPLACE_EXISTING) ? 0 : 21;
}

int Unflushed(HostLibrary& host, IProcessRegister* pr, const wchar_t* file) {
  u32 key = OpenKey(pr, file, L"end");
  if (key == 0 || !SetText(pr, key, L"late", L"written at unload")) return 30;
  host.ReleaseSingletons();
  FreeLibrary(host.base);
  FreeLibrary(host.fact);
  return 0;
}

// Another process may save meanwhile: what it saved stays beside these values.
bool Handshake(const std::wstring& name) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, (name + L".ready").c_str());
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, (name + L".go").c_str());
  bool ok = ready != nullptr && go != nullptr && SetEvent(ready) && WaitForSingleObject(go, kLifetimeMs) == WAIT_OBJECT_0;
  if (ready != nullptr) CloseHandle(ready);
  if (go != nullptr) CloseHandle(go);
  return ok;
}

int End(IProcessRegister* pr, const wchar_t* file, const std::wstring& how, const wchar_t* name) {
  u32 key = OpenKey(pr, file, L"end");
  if (key == 0 || !SetText(pr, key, L"late", L"written at the end")) return 40;
  u32 seven = 7;
  if (!pr->SetValue(key, L"seven", kPRTypeNumber, &seven, sizeof seven)) return 41;
  if (!SetText(pr, key, L"blank", L"  ") || !SetText(pr, key, L"spaced", L" a  b ")) return 42;
  if (name != nullptr && !Handshake(name)) return 43;
  if (how == L"exit") ExitProcess(0);
  return how == L"return" ? 0 : 2;
}

int Keys(IProcessRegister* pr, const wchar_t* file, const std::wstring& sub, u32 count) {
  pr->SetStorageFile(file);
  for (u32 i = 0; i < count; ++i) {
    u32 key = 0, how = 0;
    if (!pr->CreateKey(kPRKeyRoot, (sub + L"/k" + std::to_wstring(i)).c_str(), kPRStoreNormal, 0, &key, &how, 0)) {
      return 50;
    }
    if (!pr->SetValue(key, L"n", kPRTypeNumber, &i, sizeof i) || !SetText(pr, key, L"text", sub + std::to_wstring(i))) {
      return 51;
    }
    if (!pr->Flush()) return 52;
    pr->CloseKey(key);
  }
  return 0;
}

int Delete(IProcessRegister* pr, const wchar_t* file) {
  u32 gone = OpenKey(pr, file, L"shared/gone"), keep = OpenKey(pr, file, L"shared/keep");
  u32 child = OpenKey(pr, file, L"shared/child");
  if (gone == 0 || keep == 0 || child == 0) return 60;
  if (!pr->DeleteKey(gone) || !pr->DeleteValue(keep, L"x") || !pr->ClearValue(keep, L"c") ||
      !SetText(pr, child, L"v", L"from the child")) {
    return 61;
  }
  return pr->Flush() ? 0 : 62;
}

int Run(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  std::wstring mode = argv[1];
  if (mode == L"read") return argc < 5 ? 2 : Read(argv[2], wcstoul(argv[3], nullptr, 10), argv[4]);
  HostLibrary host;
  if (!host.Load()) return 3;
  IProcessRegister* pr = host.Create<IProcessRegister>(991);
  if (pr == nullptr) return 4;
  if (mode == L"loop" && argc >= 4) return Loop(pr, argv[2], argv[3]);
  if (mode == L"unflushed") return Unflushed(host, pr, argv[2]);
  if (mode == L"end" && argc >= 4) return End(pr, argv[2], argv[3], argc >= 5 ? argv[4] : nullptr);
  if (mode == L"keys" && argc >= 5) return Keys(pr, argv[2], argv[3], wcstoul(argv[4], nullptr, 10));
  if (mode == L"delete") return Delete(pr, argv[2]);
  return 2;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int rc = Run(argc, argv);
  LocalFree(argv);
  return rc;
}
