// Unpacking a zip of a few hundred MiB and a few thousand files: the zip utility 67 against
// unzip and Python's zipfile on the same archive in the same run.
#include <windows.h>

#include <stdio.h>

#include <string>

#include "BenchFiles.h"
#include "vorel/Exports.h"
#include "vorel/IZipUtility.h"

using namespace Vorel;

// Each of three rounds unpacks the same archive with all three tools in turn into the same out
// folder, and the smallest time of each tool is printed.
int main() {
  std::wstring folder = L"Z:\\tmp\\drubase-bench-unzip";
  CreateDirectoryW(folder.c_str(), nullptr);
  std::string unix = UnixPath(folder);
  std::wstring archive = folder + L"\\bench.zip";
  // The archive is kept between runs; delete bench.zip to have it built again.
  if (GetFileAttributesW(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WriteBytes(folder + L"\\make.py", kMakeZipArchive);
    RunShell(folder, "python3 '" + unix + "/make.py' '" + unix + "/bench.zip'", 600);
  }
  IZipUtility* zip = static_cast<IZipUtility*>(::CreateComponent(67, 0));
  if (zip == nullptr || GetFileAttributesW(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
    printf("unzip bench: no archive or no zip utility\n");
    return 1;
  }
  i32 count = zip->GetItemCount(archive.c_str());
  std::string clean = "rm -rf '" + unix + "/out'";
  double ours = 1e9, unzipTime = 1e9, python = 1e9;
  i32 ok = 1;
  for (int round = 0; round < 3; ++round) {
    // Emptying the folder before each tool, outside the timing, makes all of them create files
    // instead of overwriting.
    RunShell(folder, clean, 120);
    double t0 = Now();
    // This is a bitwise and on an i32, so one result of 0 clears ok for all later rounds.
    ok &= zip->UnzipFile(archive.c_str(), (folder + L"\\out").c_str(), 0);
    double t = Now() - t0;
    if (t < ours) ours = t;
    RunShell(folder, clean, 120);
    double u = TimedShell(folder, "unzip -q -o '" + unix + "/bench.zip' -d '" + unix + "/out'");
    // A figure of zero or less is skipped, as it would otherwise win as the smallest.
    if (u > 0 && u < unzipTime) unzipTime = u;
    RunShell(folder, clean, 120);
    double p = TimedShell(folder, "python3 -c \"import zipfile; zipfile.ZipFile('" + unix + "/bench.zip').extractall('" +
                                      unix + "/out')\"");
    if (p > 0 && p < python) python = p;
  }
  RunShell(folder, clean, 120);
  std::string size = RunShell(folder, "unzip -l '" + unix + "/bench.zip' | tail -1 | awk '{print $1}'", 60);
  // The last line of "unzip -l" starts with the total unpacked bytes, so this is not the archive's
  // size: 104857600 gives 100 MiB.
  double mib = atof(size.c_str()) / 1048576.0;
  printf("unzip of %d files, %.0f MiB (best of 3): ours %.2f s, unzip %.2f s, python zipfile %.2f s%s\n", count, mib,
         ours, unzipTime, python, ok ? "" : " (ours FAILED)");
  zip->Release(0);
  return 0;
}
