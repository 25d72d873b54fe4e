// Finding the outside factory library through "Vorel.ini" files in temporary folders, and the
// loader's failure lines, each load in a fresh child process.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "framework/FactoryLoader.h"
#include "framework/PathUtil.h"
#include "framework/VorelPtr.h"
#include "support/HostLibrary.h"
#include "support/Scenario.h"
#include "support/TempDir.h"
#include "vorel/Exports.h"
#include "vorel/IMemoryAllocator.h"

using namespace Vorel;

namespace {
// Tests how the loader gets from a registry file to the factory library, first as pure path work
// and then as real loads. The ConfigFile tests call the path functions directly on small files
// written to a temporary folder. The FactoryLoad tests pass their settings through environment
// variables to a child process, which runs one of the scenarios and answers with its exit code and
// debug lines. A child per load is needed because a loaded factory stays with its process. The
// host folder must hold DruFact.dll and DruBase.dll, but no Vorel.ini.
std::string Narrow(const std::wstring& text) {
  std::string s;
  for (wchar_t c : text) s += static_cast<char>(c);
  return s;
}

std::wstring HostFolder() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring s(self);
  return s.substr(0, s.rfind(L'\\'));
}

// The text goes through Narrow, which keeps one byte of each character, so contents and any folder
// path put into them have to be plain ASCII.
std::wstring Ini(const TempDir& dir, const std::wstring& name, const std::wstring& text) {
  return dir.Write(name, Narrow(text));
}

std::wstring Resolve(const wchar_t* registryPath) {
  // Starts as "?" so that a call which writes nothing cannot pass for one that returns an empty
  // path.
  wchar_t out[MAX_PATH] = L"?";
  ResolveConfigFile(registryPath, out, MAX_PATH);
  return out;
}

std::wstring LibraryPath(const std::wstring& file) {
  wchar_t out[MAX_PATH] = L"?";
  GetFactoryLibraryPath(file.c_str(), out, MAX_PATH);
  return out;
}

// Copies the stand-in factory to a folder of the temporary tree and returns the copy's path.
std::wstring CopyFactory(const TempDir& dir, const std::wstring& folder) {
  // CopyFileW does not create folders, so a throwaway file is written first to bring the target
  // folder into being.
  std::wstring target = dir.Write(folder + L"\\placeholder", "");
  DeleteFileW(target.c_str());
  target = dir / (folder + L"\\DruFact.dll");
  CopyFileW((HostFolder() + L"\\DruFact.dll").c_str(), target.c_str(), FALSE);
  return target;
}

void SetEnv(const wchar_t* name, const std::wstring& value) {
  // An empty value removes the variable, because a null value deletes it in the Windows call.
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

std::wstring Env(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  // The call returns 0 for a missing variable and the needed size when the buffer is too small;
  // both come out as an empty string.
  return n > 0 && n < 1024 ? value : L"";
}

// Runs one load in a child: registry path, whether SetFactoryHandle is given, and the path the
// factory library must have been loaded from (empty: any).
ChildRun RunLoad(const std::wstring& ini, bool handle = false, const std::wstring& expect = L"") {
  // The child inherits these variables when it starts, so they are set before the run and cleared
  // after it; otherwise one test's settings would leak into the next child.
  SetEnv(L"COLLAB_INI", ini);
  SetEnv(L"COLLAB_HANDLE", handle ? L"1" : L"");
  SetEnv(L"COLLAB_EXPECT", expect);
  ChildRun run = RunScenarioAsDebugger("load_factory");
  SetEnv(L"COLLAB_INI", L"");
  SetEnv(L"COLLAB_HANDLE", L"");
  SetEnv(L"COLLAB_EXPECT", L"");
  return run;
}

const wchar_t kLoadFail[] = L"[Vorel_Error] Load DruFact.dll Fail.\n";
const wchar_t kCreateFail[] = L"[Vorel_Error] Create ComponentFactory in DruFact.dll Fail\n";
}  // namespace

// Exit code 10 means no component could be had, 11 that the factory came from another path than
// expected, and 0 success.
TEST_SCENARIO(load_factory) {
  std::wstring ini = Env(L"COLLAB_INI");
  if (!ini.empty()) ::SetDLLRegistry(ini.c_str());
  // Path and handle must both be set before the pointer below, whose construction sets off the
  // load.
  if (Env(L"COLLAB_HANDLE") == L"1") ::SetFactoryHandle(LoadLibraryW(L"DruFact.dll"));
  TVorelPtr<IMemoryAllocator, 1> memory;
  if (!memory) return 10;
  std::wstring expect = Env(L"COLLAB_EXPECT");
  if (expect.empty()) return 0;
  wchar_t got[MAX_PATH] = L"";
  GetModuleFileNameW(GetModuleHandleW(L"DruFact.dll"), got, MAX_PATH);
  // Compared without regard to case, as Windows may report a path in other letters than those it
  // was given.
  return _wcsicmp(got, expect.c_str()) == 0 ? 0 : 11;
}

TEST(ConfigFile, DefaultAndRelativeRegistryPathsSitInTheHostFolder) {
  std::wstring host = HostFolder();
  // Guards the expectations below: a real file there could carry a redirect and change the
  // answers.
  ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((host + L"\\Vorel.ini").c_str()))
      << "a Vorel.ini was left in the host folder";
  EXPECT_EQ(host + L"\\Vorel.ini", Resolve(nullptr));
  EXPECT_EQ(host + L"\\Vorel.ini", Resolve(L""));
  EXPECT_EQ(host + L"\\conf\\x.ini", Resolve(L"conf\\x.ini"));
  EXPECT_EQ(L"C:\\nowhere\\x.ini", Resolve(L"C:\\nowhere\\x.ini"));
}

TEST(ConfigFile, RelativeRedirectIsFollowedOnceBesideTheFile) {
  TempDir dir;
  std::wstring first = Ini(dir, L"Vorel.ini", L"[Redirect]\r\nPath=sub\\other.ini\r\n");
  // This second redirect is bait. The relative step ends the search, so the answer is
  // sub\other.ini and not sub\third.ini.
  Ini(dir, L"sub\\other.ini", L"[Redirect]\r\nPath=third.ini\r\n");
  EXPECT_EQ(dir / L"sub\\other.ini", Resolve(first.c_str()));
}

TEST(ConfigFile, AbsoluteRedirectsAreFollowedUntilAFileWithoutOne) {
  TempDir dir;
  std::wstring c = Ini(dir, L"c\\c.ini", L"[361]\r\nDLL=x.dll\r\n");
  // Both steps are absolute, so the search goes from a.ini to b.ini to c.ini and stops there for
  // want of a redirect.
  std::wstring b = Ini(dir, L"b\\b.ini", L"[Redirect]\r\nPath=" + c + L"\r\n");
  std::wstring a = Ini(dir, L"a.ini", L"[Redirect]\r\nPath=" + b + L"\r\n");
  EXPECT_EQ(c, Resolve(a.c_str()));
  // An absolute redirect may end in a relative one, taken beside the file that holds it.
  Ini(dir, L"c\\c.ini", L"[Redirect]\r\nPath=last.ini\r\n");
  EXPECT_EQ(dir / L"c\\last.ini", Resolve(a.c_str()));
  // Reading the value strips the quotes and leaves blank, tab, blank, which counts as no redirect,
  // so the file itself is the answer.
  std::wstring blank = Ini(dir, L"blank.ini", L"[Redirect]\r\nPath=\" \t \"\r\n");
  EXPECT_EQ(blank, Resolve(blank.c_str()));
}

TEST(ConfigFile, RedirectLoopEnds) {
  TempDir dir;
  std::wstring a = dir / L"a.ini", b = dir / L"b.ini";
  Ini(dir, L"a.ini", L"[Redirect]\r\nPath=" + b + L"\r\n");
  Ini(dir, L"b.ini", L"[Redirect]\r\nPath=" + a + L"\r\n");
  // From a.ini the search reaches b.ini, whose redirect would lead back to the start, so it ends
  // on b.ini.
  EXPECT_EQ(b, Resolve(a.c_str()));
  // The redirect names the same file in capitals. Getting the lower-case path back shows that the
  // loop test ignores case.
  std::wstring self = Ini(dir, L"self.ini", L"[Redirect]\r\nPath=" + dir / L"SELF.INI" + L"\r\n");
  EXPECT_EQ(self, Resolve(self.c_str()));
}

TEST(ConfigFile, FactoryLibraryPathFromTheFile) {
  TempDir dir;
  std::wstring d = dir.path() + L"\\";
  // With 300 characters the name exceeds MAX_PATH, and the last case expects the same result as a
  // missing DLL entry: the folder alone.
  std::wstring longName(300, L'n');
  struct Case {
    std::wstring text, expect;
  } cases[] = {
      {L"[361]\r\nDLL=\" \tsub dir\\DruFact.dll \t\"\r\n", d + L"sub dir\\DruFact.dll"},
      {L"[361]\r\nDLL=C:\\with blank\\DruFact.dll\r\n[DefaultValue]\r\nDllPath=C:\\x\r\n", L"C:\\with blank\\DruFact.dll"},
      {L"[361]\r\nDLL=lib.dll\r\nNotUseDefaultDllPath=1abc\r\n[DefaultValue]\r\nDllPath=C:\\libs\r\n", d + L"lib.dll"},
      {L"[361]\r\nDLL=lib.dll\r\nNotUseDefaultDllPath=\" 1 \"\r\n[DefaultValue]\r\nDllPath=C:\\libs\r\n", d + L"lib.dll"},
      {L"[361]\r\nDLL=lib.dll\r\nNotUseDefaultDllPath=1111111111\r\n[DefaultValue]\r\nDllPath=C:\\libs\r\n",
       L"C:\\libs\\lib.dll"},  // a flag too long for its buffer counts as not set
      {L"[361]\r\nDLL=lib.dll\r\nNotUseDefaultDllPath=0\r\n[DefaultValue]\r\nDllPath=C:\\libs\r\n", L"C:\\libs\\lib.dll"},
      {L"[361]\r\nDLL=lib.dll\r\n[DefaultValue]\r\nDllPath=libs\r\n", d + L"libs\\lib.dll"},
      {L"[361]\r\nDLL=lib.dll\r\n[DefaultValue]\r\nDllPath=\"  \"\r\n", d + L"lib.dll"},
      {L"[361]\r\nDLL=D:\\abs.dll\r\nNotUseDefaultDllPath=1\r\n", L"D:\\abs.dll"},
      {L"[361]\r\nOther=1\r\n", d},
      {L"[361]\r\nDLL=" + longName + L"\r\n", d},
  };
  // Every case overwrites the same Vorel.ini, so the file's folder d stays valid in all
  // expectations.
  for (const Case& c : cases) {
    std::wstring file = Ini(dir, L"Vorel.ini", c.text);
    EXPECT_EQ(c.expect, LibraryPath(file)) << c.text;
  }
}

TEST(ConfigFile, JoinTrimAndPathTests) {
  wchar_t out[MAX_PATH];
  JoinToFileFolder(L"C:\\a\\b.ini", L"x.dll", out);
  EXPECT_STREQ(L"C:\\a\\x.dll", out);
  JoinToFileFolder(L"C:/a/b.ini", L"x.dll", out);
  EXPECT_STREQ(L"C:/a/x.dll", out);
  // Without a separator there is no folder part to cut off, so the whole name is kept and the part
  // is appended to it.
  JoinToFileFolder(L"b.ini", L"x.dll", out);
  EXPECT_STREQ(L"b.ini\\x.dll", out);
  // The 260 characters alone already fill the buffer, leaving no room for the folder or the
  // terminator.
  JoinToFileFolder(L"C:\\a\\b.ini", std::wstring(260, L'x').c_str(), out);
  EXPECT_STREQ(L"C:\\a\\", out);  // a part that does not fit is left out

  struct Trim {
    const wchar_t *in, *out;
    // The longest result allowed, without the terminator: with 9, nine digits pass and ten give an
    // empty string rather than a cut one.
    u32 max;
  } trims[] = {{L" \t a b \t", L"a b", 9}, {L"", L"", 9}, {L" \t ", L"", 9}, {L"0123456789", L"", 9},
               {L"012345678", L"012345678", 9}};
  for (const Trim& t : trims) {
    wchar_t buf[16] = L"?";
    TrimConfigValue(t.in, buf, t.max);
    EXPECT_STREQ(t.out, buf) << t.in;
  }
  EXPECT_EQ(1, IsBlankString(nullptr));
  EXPECT_EQ(1, IsBlankString(L" \t"));
  EXPECT_EQ(0, IsBlankString(L" x "));
  EXPECT_EQ(1, IsRelativePath(L"a\\b"));
  // A colon anywhere in the text makes the path absolute, as does a leading backslash.
  EXPECT_EQ(0, IsRelativePath(L"a\\b:c"));
  EXPECT_EQ(0, IsRelativePath(L"\\a"));
}

TEST(FactoryLoad, RelativeRedirectAndRelativeDllWithBlanks) {
  TempDir dir;
  std::wstring library = CopyFactory(dir, L"sub\\lib folder");
  // The DLL named here does not exist, so the load succeeds only if the redirected file is read in
  // place of this one. The redirect to missing.ini in that second file must likewise go unused.
  std::wstring ini = Ini(dir, L"Vorel.ini", L"[Redirect]\r\nPath=sub\\other.ini\r\n[361]\r\nDLL=missing.dll\r\n");
  Ini(dir, L"sub\\other.ini", L"[Redirect]\r\nPath=missing.ini\r\n[361]\r\nDLL=\"  lib folder\\DruFact.dll \t\"\r\n");
  ChildRun run = RunLoad(ini, false, library);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.AllDebugText();
  EXPECT_EQ(std::wstring::npos, run.AllDebugText().find(L"[Vorel_Error]"));
}

TEST(FactoryLoad, AbsoluteRedirectAndAbsoluteDllWithABlank) {
  TempDir dir;
  std::wstring library = CopyFactory(dir, L"with blank");
  std::wstring target = Ini(dir, L"conf\\target.ini", L"[361]\r\nDLL=" + library + L"\r\n");
  std::wstring ini = Ini(dir, L"Vorel.ini", L"[Redirect]\r\nPath=" + target + L"\r\n");
  ChildRun run = RunLoad(ini, false, library);
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.AllDebugText();
}

TEST(FactoryLoad, DllPathAndNotUseDefaultDllPath) {
  TempDir dir;
  // Two copies of the factory lie in different folders, so the path of the loaded module tells
  // which rule picked it: DllPath for libs, the flag for the file's own folder conf.
  std::wstring viaDllPath = CopyFactory(dir, L"libs");
  std::wstring ini = Ini(dir, L"a.ini", L"[361]\r\nDLL=DruFact.dll\r\n[DefaultValue]\r\nDllPath=libs\r\n");
  ChildRun run = RunLoad(ini, false, viaDllPath);
  EXPECT_EQ(0u, run.exitCode) << run.AllDebugText();

  std::wstring beside = CopyFactory(dir, L"conf");
  ini = Ini(dir, L"conf\\b.ini",
            L"[361]\r\nDLL=DruFact.dll\r\nNotUseDefaultDllPath=1\r\n[DefaultValue]\r\nDllPath=" + dir.path() +
                L"\\libs\r\n");
  run = RunLoad(ini, false, beside);
  EXPECT_EQ(0u, run.exitCode) << run.AllDebugText();
}

TEST(FactoryLoad, HandleFromTheHostIsUsedWithoutReadingTheFile) {
  TempDir dir;
  std::wstring ini = Ini(dir, L"Vorel.ini", L"[361]\r\nDLL=missing.dll\r\n");
  // The file names a missing library, so reading it would leave an error line; the run must show
  // none.
  ChildRun run = RunLoad(ini, true, HostFolder() + L"\\DruFact.dll");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode);
  EXPECT_EQ(std::wstring::npos, run.AllDebugText().find(L"[Vorel_Error]"));
}

// Each case gets one step further before failing: the library does not load, it loads but lacks
// CreateComponent, or its CreateComponent returns null. The last two report their own cause first
// and then the general creation failure.
TEST(FactoryLoad, FailureLines) {
  TempDir dir;
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  struct Case {
    std::wstring dll;
    std::wstring lines;
  } cases[] = {
      {L"missing.dll", kLoadFail},
      {std::wstring(system) + L"\\version.dll", std::wstring(L"[Vorel_Error] Can't find CreateComponent().\n") + kCreateFail},
      // The library's own export knows no component 361.
      {HostFolder() + L"\\DruBase.dll",
       std::wstring(L"[Vorel_Error] CreateComponent(ComponentId=361) return null.\n") + kCreateFail},
  };
  for (const Case& c : cases) {
    std::wstring ini = Ini(dir, L"Vorel.ini", L"[361]\r\nDLL=" + c.dll + L"\r\n");
    ChildRun run = RunLoad(ini);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(10u, run.exitCode) << c.dll;
    std::wstring vorelLines;
    for (const std::wstring& line : run.debugLines) {
      // Keeps the loader's own lines only, in order, since a debugger also receives whatever other
      // modules print.
      if (line.rfind(L"[Vorel_Error] ", 0) == 0) vorelLines += line;
    }
    EXPECT_EQ(c.lines, vorelLines) << c.dll;
  }
}

TEST(FactoryLoad, NoRegistryPathAndNoVorelIni) {
  ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((HostFolder() + L"\\Vorel.ini").c_str()));
  // With an empty path the scenario skips SetDLLRegistry, which leaves the loader with its default
  // file; the first assertion makes sure that it does not exist.
  ChildRun run = RunLoad(L"");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(10u, run.exitCode);
  EXPECT_NE(std::wstring::npos, run.AllDebugText().find(kLoadFail));
}

TEST(FactoryLoad, FailedLoadIsRetriedByTheNextPointer) {
  TempDir dir;
  std::wstring ini = Ini(dir, L"Vorel.ini", L"[361]\r\nDLL=missing.dll\r\n");
  SetEnv(L"COLLAB_INI", ini);
  SetEnv(L"COLLAB_DLL", HostFolder() + L"\\DruFact.dll");
  ChildRun run = RunScenarioAsDebugger("load_retried");
  SetEnv(L"COLLAB_INI", L"");
  SetEnv(L"COLLAB_DLL", L"");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.AllDebugText();
  EXPECT_NE(std::wstring::npos, run.AllDebugText().find(kLoadFail));
}

// Returns 1 if the first pointer unexpectedly works and 2 if the second still fails after the file
// has been mended.
TEST_SCENARIO(load_retried) {
  std::wstring ini = Env(L"COLLAB_INI");
  ::SetDLLRegistry(ini.c_str());
  {
    TVorelPtr<IMemoryAllocator, 1> first;
    if (first) return 1;
  }
  // Puts a good library path into the same file between the two pointers. The second succeeds only
  // if the earlier failure was not remembered and the file is read again.
  WritePrivateProfileStringW(L"361", L"DLL", Env(L"COLLAB_DLL").c_str(), ini.c_str());
  TVorelPtr<IMemoryAllocator, 1> second;
  return second && ComponentFactory() != nullptr ? 0 : 2;
}

// As a host without SetFactoryHandle: the library itself finds the factory through the file
// given by SetDLLRegistry when its last component goes and the factory must be told.
TEST_SCENARIO(library_finds_factory_through_its_ini) {
  HMODULE base = LoadLibraryW(L"DruBase.dll");
  if (base == nullptr) return 2;
  // The step through void* avoids GCC's warning about casts between unlike function types.
  auto setRegistry = reinterpret_cast<PFN_SetDLLRegistry>(reinterpret_cast<void*>(GetProcAddress(base, "SetDLLRegistry")));
  auto create = reinterpret_cast<PFN_CreateComponent>(reinterpret_cast<void*>(GetProcAddress(base, "CreateComponent")));
  auto ids = reinterpret_cast<PFN_GetComponentIDs>(reinterpret_cast<void*>(GetProcAddress(base, "GetComponentIDs")));
  setRegistry(Env(L"COLLAB_INI").c_str());
  u32 first = 0;
  // Asks for a single ID, so any component the library offers will do.
  if (ids(&first, 1) == 0) return 3;
  IComponent* component = create(first, 0);
  if (component == nullptr) return 4;
  // This drops the only component, the moment at which the library has to reach the factory;
  // nothing before this asks for a handle to it.
  component->Release(0);
  HostLibrary fact;
  // GetModuleHandleW finds only modules already in the process, so null means the library did not
  // load the factory itself. The HostLibrary object is not loaded here; it just gets the handle
  // through which the call log is read.
  fact.fact = GetModuleHandleW(L"DruFact.dll");
  if (fact.fact == nullptr) return 5;
  return fact.CallLog().find(L"OnLibraryIdle") != std::wstring::npos ? 0 : 6;
}

TEST(FactoryLoad, LibraryLoadsTheFactoryNamedInItsRegistryFile) {
  TempDir dir;
  std::wstring ini = Ini(dir, L"Vorel.ini", L"[Redirect]\r\nPath=conf\\real.ini\r\n");
  Ini(dir, L"conf\\real.ini", L"[361]\r\nDLL=" + HostFolder() + L"\\DruFact.dll\r\n");
  SetEnv(L"COLLAB_INI", ini);
  ChildRun run = RunScenarioAsDebugger("library_finds_factory_through_its_ini");
  SetEnv(L"COLLAB_INI", L"");
  ASSERT_TRUE(run.finished);
  EXPECT_EQ(0u, run.exitCode) << run.AllDebugText();
  EXPECT_EQ(std::wstring::npos, run.AllDebugText().find(L"[Vorel_Error]"));
}
