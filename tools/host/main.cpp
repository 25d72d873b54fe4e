// The demo host: loads DruBase.dll as a launcher does, lists what it serves and drives a few
// components through their interfaces and events on its own message loop.
#include <stdio.h>
#include <windows.h>

#include <string.h>

#include <vector>

#include "ClientUpdateDemo.h"
#include "EngineDemo.h"
#include "vorel/IFileSysMgr.h"
#include "vorel/IBase64Crypt.h"
#include "vorel/IBuffer.h"
#include "vorel/IComponent.h"
#include "vorel/IMD5Hash.h"
#include "vorel/IProcessRegister.h"
#include "vorel/ITimer.h"

using namespace Vorel;

namespace {
// The compiler cannot check the cast, so F must repeat the export's real signature. A name that
// the module does not export comes back as null.
template <class F>
F Export(HMODULE module, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The entry points of DruBase.dll, filled in by wmain. They point into the loaded module and are
// of no use after its FreeLibrary.
struct Library {
  HMODULE module = nullptr;
  IComponent* (*create)(u32, u32) = nullptr;
  u32 (*getIds)(u32*, u32) = nullptr;
  i32 (*canUnload)() = nullptr;
  // The cast is unchecked: the caller must pair the id with the interface that this component
  // implements.
  template <class I>
  I* Create(u32 id) { return static_cast<I*>(create(id, 0)); }
};

void ListAndCreateEach(Library& lib) {
  // Called twice: with no buffer it gives the number of ids, and then it fills a vector of that
  // size.
  u32 count = lib.getIds(nullptr, 0);
  std::vector<u32> ids(count);
  lib.getIds(ids.data(), count);
  wprintf(L"DruBase.dll serves %u components\n", count);
  for (u32 id : ids) {
    IComponent* component = lib.create(id, 0);
    wprintf(L"  component %u (0x%x): %s\n", id, id, component ? L"created and released" : L"not created");
    // An ordinary release: singletons stay until the factory ends them before the unload.
    if (component) component->Release(0);
  }
}

void HashAndEncode(Library& lib) {
  const char text[] = "DruBase";
  if (IMD5Hash* md5 = lib.Create<IMD5Hash>(65)) {
    u8 digest[16];
    // sizeof counts the terminator, so 1 is taken off and the 7 letters alone are hashed.
    md5->HashBuffer(digest, reinterpret_cast<const u8*>(text), sizeof(text) - 1);
    wprintf(L"MD5(\"%hs\") = ", text);
    for (u8 b : digest) wprintf(L"%02x", b);
    wprintf(L"\n");
    md5->Release(0);
  }
  if (IBase64Crypt* base64 = lib.Create<IBase64Crypt>(7)) {
    wchar_t out[64] = L"";
    // Base64 turns 7 bytes into 12 characters, well within the 64 of the buffer.
    base64->Encode(text, sizeof(text) - 1, out, 64);
    wprintf(L"Base64(\"%hs\") = %s\n", text, out);
    base64->Release(0);
  }
}

// Does no more than set a flag, which the loop in WaitForTimeout reads between messages.
struct TimeoutSink : ITimeoutEvent {
  bool fired = false;
  i32 GetEventVersion() override { return 1; }
  void OnTimeout(u32) override { fired = true; }
};

void WaitForTimeout(Library& lib) {
  ITimeout* timeout = lib.Create<ITimeout>(51);
  if (timeout == nullptr) return;
  TimeoutSink sink;
  DWORD start = GetTickCount();
  timeout->SetTimeout(200, &sink, 0, nullptr);
  MSG msg;
  // Allows 5 seconds for a timer of 200 ms, so a timer that does not fire is reported instead of
  // hanging the demo.
  while (!sink.fired && GetTickCount() - start < 5000) {
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
  wprintf(L"one-shot timer of 200 ms: %s after %lu ms\n", sink.fired ? L"fired" : L"did not fire", GetTickCount() - start);
  timeout->Release(0);
}
// Counts the demo's runs in a persistent key; the count reaches the file when the libraries
// end, without a flush.
void CountRuns(Library& lib) {
  IProcessRegister* pr = lib.Create<IProcessRegister>(IProcessRegister::DefaultComponentID);
  if (pr == nullptr) return;
  // runs starts at 0, so that a first run without a stored value counts as run 1.
  u32 key = 0, how = 0, runs = 0;
  pr->SetStorageFile(L"demo-register.xml");
  if (!pr->CreateKey(kPRKeyRoot, L"DruHost", kPRStoreNormal, 0, &key, &how, 0)) {
    wprintf(L"process register: no file\n");
    return;
  }
  pr->QueryDWORD(key, L"runs", &runs);
  ++runs;
  pr->SetValue(key, L"runs", kPRTypeNumber, &runs, sizeof runs);
  wprintf(L"process register: run %u, kept in demo-register.xml beside DruHost.exe\n", runs);
}

bool WriteText(IFileSysMgr* vfs, Library& lib, u32 root, const wchar_t* path, const char* text) {
  IBuffer* data = lib.Create<IBuffer>(IBuffer::DefaultComponentID);
  i32 n = static_cast<i32>(strlen(text));
  // The chain stops at the first failure, so memcpy runs only once Init has provided n bytes. The
  // comma operator drops the result of memcpy and leaves that of WriteFile. The terminator is not
  // copied.
  bool ok = data != nullptr && data->Init(n, n) && (memcpy(data->GetData(), text, n), vfs->WriteFile(root, path, data));
  if (data) data->Release();
  return ok;
}

void ShowFile(IFileSysMgr* vfs, const wchar_t* path) {
  u32 file = vfs->OpenFile(path, 0);
  IBuffer* bytes = file != kInvalidHandle ? vfs->GetFileBuffer(file) : nullptr;
  if (bytes == nullptr) {
    wprintf(L"  %s: not found\n", path);
    return;
  }
  // The precision limits the output to the buffer's length, as the contents carry no terminator.
  // The file is closed only afterwards, because the bytes belong to the opened file and are not
  // released here.
  wprintf(L"  %s: \"%.*hs\"\n", path, bytes->GetLength(), reinterpret_cast<const char*>(bytes->GetData()));
  vfs->CloseFile(file);
}

// One path space over a package and a folder, made beside DruHost.exe.
void MountAndRead(Library& lib) {
  IFileSysMgr* vfs = lib.Create<IFileSysMgr>(IFileSysMgr::DefaultComponentID);
  if (vfs == nullptr || !vfs->Init()) return;
  CreateDirectoryW(L"demo-vfs", nullptr);
  CreateDirectoryW(L"demo-vfs\\folder", nullptr);
  u32 folder = vfs->OpenRoot(L"demo-vfs\\folder", kRootCreate);
  // The package is made anew in each run, while the folder beside it is opened with the plain
  // create mode.
  u32 package = vfs->OpenRoot(L"demo-vfs\\demo.vfs", kRootCreateNew);
  bool written = WriteText(vfs, lib, folder, L"readme.txt", "a file of a folder") &&
                 WriteText(vfs, lib, package, L"data\\hello.txt", "a file of a package");
  // Both roots are closed after writing and before the same paths are mounted for reading.
  vfs->CloseRoot(folder);
  vfs->CloseRoot(package);
  // Both go under the same name, res, so the two reads below find one file from the package and
  // one from the folder through a single prefix.
  bool mounted = written && vfs->MountRoot(L"demo-vfs\\demo.vfs", L"res") != kInvalidHandle &&
                 vfs->MountRoot(L"demo-vfs\\folder", L"res") != kInvalidHandle;
  wprintf(L"virtual file system: demo-vfs\\demo.vfs and demo-vfs\\folder %s under res\\\n",
          mounted ? L"mounted" : L"NOT mounted");
  // One path uses forward slashes and the other a backslash, which shows that both spellings are
  // accepted.
  ShowFile(vfs, L"res/data/hello.txt");
  ShowFile(vfs, L"res\\readme.txt");
  vfs->Release();
}
}  // namespace

// Loads both libraries, connects them, runs the demos one after another and then takes everything
// down. The exit code is 0 only if the library reported itself idle and the update did not fail;
// an update skipped for want of a server counts as not failed.
int wmain(int argc, wchar_t** argv) {
  HMODULE factory = LoadLibraryW(L"DruFact.dll");
  Library lib;
  lib.module = LoadLibraryW(L"DruBase.dll");
  if (lib.module == nullptr || factory == nullptr) {
    fwprintf(stderr, L"cannot load DruBase.dll or DruFact.dll (error %lu)\n", GetLastError());
    return 1;
  }
  // The factory handle is passed on before the first component is created.
  Export<HMODULE (*)(HMODULE)>(lib.module, "SetFactoryHandle")(factory);
  // An optional first argument is handed to the library as it stands; without one it receives
  // null.
  Export<i32 (*)(const wchar_t*)>(lib.module, "SetDLLRegistry")(argc > 1 ? argv[1] : nullptr);
  lib.create = Export<IComponent* (*)(u32, u32)>(lib.module, "CreateComponent");
  lib.getIds = Export<u32 (*)(u32*, u32)>(lib.module, "GetComponentIDs");
  lib.canUnload = Export<i32 (*)()>(lib.module, "VorelDllCanUnloadNow");

  ListAndCreateEach(lib);
  HashAndEncode(lib);
  WaitForTimeout(lib);
  CountRuns(lib);
  MountAndRead(lib);
  DownloadThroughEngine(lib.create);
  // Singletons end before the libraries are unloaded, never from their DllMain.
  Export<void (*)()>(factory, "DruFactReleaseSingletons")();
  // Asked after the singletons are gone, since live ones could keep the library from being idle,
  // and before the client update, whose remaining object would spoil the answer.
  bool idle = lib.canUnload() != 0;
  wprintf(L"library idle: %s\n", idle ? L"yes" : L"no");
  // Last, as it leaves one object for the rest of the process: "commonconfig.cfg" stays open.
  bool updated = UpdateDemoClient(lib.create);
  // A second time, because the client update may have created singletons again since the first
  // call.
  Export<void (*)()>(factory, "DruFactReleaseSingletons")();
  FreeLibrary(lib.module);
  FreeLibrary(factory);
  return idle && updated ? 0 : 1;
}
