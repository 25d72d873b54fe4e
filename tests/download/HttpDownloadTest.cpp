// The HTTP protocol handler (142) as a host drives it through DruBase.dll, against nginx,
// directly and through tinyproxy and microsocks: whole files, resumes, refused resumes, answers
// that are no file, and the download records in "config\CacheConfig.xml".
#include <gtest/gtest.h>

#include <algorithm>

#include "HttpTestSupport.h"

using namespace httptest;

namespace {

const u32 kVersion = 7;

struct NginxCase {
  const char* name;
  std::string served;      // the file on the server ("" for none)
  const char* urlPath;     // below the server root
  std::string onDisk;      // the download file before the run (absent when "-")
  u32 recordedSize;        // a record of version kVersion with this size, 0 for none
  std::string outcome;
  std::string after;       // the download file afterwards ("-" when it must be gone)
};

}  // namespace

TEST(HttpDownload, AgainstNginx) {
  const std::string file = Pattern(0, 300000);
  const std::string other = Pattern(5, 300000);
  std::vector<NginxCase> cases = {
      {"a whole file (200)", file, "/f/a.bin", "-", 0, "success", file},
      {"a resume (Range, 206)", file, "/f/a.bin", file.substr(0, 120000), 300000, "success", file},
      {"a resume from one byte before the end", file, "/f/a.bin", file.substr(0, 299999), 300000, "success", file},
      {"a file larger than its record starts over", file, "/f/a.bin", other + "xx", 300000, "success", file},
      {"an empty file that exists is kept and asked whole", file, "/f/a.bin", "", 300000, "success", file},
      {"a file without record starts over", file, "/f/a.bin", other.substr(0, 1000), 0, "success", file},
      {"a resume past the server's end (416)", file, "/f/a.bin", other.substr(0, 250000) + other, 600000,
       Fail(kHttpErrResumeMismatch), "-"},
      {"a missing file (404)", "", "/f/missing.bin", other.substr(0, 1000), 300000, Fail(kHttpErrBadStatus), "-"},
      {"a folder without its slash (301)", file, "/f", other.substr(0, 1000), 300000, Fail(kHttpErrBadStatus), "-"},
      {"an empty file on the server", "", "/f/empty.bin", "-", 0, "success", ""},
      {"a server that ignores Range (200) starts over", file, "/norange/a.bin", file.substr(0, 100000), 300000,
       "success", file},
  };
  Peer nginx;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "f\\a.bin", file);
  ServeFile(nginx, "f\\empty.bin", "");
  ServeFile(nginx, "norange\\a.bin", file);
  for (const NginxCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunDir dir;
    std::wstring target = dir / L"dl\\a.bin.TEM";
    Handler handler;
    CreateDirectoryW((dir / L"dl").c_str(), nullptr);
    if (c.onDisk != "-") WriteBytes(target, c.onDisk);
    if (c.recordedSize != 0) {
      ASSERT_TRUE(StoreRecord(handler.host, target, kVersion, c.recordedSize));
    }
    DWORD start = GetTickCount();
    EXPECT_EQ(c.outcome, handler.Run(Url(nginx.port(), Widen(c.urlPath)), target, kVersion));
    EXPECT_EQ(1, handler.result);
    EXPECT_EQ(1u, handler.sink.events.size());
    EXPECT_FALSE(handler.sink.offThread);
    // An empty file ends with its header, not with nginx's keep-alive time-out.
    EXPECT_LT(GetTickCount() - start, 10000u);
    if (c.after == "-") {
      EXPECT_FALSE(Exists(target));
    } else {
      EXPECT_TRUE(ReadBytes(target) == c.after) << "file differs, " << ReadBytes(target).size() << " bytes";
    }
    if (c.outcome == "success" && !c.after.empty()) {
      ASSERT_FALSE(handler.sink.progress.empty());
      EXPECT_EQ(std::make_pair(static_cast<u32>(c.after.size()), static_cast<u32>(c.after.size())),
                handler.sink.progress.back());
      std::string version, size;
      ASSERT_TRUE(ReadRegistryEntry(target, &version, &size));
      EXPECT_EQ("7", version);
      EXPECT_EQ(std::to_string(c.after.size()), size);
    }
  }
}

// Through an HTTP proxy (type 3) and a SOCKS5 proxy (type 1), whole and resumed.
TEST(HttpDownload, ThroughProxies) {
  const std::string file = Pattern(0, 200000);
  Peer nginx, tinyproxy, microsocks;
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "a.bin", file);
  ASSERT_TRUE(StartTinyproxy(tinyproxy));
  ASSERT_TRUE(StartMicrosocks(microsocks));
  struct Row {
    const char* name;
    ProxyInfo proxy;
    size_t onDisk;
  } rows[] = {
      {"tinyproxy, whole", MakeProxy(kProxyHttp, tinyproxy.port()), 0},
      {"tinyproxy, resumed", MakeProxy(kProxyHttp, tinyproxy.port()), 70000},
      {"microsocks, whole", MakeProxy(kProxySocks5, microsocks.port()), 0},
      {"microsocks, resumed", MakeProxy(kProxySocks5, microsocks.port()), 90000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunDir dir;
    std::wstring target = dir / L"a.bin";
    Handler handler;
    if (row.onDisk != 0) {
      WriteBytes(target, file.substr(0, row.onDisk));
      ASSERT_TRUE(StoreRecord(handler.host, target, 3, static_cast<u32>(file.size())));
    }
    EXPECT_EQ(1, handler.h->SetProxy(&row.proxy));
    EXPECT_EQ("success", handler.Run(Url(nginx.port(), L"/a.bin"), target, 3));
    EXPECT_TRUE(ReadBytes(target) == file);
    EXPECT_TRUE(handler.LogHas(row.onDisk != 0 ? L"Range: bytes=" + std::to_wstring(row.onDisk) + L"-"
                                               : L"GET "));
    // An HTTP proxy is asked for the absolute form, a SOCKS5 tunnel carries the path only.
    EXPECT_EQ(row.proxy.ProxyType == kProxyHttp, handler.LogHas(L"GET http://127.0.0.1:"));
  }
}

// The example of a download broken after 400,000 of 1,000,000 bytes, resumed from nginx, then
// found complete.
TEST(HttpDownload, BrokenDownloadResumesAndIsThenFoundComplete) {
  const std::string file = Pattern(0, 1000000);
  Peer breaking, nginx;
  ASSERT_TRUE(StartHttpPeer(breaking, {"h,s" + Pct(Head200("Content-Length: 1000000\r\n")) + ",b0:400000,p300,c"}));
  ASSERT_TRUE(StartNginx(nginx));
  ServeFile(nginx, "big.bin", file);
  RunDir dir;
  std::wstring target = dir / L"big.bin.TEM";
  std::string version, size;
  {
    Handler first;
    EXPECT_EQ(Fail(kHttpErrClosedEarly), first.Run(Url(breaking.port(), L"/big.bin"), target, 7));
    EXPECT_TRUE(ReadBytes(target) == file.substr(0, 400000));
    ASSERT_TRUE(ReadRegistryEntry(target, &version, &size));
    EXPECT_EQ("7", version);
    EXPECT_EQ("1000000", size);
  }
  {
    Handler second;
    EXPECT_EQ("success", second.Run(Url(nginx.port(), L"/big.bin"), target, 7));
    EXPECT_TRUE(second.LogHas(L"Range: bytes=400000-"));
    EXPECT_TRUE(ReadBytes(target) == file);
    ASSERT_FALSE(second.sink.progress.empty());
    EXPECT_EQ(std::make_pair(1000000u, 1000000u), second.sink.progress.back());
  }
  {
    Handler third;
    EXPECT_EQ("", third.Run(Url(nginx.port(), L"/big.bin"), target, 7));
    EXPECT_EQ(0, third.result);
    EXPECT_TRUE(third.sink.events.empty());
  }
  // The temporary file was moved to its final name: still complete.
  ASSERT_TRUE(MoveFileW(target.c_str(), (dir / L"big.bin").c_str()));
  {
    Handler moved;
    EXPECT_EQ("", moved.Run(Url(nginx.port(), L"/big.bin"), target, 7));
    EXPECT_EQ(0, moved.result);
  }
  ASSERT_TRUE(ReadRegistryEntry(target, &version, &size));
  EXPECT_EQ("1000000", size);
  // nginx served one request: the resume; the complete file asked for nothing.
  std::string access = nginx.ReadFile("access.log");
  EXPECT_EQ(1, std::count(access.begin(), access.end(), '\n')) << access;
}
