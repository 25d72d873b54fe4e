// Hosts reach the install types by vtable slot: both are made by DruBase.dll in a host folder of
// their own and called by slot number; the event interface's slots are fixed as well. The
// process check of the mixin is here too, against the stand-in installer.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "InstallTestSupport.h"
#include "framework/ProcessHelp.h"
#include "support/Pump.h"
#include "support/Slots.h"

using namespace Vorel;

namespace {

// Compares the slot the header declares with the number hosts use. A mismatch is reported and the
// scenario goes on, so one moved method shows all the slots it shifted.
void CheckSlot(const char* what, unsigned declared, unsigned expected) {
  if (declared != expected) {
    ChildFail(__FILE__, __LINE__, std::string(what) + " is declared in slot " + std::to_string(declared));
  }
}

TEST_SCENARIO(install_slots) {
  HostLibrary host;
  // The null leaves the install folder setting unwritten; this scenario starts no install.
  CHILD_CHECK(host.Load() && WriteUpdateConfig(&host, ProjectName(), nullptr), "host");
  // The header is checked first, since the calls further down use the bare numbers and would reach
  // other methods if the order had changed.
  CheckSlot("StartIntall", SlotOf(&IInstallPackageType::StartIntall), 8);
  CheckSlot("GetInstallProcessHandle", SlotOf(&IInstallPackageType::GetInstallProcessHandle), 9);
  CheckSlot("SetVersion", SlotOf(&IInstallPackageType::SetVersion), 10);
  CheckSlot("GetPackageType", SlotOf(&IInstallPackageType::GetPackageType), 11);
  CheckSlot("GetProductName", SlotOf(&IInstallPackageType::GetProductName), 12);
  CheckSlot("OnInstallSuccess", SlotOf(&IInstallPackageTypeEvent::OnInstallSuccess), 1);
  CheckSlot("OnInstallVFS", SlotOf(&IInstallPackageTypeEvent::OnInstallVFS), 2);
  CheckSlot("OnInstallFail", SlotOf(&IInstallPackageTypeEvent::OnInstallFail), 3);
  CheckSlot("OnInstallProgress", SlotOf(&IInstallPackageTypeEvent::OnInstallProgress), 4);
  CheckSlot("OnInstallFileName", SlotOf(&IInstallPackageTypeEvent::OnInstallFileName), 5);

  struct Row {
    u32 id;
    const wchar_t* type;
  };
  // Both types go through the same calls and differ in the id and the type text alone.
  for (const Row& row : {Row{kInstallPackageTypeExeId, L"exe"}, Row{kInstallPackageTypeZipId, L"zlib"}}) {
    IComponent* c = host.CreateComponent(row.id, 0);
    CHILD_CHECK(c != nullptr, std::to_string(row.id));
    // A type that cannot be made is reported, and the other one is still checked.
    if (c == nullptr) continue;
    CHILD_CHECK(CallSlot<u32>(c, 0) == row.id, "slot 0: the id");
    CHILD_CHECK(CallSlot<HANDLE>(c, 9) == nullptr, "slot 9: no installer yet");
    CallSlot<void>(c, 10, L"1.0.0.7", L"second");
    CallSlot<void>(c, 10, L"", L"ignored");
    wchar_t type[8] = L"";
    // The cast passes a pointer, as the method's signature has it, and not an array. The 8 counts
    // characters.
    CallSlot<void>(c, 11, static_cast<wchar_t*>(type), 8);
    CHILD_CHECK(std::wstring(type) == row.type, Narrow(type));
    const wchar_t* product = CallSlot<const wchar_t*>(c, 12);
    CHILD_CHECK(product != nullptr && product[0] == L'\0', "slot 12: empty product name");
    wchar_t registry[MAX_PATH] = L"";
    CallSlot<void>(c, 14, L"x.ini", static_cast<wchar_t*>(registry), static_cast<u32>(MAX_PATH));
    CHILD_CHECK(std::wstring(registry) == L"x.ini", "slot 14: the registry path");
    // Slot 2 is the release. It comes after the last call on c, and the unload check at the end
    // depends on it.
    CallSlot<void>(c, 2, 0);
  }
  std::wstring log = host.LogText();
  CHILD_CHECK(log.find(L"[Update][TInstallType::SetVersion]Set InstallPatch Ver=1.0.0.7 second") != std::wstring::npos,
              Narrow(log));
  CHILD_CHECK(log.find(L"[Update][][Update][CInstallPackageTypeExe::CInstallPackageTypeExe]") != std::wstring::npos,
              Narrow(log));
  // 1 means that nothing is left alive, unlike COM's DllCanUnloadNow, where S_OK is 0. It is asked
  // after both components were released.
  CHILD_CHECK(host.VorelDllCanUnloadNow() == 1, "a component left alive");
  return ChildFinish();
}

TEST(InstallSlots, BothTypesAnswerBySlot) { ExpectInstallScenario("install_slots"); }

// Runs in the test program itself and not in a child, so the environment it sets has to be cleared
// again by hand.
TEST(ProcessHelpActive, RunningEndedAndNullProcesses) {
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  ForwardFactoryToThisProgram();
  // Empties the log after the setup, so the searches below see the lines of the process checks.
  host.Clear();
  std::wstring installer = StandinInstallerPath();
  std::wstring command = L"/user nobody /S";
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_SCRIPT", nullptr);
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_LOG", nullptr);
  // Without a script the stand-in ends at once with 0; "live" needs one, so a script is written.
  TempDir dir;
  std::wstring script = dir.Write(L"script.txt", "live 800\nexit 4\n");
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_SCRIPT", script.c_str());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW may write into its command line, hence the writable buffer. With a null
  // environment the child takes over this process's variables, so the script variable is set
  // before this call and cleared after it.
  ASSERT_TRUE(CreateProcessW(installer.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  SetEnvironmentVariableW(L"DRUBASE_INSTALLER_SCRIPT", nullptr);
  CloseHandle(pi.hThread);
  EXPECT_EQ(1, ProcessOps::IsProcessStillActive(pi.hProcess));
  // An ASSERT, because the next check would mean nothing on a process that still runs.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 10000));
  EXPECT_EQ(0, ProcessOps::IsProcessStillActive(pi.hProcess));
  EXPECT_EQ(0, ProcessOps::IsProcessStillActive(nullptr));
  std::wstring log = host.LogText();
  EXPECT_NE(std::wstring::npos, log.find(L"Success!ExitCode 4")) << Narrow(log);
  // Covers all three calls so far: running, ended and null processes are answered without an error
  // line.
  EXPECT_EQ(std::wstring::npos, log.find(L"LastErrorCode")) << Narrow(log);
  HANDLE noAccess = nullptr;
  // SYNCHRONIZE allows waiting but not asking for the exit code, so the query on this duplicate
  // fails although the process has ended.
  DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &noAccess, SYNCHRONIZE, FALSE, 0);
  EXPECT_EQ(0, ProcessOps::IsProcessStillActive(noAccess));
  // 5 is ERROR_ACCESS_DENIED. The log is read anew, as the copy above was taken before this call.
  EXPECT_NE(std::wstring::npos, host.LogText().find(L"fail!LastErrorCode= 5")) << Narrow(host.LogText());
  CloseHandle(noAccess);
  CloseHandle(pi.hProcess);
}

}  // namespace
