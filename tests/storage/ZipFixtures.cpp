/*
 * Fills a fresh folder with test archives by running a Python script as a Linux process, then
 * waits for a "ready" or "failed" file that tells how it ended; the outcome is kept in ok_ and
 * error_.
 */
#include "ZipFixtures.h"

#include <stdlib.h>
#include <windows.h>

#include "support/Pump.h"

namespace {
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ScriptPath(const char* script) {
  // Starts from the source path, so the working directory does not matter.
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of("/\\")) + "/fixtures/" + script;
}
}  // namespace

ZipFixtures::ZipFixtures(const char* which, const char* script) {
  std::string unix = UnixPath(dir_.path());
  if (unix.empty()) {
    error_ = L"no Unix path for the temporary folder";
    return;
  }
  if (!StartLinuxProgram("/usr/bin/python3 " + ScriptPath(script) + " " + unix + " " + which)) {
    error_ = L"cannot start /usr/bin/python3 (package python3)";
    return;
  }
  std::wstring ready = dir_ / L"ready", failed = dir_ / L"failed";
  PumpUntil([&] { return Exists(ready) || Exists(failed); }, 60000);
  ok_ = Exists(ready);
  if (!ok_) {
    std::string text = TempDir::Read(failed);
    error_ = L"make_zips.py failed: " + std::wstring(text.begin(), text.end());
  }
}
