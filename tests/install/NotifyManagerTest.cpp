// The notify manager 1010 as a host drives it: notices of the update configuration shown in the
// stand-in message box, the answer, and the address handed to Wine's browser.
#include <gtest/gtest.h>

#include <windows.h>

#include <sstream>

#include "install/UpdateHost.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"
#include "support/Pump.h"
#include "support/Scenario.h"
#include "support/Slots.h"
#include "vorel/IQeltMessageBox.h"
#include "install/QeltMessageBoxImpl.h"
#include "vorel/Exports.h"
#include "vorel/INotifyManager.h"

using namespace Vorel;

namespace {

// Judges a notice from text files rather than from a window: the box log, the value Notify
// returned and the host's log. For the fixture tests the configuration is written in SetUp, then
// Run sets the box's log path and answer as environment variables and starts notify_once in a
// child process, which fills the request, calls Notify and saves what came back. The last two
// tests load the host in the test process instead, one for the text function and one for the slot
// numbers. Old box logs have to be deleted before the next output is read, since the text is taken
// from the first entry found.
const wchar_t kHelp[] = L"http://127.0.0.1:9/help";

// Pads to seven parts so the caller can index a[0] to a[6] without checks. "5||4|0" gives "5", "",
// "4", "0" and three empty strings; an empty field between two bars keeps its place.
std::vector<std::wstring> SplitBar(const std::wstring& text) {
  std::vector<std::wstring> parts;
  std::wstringstream in(text);
  std::wstring part;
  while (std::getline(in, part, L'|')) parts.push_back(part);
  while (parts.size() < 7) parts.push_back(L"");
  return parts;
}

// Argument: code|section|type|default|appid|patch project|factory controls.
TEST_SCENARIO(notify_once) {
  HostLibrary host;
  if (!StartChildHost(&host)) return 100;
  std::vector<std::wstring> a = SplitBar(ChildArgument());
  // The refusal has to be in force before the manager is created and used, so the control is sent
  // first.
  if (!a[6].empty()) host.Control(a[6].c_str());
  INotifyManager* manager = host.Create<INotifyManager>(INotifyManager::DefaultComponentID);
  CHILD_CHECK(manager != nullptr, "component 1010");
  if (manager == nullptr) return ChildFinish();
  // Zeroing matters for the two wcsncpy calls below: a source of 259 or more characters is copied
  // without a terminator, and the zero already there ends the string.
  stNotifyInfo info = {};
  // _wtoi turns an empty field into 0, so an omitted app ID needs no special case.
  info.ErrorCode = static_cast<u32>(_wtoi(a[0].c_str()));
  wcsncpy(info.Section, a[1].c_str(), 259);
  info.NotifyType = static_cast<u32>(_wtoi(a[2].c_str()));
  info.DefaultResult = _wtoi(a[3].c_str());
  info.AppID = static_cast<u32>(_wtoi(a[4].c_str()));
  wcsncpy(info.PatchProjectName, a[5].c_str(), 259);
  i32 result = manager->Notify(&info);
  manager->Release(0);
  WriteText(HostPath(L"result.txt"), std::to_wstring(result));
  // Taken after Release, so that anything logged while the manager goes away is included.
  WriteText(HostPath(L"log.txt"), host.LogText());
  return ChildFinish();
}

struct NotifyRun {
  std::wstring result, box, log;
};

class NotifyManagerTest : public ::testing::Test {
 protected:
  // The host must be loaded before WriteConfig, which writes through it. ASSERT stops the test
  // here, as no later result would mean anything without the configuration.
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_TRUE(AddUpdateStandins(folder_));
    ASSERT_TRUE(host_.Load());
    // Completed by the code and key: tips + "5]\\Notice" becomes
    // UpdateConfig\ErrorTips[ErrorCode=5]\Notice.
    const std::wstring tips = L"UpdateConfig\\ErrorTips[ErrorCode=";
    // Codes 5 and 6 place the link in the middle and at the end, 7 names a link text its notice
    // lacks, and 8 is too long once marked up. Unsafe and FileScheme carry addresses that must not
    // be opened. The branch name is stored under branch7, which is why the row that expects it
    // passes app ID 7.
    WriteConfig(&host_, folder_,
                {{L"UpdateConfig\\ProjectOption\\projectname", L"Game One"},
                 {tips + L"5]\\Notice", L"Error ${ERRORCODE} in ${PROJECTNAME}: see the help page now"},
                 {tips + L"5]\\OpenAddr", kHelp},
                 {tips + L"5]\\UnderLine", L"help page"},
                 {tips + L"6]\\Notice", L"Please read the help page"},
                 {tips + L"6]\\OpenAddr", L"https://127.0.0.1:9/end"},
                 {tips + L"6]\\UnderLine", L"help page"},
                 {tips + L"7]\\Notice", L"line one\nline two"},
                 {tips + L"7]\\OpenAddr", kHelp},
                 {tips + L"7]\\UnderLine", L"absent"},
                 {tips + L"8]\\Notice", std::wstring(150, L'a') + L" click here " + std::wstring(60, L'b')},
                 {tips + L"8]\\OpenAddr", kHelp},
                 {tips + L"8]\\UnderLine", L"click here"},
                 {L"UpdateConfig\\DefaultErrorTip\\Notice", L"Nothing went wrong"},
                 {L"UpdateConfig\\DefaultErrorCodeTip\\Notice", L"Code ${ERRORCODE} failed"},
                 {L"UpdateConfig\\Launch\\Notice", L"Update ${PATCHPROJECTNAME} of ${BRANCHNAME} for ${PROJECTNAME}"},
                 {L"UpdateConfig\\Unsafe\\Notice", L"Run the tool"},
                 {L"UpdateConfig\\Unsafe\\OpenAddr", L"C:\\windows\\system32\\winver.exe"},
                 {L"UpdateConfig\\Unsafe\\UnderLine", L"tool"},
                 {L"UpdateConfig\\FileScheme\\Notice", L"Run the tool"},
                 {L"UpdateConfig\\FileScheme\\OpenAddr", L"file:///c:/windows/system32/winver.exe"},
                 {L"UpdateConfig\\FileScheme\\UnderLine", L"tool"},
                 {L"UpdateConfig\\Long\\Notice", L"${PATCHPROJECTNAME} x"}},
                {{L"branch7\\name", L"Branch Seven"}});
  }

  // Starts one child and collects its three outputs. A failed child is reported with EXPECT,
  // because ASSERT cannot be used in a function that returns a value.
  NotifyRun Run(const std::wstring& argument, const std::wstring& answer) {
    ScopedVariable log(L"QELTBOX_LOG", folder_ / L"box.log");
    ScopedVariable answers(L"QELTBOX_ANSWER", answer);
    // An empty box string must mean that this run showed nothing, so the log of an earlier run is
    // removed first.
    DeleteFileW((folder_ / L"box.log").c_str());
    HostFolder::Result run = folder_.Run("notify_once", argument);
    EXPECT_EQ(0u, run.exitCode) << run.report;
    return {ReadText(folder_ / L"result.txt"), ReadText(folder_ / L"box.log"), ReadText(folder_ / L"log.txt")};
  }

  HostFolder folder_;
  HostLibrary host_;
};

// Returns what follows " text=" (six characters) up to the end of the line. One line is enough
// because line breaks in a notice arrive as <br>. If no newline follows, the length passed to
// substr is huge and the rest of the string is taken.
std::wstring Shown(const std::wstring& box) {
  size_t at = box.find(L" text=");
  if (at == std::wstring::npos) return L"(nothing shown)";
  size_t end = box.find(L'\n', at);
  return box.substr(at + 6, end - at - 6);
}

TEST_F(NotifyManagerTest, NoticesAndAnswers) {
  const std::wstring link = L"</font><a href=\"http://127.0.0.1:9/help\" underline=\"1\">";
  struct Row {
    const char* name;
    std::wstring argument, answer, shown, result;
    // An empty string still demands the line, but with no particular address, since only the
    // beginning is compared.
    const wchar_t* opened;  // the OpenAddress line, or null when nothing may be opened
  } rows[] = {
      {"link in the middle, Yes", L"5||4|0", L"6",
       L"<font>Error 5 in Game One: see the " + link + L"help page</a><font> now</font>", L"1", kHelp},
      {"link at the end, OK", L"6||0|0", L"1",
       L"<font>Please read the </font><a href=\"https://127.0.0.1:9/end\" underline=\"1\">help page</a>", L"1",
       L"https://127.0.0.1:9/end"},
      {"underline text absent, line breaks, No", L"7||4|1", L"7", L"<font>line one<br>line two</font>", L"0", nullptr},
      {"code 0 without an entry", L"0||0|0", L"1", L"<font>Nothing went wrong</font>", L"1", L""},
      {"other code without an entry", L"99||0|0", L"2", L"<font>Code 99 failed</font>", L"0", nullptr},
      {"named section, branch and patch names", L"0|Launch|4|0|7|Patch X", L"6",
       L"<font>Update Patch X of Branch Seven for Game One</font>", L"1", L""},
      {"replacement too long stays unexpanded", L"0|Long|0|0|0|" + std::wstring(259, L'p'), L"1",
       L"<font>${PATCHPROJECTNAME} x</font>", L"1", L""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NotifyRun run = Run(row.argument, row.answer);
    EXPECT_EQ(row.shown, Shown(run.box));
    EXPECT_NE(std::wstring::npos, run.box.find(L"caption=登录提示")) << run.box;
    EXPECT_NE(std::wstring::npos, run.box.find(L"flag=1")) << run.box;
    EXPECT_EQ(row.result, run.result);
    if (row.opened == nullptr) {
      EXPECT_EQ(std::wstring::npos, run.log.find(L"[CNotifyManager::OpenAddress]")) << run.log;
    } else {
      EXPECT_NE(std::wstring::npos, run.log.find(std::wstring(L"[Update][CNotifyManager::OpenAddress]OpenAddr=") + row.opened))
          << run.log;
    }
  }
  // Type 4 in the request must reach the box unchanged, and the two log lines are compared word
  // for word.
  NotifyRun typed = Run(L"5||4|0", L"7");
  EXPECT_NE(std::wstring::npos, typed.box.find(L"type=4")) << typed.box;
  EXPECT_NE(std::wstring::npos, typed.log.find(L"[Update][CNotifyManager::Notify]Wnd=0 , AppID = 0, ErrorCode=5, Section="));
  EXPECT_NE(std::wstring::npos, typed.log.find(L"CLiveUpdateConfig::GetErrorTips, ErrorCode=5, Key=UnderLine, Tips=help page"));
}

// A notice longer than the box's 259 characters loses plain text, never its markup.
TEST_F(NotifyManagerTest, CutNoticeKeepsItsMarkup) {
  // Code 8 has 222 characters of text and 78 of markup, 300 in all, so 41 characters of plain text
  // must go to reach 259.
  NotifyRun run = Run(L"8||0|0", L"1");
  std::wstring shown = Shown(run.box);
  EXPECT_EQ(259u, shown.size()) << Narrow(shown);
  EXPECT_EQ(0u, shown.find(L"<font>aaaa"));
  EXPECT_NE(std::wstring::npos, shown.find(L"</font><a href=\"http://127.0.0.1:9/help\" underline=\"1\">click here</a><font>"));
  // The last closing tag, seven characters long, must end the string, so the cut may not fall
  // inside or after it.
  EXPECT_EQ(shown.size() - 7, shown.rfind(L"</font>"));
}

TEST_F(NotifyManagerTest, NoBoxOrNoConfiguration) {
  // The answer is Yes in each row, which would give 1 if a box were shown. Without the box the
  // result is 0 even though the default is 1; without the configuration the default itself comes
  // back.
  struct Row {
    const char* name;
    std::wstring argument, result;
    bool shown;
  } rows[] = {
      {"refuse 1378", L"5||4|1|0||refuse 1378", L"0", false},
      {"no configuration, default TRUE", L"5||4|1|0||refuse 0x2000011", L"1", false},
      {"no configuration, default FALSE", L"5||4|0|0||refuse 0x2000011", L"0", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NotifyRun run = Run(row.argument, L"6");
    EXPECT_EQ(row.result, run.result);
    EXPECT_EQ(row.shown, !run.box.empty()) << run.box;
    EXPECT_EQ(std::wstring::npos, run.log.find(L"OpenAddr=http")) << run.log;
  }
}

// What the shell gets: a web address reaches the browser Wine is set to; a path or a file:
// address does not reach the shell at all.
TEST_F(NotifyManagerTest, OnlyWebAddressesReachTheBrowser) {
  std::wstring browserLog = folder_ / L"browser.log";
  std::wstring script = folder_ / L"browser.sh";
  // Created empty first, so the file exists when its Unix path is asked for; the real content
  // needs the translated log path.
  WriteText(script, L"");
  std::string unixScript = UnixPath(script), unixLog = UnixPath(browserLog);
  ASSERT_FALSE(unixScript.empty());
  WriteText(script, L"#!/bin/sh\necho \"$@\" >> '" + std::wstring(unixLog.begin(), unixLog.end()) + L"'\n");
  std::string chmod = "chmod +x '" + unixScript + "'";
  // The script is started as a program, so it needs the execute bit.
  ASSERT_EQ(0, RunLinuxShell(folder_.dir(), chmod).exitCode);

  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\WineBrowser", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &key, nullptr));
  // Type and bytes of the present setting are kept, so it can be put back exactly as it was.
  wchar_t old[1024] = L"";
  DWORD oldSize = sizeof old, oldType = 0;
  bool hadOld = RegQueryValueExW(key, L"Browsers", nullptr, &oldType, reinterpret_cast<BYTE*>(old), &oldSize) == ERROR_SUCCESS;
  std::wstring value(unixScript.begin(), unixScript.end());
  // A REG_SZ size is counted in bytes and includes the terminator.
  RegSetValueExW(key, L"Browsers", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));

  // From here until the registry value is restored the checks are EXPECT, because a failing ASSERT
  // would return and leave the test's script as the browser. The result is 1 although the address
  // is refused: it reports the answer, not the opening.
  NotifyRun unsafe = Run(L"0|Unsafe|4|0", L"6");
  EXPECT_EQ(L"1", unsafe.result);
  EXPECT_NE(std::wstring::npos, unsafe.log.find(L"is not an http or https address")) << unsafe.log;
  NotifyRun file = Run(L"0|FileScheme|4|0", L"6");
  EXPECT_NE(std::wstring::npos, file.log.find(L"is not an http or https address")) << file.log;
  // Runs last, so waiting for its address also gives the two refused ones time to show up in the
  // browser log.
  NotifyRun web = Run(L"5||4|0", L"6");
  EXPECT_EQ(L"1", web.result);
  // The browser is a process Wine starts for the address: slow on a loaded machine.
  bool reached = PumpUntil([&] { return ReadText(browserLog).find(kHelp) != std::wstring::npos; }, 60000);

  if (hadOld) {
    RegSetValueExW(key, L"Browsers", 0, oldType, reinterpret_cast<const BYTE*>(old), oldSize);
  } else {
    RegDeleteValueW(key, L"Browsers");
  }
  RegCloseKey(key);
  EXPECT_TRUE(reached) << Narrow(ReadText(browserLog));
  EXPECT_EQ(std::wstring::npos, ReadText(browserLog).find(L"winver")) << "no path reached the browser";
}

// The text function on its own: line breaks, the font run it adds and the 1,023-character cut,
// which keeps the closing tag.
TEST(QeltMessageBoxImplTest, ConvertsCutsAndPassesTheAnswerOn) {
  // The function gets its box through the factory handle, so that is set before the first call.
  // Null text returns 0, not the answer 7.
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  ::SetFactoryHandle(host.fact);
  TempDir dir;
  ScopedVariable log(L"QELTBOX_LOG", dir / L"box.log");
  ScopedVariable answer(L"QELTBOX_ANSWER", L"7");
  EXPECT_EQ(0, QeltMessageBoxImpl(nullptr, nullptr, L"c", 0));
  EXPECT_EQ(7, QeltMessageBoxImpl(nullptr, L"one\ntwo", L"c", 4));
  EXPECT_EQ(L"<font>one<br>two</font>", Shown(ReadText(dir / L"box.log")));
  DeleteFileW((dir / L"box.log").c_str());
  EXPECT_EQ(7, QeltMessageBoxImpl(nullptr, std::wstring(1100, L'w').c_str(), L"c", 0));
  std::wstring shown = Shown(ReadText(dir / L"box.log"));
  // The tags take 13 characters, which leaves 1,010 of the 1,100 letters; the closing tag starts
  // at 1,016.
  EXPECT_EQ(1023u, shown.size());
  EXPECT_EQ(shown.size() - 7, shown.find(L"</font>"));
  DeleteFileW((dir / L"box.log").c_str());
  // Text that already has a font run is not wrapped again, but its newline is still converted,
  // even after the closing tag.
  EXPECT_EQ(7, QeltMessageBoxImpl(nullptr, L"<font>kept</font>\n", L"c", 0));
  EXPECT_EQ(L"<font>kept</font><br>", Shown(ReadText(dir / L"box.log")));
  host.Control(L"refuse 1378");
  EXPECT_EQ(0, QeltMessageBoxImpl(nullptr, L"text", L"c", 0));
}

// Component 1010 reached by slot number, as a host built elsewhere calls it.
TEST(NotifyManagerSlots, NotifyIsSlotEight) {
  // A virtual method added or moved ahead of these would shift their slots and break callers that
  // use the number.
  ExpectSlotOf({{"INotifyManager::Notify", SlotOf(&INotifyManager::Notify), 8},
                {"IQeltMessageBox::ShowMessageBox", SlotOf(&IQeltMessageBox::ShowMessageBox), 8}});
  HostLibrary host;
  ASSERT_TRUE(host.Load());
  IComponent* manager = host.Create<IComponent>(INotifyManager::DefaultComponentID);
  ASSERT_NE(nullptr, manager);
  EXPECT_EQ(1010u, CallSlot<u32>(manager, 0));
  // The cast gives the null its pointer type, so the call is made with the parameter type Notify
  // expects.
  EXPECT_EQ(0, CallSlot<i32>(manager, 8, static_cast<const stNotifyInfo*>(nullptr))) << "no request, nothing shown";
  CallSlot<void>(manager, 2, 0);
}

}  // namespace
