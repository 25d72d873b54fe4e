// A download applied through the update center, against curl and "unzip -o" timed in one Linux
// shell: a zip of 3,000 files in 60 folders (about 250 MiB) downloaded by the engine (148) from
// nginx on loopback and unpacked into an installed tree by "COPY S F;UNZIP F;", reversible, then
// committed. Both results are compared by the MD5 of every file.
// Usage: bench_update_apply.exe
#include <winsock2.h>

#include <stdio.h>

#include <string>

#include "BenchFiles.h"
#include "BenchNginx.h"
#include "support/HostLibrary.h"
#include "vorel/IDownloadEngine.h"

using namespace Vorel;
using namespace benchhttp;

namespace {

// Both ways a download can end raise done, which is what the wait in main watches. code keeps the
// last error and is not reset between downloads, so a failure in the first one still fails the
// whole run.
class Ends : public IDownloadAndUpdateEvent {
 public:
  i32 GetEventVersion() override { return 1; }
  void OnDownloadSuccess(i32, const DownloadFileList*) override { ++done; }
  void OnDownloadError(i32, u32 c) override { code = c; ++done; }
  void OnProgressChanged(i32, u32, u32, u32, u32) override {}
  void OnProgressVerify(i32, u32, u32, u32, u32) override {}
  void OnProgressFixing(i32, u32, u32, u32, u32) override {}
  void OnProgressUpdating(i32, u32, u32, u32, u32) override {}
  void OnUpdateSuccess(const DownloadFileList*) override {}
  void OnUpdateFail(u32, const DownloadFileList*) override {}
  int done = 0;
  u32 code = 0;
};

// Every file's digest below a folder, in name order.
std::string TreeMd5(const std::string& unixFolder) {
  // The paths are relative to the folder and sorted, so two trees in different places give the
  // same digest if names and contents match. A renamed file changes it too, because md5sum prints
  // the name beside each digest. xargs splits at blanks, so file names must not contain any.
  return Shell("cd '" + unixFolder + "' && find . -type f | sort | xargs md5sum | md5sum | cut -c1-32");
}

}  // namespace

// The reference is timed first, as curl plus unzip. The engine then downloads the same file twice:
// as type "fetch", which only saves it, and as type "bench", which also unpacks it into the game
// folder. The difference between the two gives the update's share.
int main() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  // Update commands act inside the client folder only.
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  g_folder = std::wstring(exe).substr(0, std::wstring(exe).find_last_of(L'\\')) + L"\\bench-apply";
  CreateDirectoryW(g_folder.c_str(), nullptr);
  std::string root = UnixPath(g_folder);
  std::wstring cache = L"Z:\\tmp\\drubase-bench-unzip", archive = cache + L"\\bench.zip";
  CreateDirectoryW(cache.c_str(), nullptr);
  if (GetFileAttributesW(archive.c_str()) == INVALID_FILE_ATTRIBUTES) {
    WriteBytes(cache + L"\\make.py", kMakeZipArchive);
    Shell("python3 '" + UnixPath(cache) + "/make.py' '" + UnixPath(archive) + "'");
  }
  // The archive is linked into www, not copied, so clearing www leaves the cached archive alone.
  // This is also why du is called with -L further down.
  Shell("rm -rf '" + root + "/www' '" + root + "/out' && mkdir -p '" + root + "/www' '" + root + "/out/dl' '" + root +
        "/out/game' '" + root + "/out/ref' && ln -s '" + UnixPath(archive) + "' '" + root + "/www/bench.zip'");
  if (!StartNginx()) {
    printf("nginx did not start (package nginx-light)\n");
    return 1;
  }
  std::wstring game = g_folder + L"\\out\\game", dlw = g_folder + L"\\out\\dl";
  // Each wide character is cut to one byte, so the folder's path has to be plain ASCII.
  std::string local(game.begin(), game.end()), save(dlw.begin(), dlw.end());
  CreateDirectoryW(L"config", nullptr);
  // Only "bench" has a demand list; "fetch" has none, and its local path is the download folder
  // itself.
  WriteBytes(L"config\\Dltype.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DlType>\n  <Default><Http server=\"bench\"/>"
             "<param BandWidth=\"4000000\" TimeOut=\"3600\"/></Default>\n"
             "  <bench><Path ServerPath=\"\" LocalPath=\"" + local + "\"/><demand list=\"DL2TEM " + save +
             ";UNZIP THIS;\"/></bench>\n"
             "  <fetch><Path ServerPath=\"\" LocalPath=\"" + save + "\"/></fetch>\n</DlType>\n");
  // Both types point at the same local server. The port comes from g_port, so this is written
  // after StartNginx.
  WriteBytes(L"config\\DlPredefined.xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<predefined><http><bench count=\"1\"><server ip=\"127.0.0.1\" "
             "port=\"" + std::to_string(g_port) + "\"/></bench><fetch count=\"1\"><server ip=\"127.0.0.1\" "
             "port=\"" + std::to_string(g_port) + "\"/></fetch></http></predefined>\n");
  DeleteFileW(L"config\\CacheConfig.xml");
  DeleteFileW(L"config\\DLScript.xml");

  printf("nginx on 127.0.0.1:%u\n", g_port);
  // ref.zip is saved beside the ref folder, not in it, so it does not enter the digest of the
  // tree.
  double curl = Timed("curl -s -o '" + root + "/out/ref.zip' '" + Url("bench.zip") + "'");
  double unzip = Timed("cd '" + root + "/out/ref' && unzip -o -q ../ref.zip");
  double reference = curl + unzip;
  Shell("rm -f '" + root + "/out/ref.zip'");

  HostLibrary host;
  IDownloadEngine* engine = host.Load() ? host.Create<IDownloadEngine>(IDownloadEngine::DefaultComponentID) : nullptr;
  if (engine == nullptr) {
    printf("no engine\n");
    return 1;
  }
  Ends ends;
  engine->AddEventSink(&ends, 0);
  // The download alone: a type whose file stays where it was saved, so nothing is applied.
  auto timedDownload = [&](const wchar_t* type) {
    // done is cleared before the call, so an end reported early is not lost. The loop handles
    // waiting messages and then sleeps for at most 5 ms, so the time can run over by about that
    // much. An id of zero or less skips the wait.
    ends.done = 0;
    double start = Now();
    i32 id = engine->Download(type, L"bench.zip", 0xFFFFFFFF, 0, 4, 0);
    while (id > 0 && ends.done == 0) {
      Pump();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return Now() - start;
  };
  double fetch = timedDownload(L"fetch");
  // Removes the first download's file so that the second one starts with an empty download folder.
  Shell("rm -f '" + root + "/out/dl/bench.zip'");
  double ours = timedDownload(L"bench");
  if (ends.code != 0) {
    printf("  the list failed with 0x%08X (log lines in update_apply.log)\n", ends.code);
    std::wstring log = host.LogText();
    // The log is written as raw wchar_t, so the file is UTF-16 without a byte order mark.
    FILE* f = _wfopen(L"update_apply.log", L"wb");
    if (f != nullptr) {
      fwrite(log.data(), sizeof(wchar_t), log.size(), f);
      fclose(f);
    }
  }
  bool same = TreeMd5(UnixPath(game)) == TreeMd5(root + "/out/ref");
  printf("download and apply of %s\n", Shell("du -hL '" + root + "/www/bench.zip' | cut -f1").c_str());
  printf("  engine + update center   %8.2f s  %s\n", ours, ends.code == 0 ? "ok" : "FAILED");
  printf("    of which the download    %8.2f s (the download alone, run before)\n", fetch);
  // An estimate from two separate downloads: 9 s in all and 3 s for the download alone leave 6 s
  // for the update.
  printf("    and the update           %8.2f s\n", ours - fetch);
  printf("  curl + unzip -o          %8.2f s\n", reference);
  printf("    curl %.2f s, unzip -o %.2f s\n", curl, unzip);
  // Below 1x the engine is faster: 10 s against a reference of 3 s plus 5 s gives 1.25x.
  printf("  trees equal: %s; ours / reference: %.2fx (goal 1.5x or less)\n", same ? "yes" : "NO", ours / reference);
  // The sink is a local of main, so it is taken out while the engine still exists and before ends
  // goes out of scope.
  engine->RemoveEventSink(&ends);
  engine->Release(0);
  StopNginx();
  // Success needs no error code and equal trees; the time ratio plays no part.
  return ends.code == 0 && same ? 0 : 1;
}
