/*
 * Builds zip fixtures and a reference tree by running Python and unzip in a Linux shell, and
 * searches Windows folders for names that should be gone. Shell runs work in a scratch folder of
 * their own and reach the test's files by Unix path, and a failed run is reported as a test
 * failure along with its output. The search is plain Win32 and needs no shell.
 */
#include "UnzipTestSupport.h"

#include <gtest/gtest.h>
#include <wctype.h>

#include "support/HostFolder.h"
#include "support/LinuxProcess.h"
#include "support/LinuxShell.h"

namespace unziptest {

// A None payload becomes a folder entry: the upper 16 bits of external_attr hold the Unix mode of
// a directory with rights 755, and 0x10 is the DOS directory bit.
const char kZipHelpers[] =
    "def zipOf(name, entries, method=zipfile.ZIP_DEFLATED):\n"
    "    os.makedirs(os.path.dirname(os.path.join(d, name)), exist_ok=True)\n"
    "    with zipfile.ZipFile(os.path.join(d, name), 'w', method) as z:\n"
    "        for entry, data in entries:\n"
    "            if data is None:\n"
    "                info = zipfile.ZipInfo(entry)\n"
    "                info.external_attr = (0o40755 << 16) | 0x10\n"
    "                z.writestr(info, b'')\n"
    "            else:\n"
    "                z.writestr(entry, data)\n";

void RunPython(const TempDir& folder, const std::string& code) {
  TempDir scratch;
  // The quoted 'EOF' keeps the shell from expanding $ or backslashes in the Python code, so the
  // code must not hold a line that is just EOF. The path stands in single quotes and must not
  // contain one.
  std::string script = "cat > make.py <<'EOF'\nimport os, sys, zipfile, struct\nd = sys.argv[1]\n" +
                       std::string(kZipHelpers) + code + "\nEOF\npython3 make.py '" + UnixPath(folder.path()) + "'\n";
  ShellRun run = RunLinuxShell(scratch, script);
  EXPECT_TRUE(run.finished && run.exitCode == 0) << "python3: " << run.output;
}

Manifest UnzipReference(const std::wstring& tree, const std::wstring& archive) {
  TempDir scratch;
  std::string unixTree = UnixPath(tree), unixArchive = UnixPath(archive);
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is the
  // name.
  std::string name = unixArchive.substr(unixArchive.find_last_of('/') + 1);
  // The archive is removed before unpacking, so an entry of the same name inside it would still
  // appear in ref. With -f a missing file is no error, which covers an archive outside the tree,
  // and && lets the first failing step decide the exit code.
  std::string script = "cp -a '" + unixTree + "' ref && cp '" + unixArchive + "' a.zip && rm -f 'ref/" + name +
                       "' && unzip -o -q a.zip -d ref\n";
  ShellRun run = RunLinuxShell(scratch, script);
  EXPECT_TRUE(run.finished && run.exitCode == 0) << "unzip (package unzip): " << run.output;
  return ManifestOf(scratch / L"ref");
}

namespace {
bool EndsWith(const std::wstring& name, const std::wstring& end) {
  // Without this test the pointer below would start before the string when the name is shorter
  // than the ending.
  if (name.size() < end.size()) return false;
  return _wcsicmp(name.c_str() + name.size() - end.size(), end.c_str()) == 0;
}

void Walk(const std::wstring& folder, std::string* found) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring name = data.cFileName;
    // Following these two would make the recursion run in circles.
    if (name == L"." || name == L"..") continue;
    std::wstring full = folder + L"\\" + name;
    // A folder whose own name matches is listed and still searched below.
    if (EndsWith(name, L".bkp") || EndsWith(name, L".Folder")) *found += Narrow(full) + "\n";
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) Walk(full, found);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}
}  // namespace

std::string Leftovers(const std::wstring& folder) {
  std::string found;
  Walk(folder, &found);
  return found;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace unziptest
