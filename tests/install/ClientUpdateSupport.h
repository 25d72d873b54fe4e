#pragma once
// The client update as a launcher runs it: component 1014 through the exports, the stand-in
// version server answering from nginx, the library's download engine, the zip type and the
// stand-in installer carried in the downloaded package. The host sits in the client's "QELT"
// folder (installrelativepath ".."), so the install folder is the folder above it.
#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "framework/EventImpl.h"
#include "support/HostFolder.h"
#include "support/HostLibrary.h"
#include "support/Peer.h"
#include "vorel/ICommonVersionUpdater.h"

typedef std::vector<std::pair<std::wstring, std::string>> TreeFiles;  // relative path, bytes

// ---- parent side -------------------------------------------------------------------------------

// nginx serving {dir}\www, and the files a test puts there.
class ClientServer {
 public:
  bool Start();
  const std::string& error() const { return error_; }
  unsigned short port() const { return nginx_.port(); }
  std::wstring Www() const { return www_; }
  std::wstring Url(const std::wstring& relative) const;
  bool Put(const std::wstring& relative, const std::string& bytes) const;
  // The GET lines of the access log that name the path.
  size_t Gets(const std::wstring& relative) const;

 private:
  Peer nginx_;
  std::wstring dir_, www_;
  std::string error_;
};

// A zip archive of the files (Python's zipfile, deflated).
std::string ZipBytes(const TreeFiles& files);
// The stand-in installer with a script in its trailer: what the test serves as an installer.
std::string InstallerPackage(const std::string& script);
// A script line that writes the file with these bytes (the bytes follow the line).
std::string Payload(const std::wstring& relative, const std::string& bytes);
// "QELT\mmog_data.xml" of a client at this version.
std::string MmogData(const std::string& version);
// The 64-bit version of "a.b.c.d", in decimal as the server script writes it.
std::string VersionNumber(const std::string& version);
// A package line of the server script for a file the server holds (MD5 of bytes).
std::string PackageLine(unsigned strategy, const std::string& version, const std::wstring& name,
                        const std::wstring& url, const std::string& bytes, unsigned speedLimit = 100000);
std::string PackageLineWithMd5(unsigned strategy, const std::string& version, const std::wstring& name,
                               const std::wstring& url, const std::string& md5, size_t size,
                               unsigned speedLimit = 100000);

// The old client: "QELT\mmog_data.xml" at version and the files, under the host folder's root.
void WriteTree(const HostFolder& folder, const TreeFiles& files);
// MD5 of every file under the folder (relative path -> hex), leaving out what skip accepts.
std::vector<std::pair<std::wstring, std::string>> Md5Tree(const std::wstring& folder,
                                                           const std::function<bool(const std::wstring&)>& skip);
std::vector<std::pair<std::wstring, std::string>> Md5List(const TreeFiles& files);

// ---- child side --------------------------------------------------------------------------------

// What the host sees: each event one line; progress records counted apart.
class UpdaterSink : public Vorel::IEventImpl<Vorel::IVersionUpdaterEvent, 1> {
 public:
  void OnVersionUpdateSuccess(Vorel::stBranchesBaseInfo* branches) override;
  void OnVersionUpdateFail(Vorel::stBranchesBaseInfo* branches, Vorel::u32 code, const wchar_t* text) override;
  void OnVersionUpdateReserved() override { events.push_back(L"reserved"); }
  void OnVersionUpdateTasksStarted() override { events.push_back(L"tasks started"); }
  void OnVersionUpdateProgress(Vorel::stFreshUIData* data) override;
  void OnVersionServerConnected() override { events.push_back(L"connected"); }
  void OnVersionServerConnectEnd() override { events.push_back(L"connect end"); }
  void OnPackageInfoFileReady(const wchar_t* text) override;
  void OnVersionUpdateDownloadFinished() override;
  void OnBeforeUpdateRequest(Vorel::i32* pbContinue) override;
  void OnVersionServerError(Vorel::i32* pb, Vorel::u32 code) override;
  void OnSelfUpdateRequired() override;
  void OnClientServerText(const wchar_t* text) override;
  void OnClientServerValue(Vorel::u32 value) override;
  void OnSafeServerText(const wchar_t* text) override;
  void OnSafeServerValue(Vorel::u32 value) override;
  void OnVersionUpdateAskUser(Vorel::u32 appId, Vorel::i32* pbChoice) override;
  void OnVersionUpdateFileName(const wchar_t* text) override;
  void OnLiveUpdateStarting() override { events.push_back(L"live starting"); }
  void OnVersionUpdateSizeNotice(Vorel::u32, Vorel::u32, Vorel::u32) override { events.push_back(L"size notice"); }

  std::vector<std::wstring> events;
  std::vector<std::wstring> fileNames;
  std::vector<std::wstring> branchNames;  // of the final event's status list
  int ends = 0;
  int progress = 0;
  Vorel::i32 answer = 1;
  Vorel::ICommonVersionUpdater* updater = nullptr;  // StartUpdateClient on download finished
  std::function<void(const wchar_t*)> onFileName;
};

// One client update in the child: the configuration written, VERSERVER_SCRIPT pointed at the
// address, component 1014 created with the sink.
class ClientUpdateHost {
 public:
  // Values of "updateconfig.cfg" and "commonconfig.cfg" beyond the common ones.
  explicit ClientUpdateHost(const std::vector<std::pair<std::wstring, std::wstring>>& update = {},
                            const std::vector<std::pair<std::wstring, std::wstring>>& common = {});
  ~ClientUpdateHost();
  bool ok() const { return ok_; }
  HostLibrary& library() { return host_; }
  // Creates a fresh 1014 (releasing the last) and runs UpdateClient against the address until an
  // end event and a little after; the result of UpdateClient.
  Vorel::i32 Run(const std::wstring& serverAddress, unsigned long waitMs = 60000);
  // From here on the factory serves this program's own components, with the installer check
  // every checkMs (the test hook of the installer type).
  void UseOwnComponents(unsigned long checkMs);
  // A value of "commonconfig.cfg", as section\\key.
  bool SetCommon(const std::wstring& path, const std::wstring& value);
  Vorel::VERSIONSERVERERRORINFO error = {};
  UpdaterSink sink;
  Vorel::ICommonVersionUpdater* updater = nullptr;

 private:
  HostLibrary host_;
  bool ok_ = false;
  bool own_ = false;
};

// The install folder (the host folder's parent) and a path below it, in the child.
std::wstring InstallPath(const std::wstring& relative = L"");
// Version texts of "config\version.cfg" of the host, oldest first.
std::vector<std::wstring> VersionHistory();
void SeedVersionHistory(const std::vector<std::wstring>& versions);
// The stand-in installer's call log in the host folder, line by line.
std::vector<std::string> InstallerLines();
