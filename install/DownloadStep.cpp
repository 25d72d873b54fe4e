/*
 * Downloads a list of update packages one at a time and hands each finished file to a hash check.
 * StartDownload copies the list and sets an iterator to the current package; DownloadPackages then
 * either takes a file already on disk or builds a parameter object, registers it with the engine
 * and starts a task. The engine answers through OnDownloadSuccess and OnDownloadError, which act
 * only on the task in currentTaskId_. An error replaces the engine and tries again until the retry
 * count runs out. Event sinks can finalize the step during a callback, so several methods check
 * IsFinalized before they go on.
 */
#include "install/DownloadStep.h"

#include <winsock2.h>

#include "download/DownloaderWindow.h"
#include "framework/StringManipulate.h"
#include "install/PackageUrl.h"
#include "storage/LiveUpdateConfig.h"

namespace Vorel {

namespace {

// Every package goes under the empty download type: it only ties the registered parameter
// object to the download.
const wchar_t kDownloadType[] = L"";
// The "invalid" top-level domain is reserved and does not resolve in public DNS, so a default
// endpoint fills its field without leading to a real server.
const wchar_t kDefaultPeerHost[] = L"p2p.invalid";  // no peer-to-peer service is known by default
enum : u16 {
  kDefaultHttpPort = 80,
  kDefaultPeerUdpPort = 8000,
  kDefaultPeerTcpPort = 443,
  kDefaultStunPort = 8000,
  kDefaultNetUdpPort = 8000,
  kDefaultNetTcpPort = 80,
  kDefaultOnlineUdpPort = 8000,
  kDefaultOnlineTcpPort = 443,
  kDefaultServicePort = 443,
};
// Array sizes including the terminating null. Endpoint and InitDownloadConfig therefore pass one
// less as the number of characters to copy, for example 31 for a short host.
enum : i32 { kShortHostChars = 32, kLongHostChars = 256, kAddressHostChars = 64, kAnsiHostBytes = 128 };
enum : u32 { kP2PMechanism = 1 };

// An endpoint from the package when it names a host, else the default (host and port).
void Endpoint(const std::wstring& host, u16 port, wchar_t* outHost, i32 hostChars, u16* outPort, u16 defaultPort) {
  // Host and port are chosen together. A package that gives a port but no host gets the default
  // port too, so its port is never paired with the default host.
  StringOps::SafeStrNCopy(outHost, hostChars, host.empty() ? kDefaultPeerHost : host.c_str(), hostChars - 1);
  *outPort = host.empty() ? defaultPort : port;
}

}  // namespace

// The sinks and the window set up here are undone in Uninit. ReplaceEngine has to repeat the
// engine's sink registration, because a new engine knows nothing of this object.
CDownloadStep::CDownloadStep() : m_pDownloadEngine(new EnginePtr()) {
  if (Engine()) Engine()->AddEventSink(static_cast<IDownloadAndUpdateEvent*>(this), 0);
  if (verifier_) verifier_->AddEventSink(static_cast<ISecurityVerifierEvent*>(this), 0);
  CreateCheckCrcWindow();
}

// Joins folder and name without checking either: "C:\patch" and "a.zip" give "C:\patch\a.zip". The
// check that the name has no path in it is made in DownloadPackages, which must come first for any
// name from a server.
void CDownloadStep::PatchPath(const std::wstring& name, wchar_t* out, i32 outLen) {
  wchar_t folder[kPathChars] = L"";
  CLiveUpdateConfig::GetPatchSavePath(folder, kPathChars);
  StringOps::SafeFormat(out, outLen, 1, L"%s\\%s", folder, name.c_str());
}

void CDownloadStep::StartDownload(const VECPACKAGESINFO* packages) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Update][CDownloadStep::StartDownload]");
  if (packages == nullptr || packages->empty()) {
    LogInfo(L"[Update][CDownloadStep::DownloadStep]vecPackagesInfo.empty() = TRUE, OnDownloadAllSuccess");
    Fire(&IDownloadStepEvent::OnDownloadAllSuccess);
    return;
  }
  // Must run before the total is computed, since it sets m_dwTotalSize and progress_ back to zero.
  // It also fires an event, and a sink may finalize the step there, hence the check that follows.
  DownloadStepInitUI();
  if (IsFinalized()) return;
  // A new task: the worker of an older check must not report into it.
  StopWorker();
  checkPending_ = false;
  m_vecPackagesInfo = *packages;
  // The assignment above invalidates any iterator into the old list, so this one has to be taken
  // again after it.
  m_itPackagesInfo = m_vecPackagesInfo.begin();
  u64 total = 0;
  for (const stPackageInfo& p : m_vecPackagesInfo) total += p.dwFileSize;
  m_dwTotalSize = static_cast<u32>(total);
  progress_.dwTotalFileSize = m_dwTotalSize;
  LogInfo(L"[Update][CDownloadStep::DownloadStep]m_dwTotalSize = %d", m_dwTotalSize);
  startTick_ = GetTickCount64();
  DownloadPackages();
}

void CDownloadStep::DownloadStepInitUI() {
  // Zeroed apart from the step, so sinks see a fresh display. The event goes out before the
  // counters below are reset.
  stFreshUIData fresh = {};
  fresh.CurrentStep = ENM_LIVEUPDATESTEP_DOWNLOAD;
  LogInfo(L"[Update][CDownloadStep::DownloadStepInitUI]CurrentStep = ENM_LIVEUPDATESTEP_DOWNLOAD");
  Fire(&IDownloadStepEvent::OnDownloadFreshUI, &fresh);
  progress_ = stFreshUIData();
  currentTaskId_ = 0;
  m_dwTotalSize = 0;
  m_nDownloadTimeoutTryCount = 0;
  highestSingle_ = highestTotal_ = 0;
  md5RetryCount_ = 0;
  localPackagePath_[0] = L'\0';
}

void CDownloadStep::DownloadPackages() {
  LogInfo(L"[Update][CDownloadStep::DownloadPackages]");
  if (!HasCurrentPackage()) {
    LogInfo(L"[Update][CDownloadStep::DownloadPackages]Download all Success");
    return;
  }
  alreadyPresent_ = false;
  // The name comes from the server and is joined to the patch folder for the download, the
  // header write and the delete: it must stay a plain name there.
  if (!IsPlainPackageName(m_itPackagesInfo->strFileName)) {
    LogError(L"[Update][CDownloadStep::DownloadPackages]FileName = %s leaves the patch folder or names a device, "
             L"ERROR_DOWNLOAD_CREATEINITDOWNLOADCONFIG_FAIL",
             m_itPackagesInfo->strFileName.c_str());
    Fail(kStepErrCreateConfig, m_itPackagesInfo->strFileName.c_str());
    return;
  }
  // Being present is not enough: the file still goes through HandleDownloadSuccess and its hash
  // check, as a downloaded one does.
  if (CheckIsDownloadFileExist()) {
    LogInfo(L"[Update][CDownloadStep::DownloadPackages]CheckIsDownloadFileExist = TRUE, OnDownloadSuccess");
    alreadyPresent_ = true;
    // No task ran, so the current id is passed back in simply to meet the handler's comparison
    // with currentTaskId_.
    HandleDownloadSuccess(currentTaskId_);
    return;
  }
  if (!CreateAndInitDownloadConfig()) {
    LogError(L"[Update][CDownloadStep::DownloadPackages]CreateAndInitDownloadConfig Fail(%s)! "
             L"ERROR_DOWNLOAD_CREATEINITDOWNLOADCONFIG_FAIL",
             m_itPackagesInfo->strFileName.c_str());
    Fail(kStepErrCreateConfig, m_itPackagesInfo->strFileName.c_str());
    return;
  }
  DownloadOnePackage();
}

bool CDownloadStep::CheckIsDownloadFileExist() {
  wchar_t path[kPathChars] = L"";
  PatchPath(m_itPackagesInfo->strFileName, path, kPathChars);
  wchar_t full[kPathChars] = L"";
  // A path that cannot be expanded counts as a missing file, which leads to a download and not to
  // an error. A folder of the same name is ruled out on the next line.
  DWORD attributes = GetFullPath(path, full, kPathChars) ? GetFileAttributesW(full) : INVALID_FILE_ATTRIBUTES;
  bool exists = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  LogInfo(L"[Update][CDownloadStep::CheckIsDownloadFileExist]%s exist is %d", path, exists ? 1 : 0);
  return exists;
}

// On success the object is the current parameter object and registered with the engine.
bool CDownloadStep::CreateAndInitDownloadConfig() {
  // Unregisters the previous object first. The new one becomes config_ only after both
  // initialisations succeed, so a failure leaves no current object and nothing new registered.
  ReleaseConfig();
  std::unique_ptr<ConfigPtr> config(new ConfigPtr());
  if (!config->Get()) return false;
  std::unique_ptr<DownloadParamBlock> block(new DownloadParamBlock());
  if (!InitDownloadConfig(block.get(), &*m_itPackagesInfo) || !(*config)->Init(block.get())) return false;
  config_ = std::move(config);
  if (Engine()) Engine()->RegisterDownloader(kDownloadType, config_->Get());
  return true;
}

bool CDownloadStep::InitDownloadConfig(DownloadParamBlock* block, stPackageInfo* package) {
  std::wstring host, serverPath;
  u16 port = kDefaultHttpPort;
  if (!SplitDownloadUrlString(package->strUrl.c_str(), &host, &serverPath, &port)) return false;
  StringOps::SafeStrNCopy(block->ServerPath, kServerPathChars, serverPath.c_str(), kServerPathChars - 1);
  wchar_t folder[kPathChars] = L"";
  CLiveUpdateConfig::GetPatchSavePath(folder, kPathChars);
  // Both paths hold only the folder. The file name reaches the engine separately, as an argument
  // of Download.
  StringOps::SafeStrCopy(block->LocalPath, kLocalPathChars, folder);
  StringOps::SafeStrCopy(block->SubstituteFilename, kLocalPathChars, folder);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]Filename=%s, SaveFilename=%s, SubstituteFilename=%s",
          block->ServerPath, block->LocalPath, block->SubstituteFilename);

  block->IPPortPacketCount = 1;
  IPPortPacket& address = block->IPPortPackets[0];
  StringOps::SafeStrNCopy(address.host, kAddressHostChars, host.c_str(), kAddressHostChars - 1);
  address.port = port;
  char ansiHost[kAnsiHostBytes] = "";
  // The size passed is one less than the array, which was zeroed, so the last byte stays null. A
  // host of 63 characters at two bytes each needs 126 bytes plus the null, which just fits in 127.
  WideCharToMultiByte(CP_ACP, 0, address.host, -1, ansiHost, kAnsiHostBytes - 1, nullptr, nullptr);
  u32 ip = inet_addr(ansiHost);
  // inet_addr reads only dotted addresses and returns network byte order, as IPPortPacket::ip
  // requires. A host name gives INADDR_NONE and is stored as 0, with the name itself still in
  // address.host.
  address.ip = ip != INADDR_NONE ? ip : 0;
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]Host=%s, Port=%u, IP=0x%08X", address.host, address.port,
          address.ip);

  P2PParam& p2p = block->P2PParam;
  p2p.customid = 0;
  // The engine hands every type whose block names a peer-to-peer tracker to its peer-to-peer
  // center: a package of plain HTTP (the re-download after a mismatch among them) names none.
  if (package->dwMechanism == kP2PMechanism) FillPeerEndpoints(&p2p, package);
  // Zero means that the package sets no limit, and the block keeps the value it was constructed
  // with. The same holds for the second limit below.
  if (package->dwHttpSpeedLimit != 0) block->BandWidth = package->dwHttpSpeedLimit;
  if (package->dwSecondSpeedLimit != 0) block->UploadBandWidth = package->dwSecondSpeedLimit;
  p2p.P2PFlag = package->dwMechanism == kP2PMechanism ? 1 : 0;
  p2p.Reserved = 0;
  return true;
}

void CDownloadStep::FillPeerEndpoints(P2PParam* block, stPackageInfo* package) {
  P2PParam& p2p = *block;
  Endpoint(package->strPeerUdpUrl, package->wPeerUdpPort, p2p.UDPServerIP, kShortHostChars, &p2p.UDPServerPort,
           kDefaultPeerUdpPort);
  // The default port is also written back to the package, so later readers of wPeerUdpPort see
  // 8000 when no host was given.
  if (package->strPeerUdpUrl.empty()) package->wPeerUdpPort = kDefaultPeerUdpPort;
  Endpoint(package->strPeerTcpUrl, package->wPeerTcpPort, p2p.TCPServerIP, kShortHostChars, &p2p.TCPServerPort,
           kDefaultPeerTcpPort);
  Endpoint(package->strStunIP, package->wStunPort, p2p.STUNServerIP, kShortHostChars, &p2p.STUNServerPort,
           kDefaultStunPort);
  // An empty host makes Endpoint choose the default host and port. The services below have no
  // fields of their own in the package, so the port argument of 0 is not used.
  const std::wstring none;
  Endpoint(none, 0, p2p.P2PNetUDPSvrIP, kLongHostChars, &p2p.P2PNetUDPPort, kDefaultNetUdpPort);
  Endpoint(none, 0, p2p.P2PNetTCPSvrIP, kLongHostChars, &p2p.P2PNetTCPPort, kDefaultNetTcpPort);
  Endpoint(none, 0, p2p.OnlineServerIP, kLongHostChars, &p2p.OnlineServerUdpPort, kDefaultOnlineUdpPort);
  // Endpoint fills one port per host, and this server has two, so the TCP port is set by hand.
  p2p.OnlineServerTcpPort = kDefaultOnlineTcpPort;
  Endpoint(none, 0, p2p.Url2HashServerIP, kLongHostChars, &p2p.Url2HashServerPort, kDefaultServicePort);
  Endpoint(none, 0, p2p.Hash2UrlServerIP, kLongHostChars, &p2p.Hash2UrlServerPort, kDefaultServicePort);
  Endpoint(none, 0, p2p.StatServerIP, kLongHostChars, &p2p.StatServerPort, kDefaultServicePort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]UDPServerIP=%s, UDPServerPort=%u", p2p.UDPServerIP,
          p2p.UDPServerPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]TCPServerIP=%s, TCPServerPort=%u", p2p.TCPServerIP,
          p2p.TCPServerPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]STUNServerIP=%s, TUNServerPort=%u", p2p.STUNServerIP,
          p2p.STUNServerPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]P2PNetUDPSvrIP=%s, P2PNetUDPPort=%u", p2p.P2PNetUDPSvrIP,
          p2p.P2PNetUDPPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]P2PNetTCPSvrIP=%s, P2PNetTCPPort=%u", p2p.P2PNetTCPSvrIP,
          p2p.P2PNetTCPPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]OnlineServerIP=%s, OnlineServerUdpPort=%u, "
          L"OnlineServerTcpPort=%u",
          p2p.OnlineServerIP, p2p.OnlineServerUdpPort, p2p.OnlineServerTcpPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]Url2HashServerIP=%s, Url2HashServerPort=%u",
          p2p.Url2HashServerIP, p2p.Url2HashServerPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]Hash2UrlServerIP=%s, Hash2UrlServerPort=%u",
          p2p.Hash2UrlServerIP, p2p.Hash2UrlServerPort);
  LogInfo(L"[Update][CDownloadStep::InitDownloadConfig]StatServerIP=%s, StatServerPort=%u", p2p.StatServerIP,
          p2p.StatServerPort);

}

bool CDownloadStep::SplitDownloadUrlString(const wchar_t* url, std::wstring* host, std::wstring* serverPath, u16* port) {
  LogInfo(L"[Update][CDownloadStep::SplitDownloadUrlString]解析URL = %s", url);
  // Only selects which of the two log lines is written. The port itself comes back through the
  // port argument in both cases.
  bool portGiven = false;
  if (!SplitPackageUrl(url, host, serverPath, port, &portGiven)) {
    LogError(L"[Update][CDownloadStep::SplitDownloadUrlString]URL = %s has no host, no '/' after it or a bad port", url);
    return false;
  }
  if (portGiven) {
    LogInfo(L"[Update][CDownloadStep::SplitDownloadUrlString]服务器配置了端口, Port = %u", *port);
  } else {
    LogInfo(L"[Update][CDownloadStep::SplitDownloadUrlString]服务器没有配置端口, DefaultPort = %u", *port);
  }
  LogInfo(L"[Update][CDownloadStep::SplitDownloadUrlString]URL 配置, strHostName = %s, strServerPath = %s, ushPort = %u",
          host->c_str(), serverPath->c_str(), *port);
  return true;
}

void CDownloadStep::DownloadOnePackage() {
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]");
  alreadyPresent_ = false;
  ProxyInfo proxy = m_itPackagesInfo->stProxyInfo;
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]ProxyType = %u", proxy.ProxyType);
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]ProxyIP = %s", proxy.ProxyIP);
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]ProxyPort = %u", proxy.ProxyPort);
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]UserName = %s", proxy.UserName);
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]Domain = %s", proxy.Domain);
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]Spc = %d", proxy.Spc);
  LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]Spa = %d", proxy.Spa);
  u32 taskId = kNoTask;
  // Clears what an earlier attempt left behind, so that an old outcome cannot be replayed for the
  // new task.
  early_ = EarlyEvent();
  if (Engine()) {
    IDownloadEngine* engine = Engine();
    engine->SetDefaultProxy(&proxy);
    LogInfo(L"[Update][CDownloadStep::DownloadOnePackage]SetDefaultProxy");
    // The engine may report an outcome before Download has returned the task id. While this flag
    // is set, the two event methods store the event in early_ instead of handling it, because it
    // could not yet be matched with currentTaskId_.
    inDownloadCall_ = true;
    taskId = static_cast<u32>(engine->Download(kDownloadType, m_itPackagesInfo->strFileName.c_str(), kNoTask, 0,
                                               kDownloadPriority, 1));
    inDownloadCall_ = false;
  }
  // Wipes the local copy in a way the compiler may not optimise out. The package's own record is
  // untouched, so a retry can still use the proxy.
  SecureZeroMemory(proxy.Password, sizeof(proxy.Password));
  if (IsFinalized()) return;
  // Has to be set before the stored early event is compared and replayed, since the handlers drop
  // an event whose id is not the current one.
  currentTaskId_ = taskId;
  if (taskId == kNoTask) {
    LogError(L"[Update][m_pDownloadEngine->Download](%s) Return Invalid TaskID!", m_itPackagesInfo->strFileName.c_str());
    Fail(kStepErrInvalidTask, m_itPackagesInfo->strFileName.c_str());
    return;
  }
  if (early_.seen && IsCurrentTask(early_.taskId)) {
    // Copied and cleared before the handler runs, because an error can start another attempt
    // through this same method, which uses early_ again.
    EarlyEvent early = early_;
    early_ = EarlyEvent();
    if (early.success) {
      HandleDownloadSuccess(taskId);
    } else {
      HandleDownloadError(taskId, early.code);
    }
  }
}

void CDownloadStep::OnDownloadSuccess(i32 taskId, const DownloadFileList*) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  if (inDownloadCall_) {
    // Keeps the first outcome if several arrive during the call.
    if (!early_.seen) early_ = EarlyEvent{true, true, taskId, 0};
    return;
  }
  HandleDownloadSuccess(static_cast<u32>(taskId));
}

void CDownloadStep::HandleDownloadSuccess(u32 taskId) {
  // Drops late events of a replaced or finished task. Setting currentTaskId_ to kNoTask further
  // down makes a second report for the same task fail this test as well.
  if (taskId != currentTaskId_ || !HasCurrentPackage()) return;
  stPackageInfo& package = *m_itPackagesInfo;
  LogInfo(L"[Update][CDownloadStep::OnDownloadSuccess](%s)", package.strFileName.c_str());
  progress_.CurrentStep = ENM_LIVEUPDATESTEP_DOWNLOAD;
  m_nDownloadTimeoutTryCount = 0;
  currentTaskId_ = kNoTask;
  PatchPath(package.strFileName, localPackagePath_, kPathChars);

  i32 zr = 1;  // no answer counts as a peer-to-peer download
  if (Engine()) Engine()->IsZRDownload(&zr);
  wchar_t text[kPathChars + 8] = L"";
  // For "a.zip" the text is "F:a.zipT:x" when zr is not 0 and "F:a.zipT:t" when it is 0. There is
  // no separator before "T:".
  StringOps::SafeFormat(text, kPathChars + 8, 1, L"F:%sT:%c", package.strFileName.c_str(), zr != 0 ? L'x' : L't');
  Fire(&IDownloadStepEvent::OnDownloadFileName, static_cast<const wchar_t*>(text));
  if (IsFinalized() || !HasCurrentPackage()) return;

  ReleaseConfig();
  // Without a hash the file cannot be verified, so the package fails even though its download
  // succeeded.
  if (package.strFileHash.empty()) {
    LogError(L"[Update][CDownloadStep::OnDownloadSuccess]File:%s no hash in server!", package.strFileName.c_str());
    m_nDownloadTimeoutTryCount = 0;
    Fail(kStepErrNoHash, package.strFileName.c_str());
    return;
  }
  CheckHashCode(localPackagePath_);
}

void CDownloadStep::OnDownloadError(i32 taskId, u32 errorCode) {
  if (IsFinalized()) return;
  VOREL_CALL_GUARD();
  if (inDownloadCall_) {
    if (!early_.seen) early_ = EarlyEvent{true, false, taskId, errorCode};
    return;
  }
  HandleDownloadError(static_cast<u32>(taskId), errorCode);
}

void CDownloadStep::HandleDownloadError(u32 taskId, u32 code) {
  LogInfo(L"[Update][CDownloadStep::OnDownloadError]TaskID=%d, ErrorCode=%d", taskId, code);
  if (taskId != currentTaskId_ || !HasCurrentPackage()) return;
  // The MD5 retry count stays: a server that alternates a wrong body and an error must run out.
  const wchar_t* name = m_itPackagesInfo->strFileName.c_str();
  LogInfo(L"[Update][CDownloadStep::OnDownloadError]PackageFileName = %s", name);
  // With a limit of n, errors 1 to n each start a new attempt and error n + 1 reports the failure.
  // The count returns to 0 after a successful download, so it limits consecutive errors and not
  // those of the whole list.
  if (m_nDownloadTimeoutTryCount < static_cast<i32>(kDownloadTimeoutTryCount)) {
    LogInfo(L"[Update][CDownloadStep::OnDownloadError]m_nDownloadTimeoutTryCount = %d, try download package again",
            m_nDownloadTimeoutTryCount);
    ++m_nDownloadTimeoutTryCount;
    currentTaskId_ = kNoTask;
    // Must come before ReplaceEngine: the object is registered with the old engine, and after the
    // swap Engine() would name one that does not know it.
    ReleaseConfig();
    if (!ReplaceEngine()) {
      LogError(L"[Update][CDownloadStep::OnDownloadError]no new download engine, OnDownloadFail");
      Fail(code, name);
      return;
    }
    if (!CreateAndInitDownloadConfig()) {
      LogError(L"[Update][CDownloadStep::DownloadPackages]CreateAndInitDownloadConfig Fail(%s)! "
               L"ERROR_DOWNLOAD_CREATEINITDOWNLOADCONFIG_FAIL",
               name);
      Fail(kStepErrCreateConfig, name);
      return;
    }
    DownloadOnePackage();
    return;
  }
  LogError(L"[Update][CDownloadStep::OnDownloadError]m_nDownloadTimeoutTryCount >= DOWNLOAD_TIMEOUT_TRYCOUNT, "
           L"OnDownloadFail");
  m_nDownloadTimeoutTryCount = 0;
  currentTaskId_ = kNoTask;
  ReleaseConfig();
  Fail(code, name);
}

bool CDownloadStep::ReplaceEngine() {
  // Removes the sink before the old engine is released, so that it no longer reports to this
  // object through that registration.
  ReleaseEngine();
  m_pDownloadEngine.reset(new EnginePtr());
  if (!Engine()) return false;
  Engine()->AddEventSink(static_cast<IDownloadAndUpdateEvent*>(this), 0);
  Engine()->TerminateP2PEngineProcess(kP2PCenterSwitch);
  engineSwitched_ = true;
  return true;
}

void CDownloadStep::ReleaseEngine() {
  if (Engine()) Engine()->RemoveEventSink(static_cast<IDownloadAndUpdateEvent*>(this));
  m_pDownloadEngine.reset();
}

// The object is registered with the current engine, which lets go of it first.
void CDownloadStep::ReleaseConfig() {
  // Unregisters before destroying, so the engine is not left holding a parameter object that is
  // gone.
  if (config_ && Engine()) Engine()->UnregisterDownloader(kDownloadType);
  config_.reset();
}

void CDownloadStep::Fail(u32 code, const wchar_t* text) {
  // The text often points into the current package's name. A sink may start a new download, which
  // replaces the list, so the event gets a copy that outlives it.
  std::wstring copy(text != nullptr ? text : L"");
  Fire(&IDownloadStepEvent::OnDownloadFail, code, copy.c_str());
}

i32 CDownloadStep::SetP2PSpeedLimit(u32 a, u32 b, u32 c) {
  VOREL_CALL_GUARD();
  i32 result = Engine() ? Engine()->SetP2PSpeedLimit(a, b, static_cast<i32>(c)) : 0;
  // The engine call covers the present, and these fields carry the limits into packages configured
  // later. InitDownloadConfig skips zeros, so a stored 0 leaves that block's own value. The third
  // value is passed on but not stored.
  for (stPackageInfo& p : m_vecPackagesInfo) {
    p.dwHttpSpeedLimit = a;
    p.dwSecondSpeedLimit = b;
  }
  return result;
}

void CDownloadStep::SetProxy(const ProxyInfo* proxy) {
  VOREL_CALL_GUARD();
  if (proxy != nullptr) proxy_ = *proxy;
}

i32 CDownloadStep::EnableP2PSpeedLimit(i32 enable) {
  VOREL_CALL_GUARD();
  if (!Engine()) return 0;
  Engine()->EnableP2PSpeedLimit(enable);
  return 1;
}

i32 CDownloadStep::IsZRDownload(i32* out) {
  VOREL_CALL_GUARD();
  if (!Engine()) return 0;
  Engine()->IsZRDownload(out);
  // Says that an engine was there to ask. The answer itself is in out.
  return 1;
}

i32 CDownloadStep::GetCurrentFileName(wchar_t* buffer, i32 length) {
  VOREL_CALL_GUARD();
  if (!HasCurrentPackage()) return 0;
  // A null buffer only asks whether there is a current package; the 1 is not a length.
  if (buffer == nullptr) return 1;
  if (length < 1) return 0;
  const std::wstring& name = m_itPackagesInfo->strFileName;
  // Cuts the name to fit: "abcdef" with a length of 5 gives "abcd" and returns 4. A length of 1
  // gives an empty text and returns 0, the same result as having no package.
  i32 n = static_cast<i32>(name.size()) < length - 1 ? static_cast<i32>(name.size()) : length - 1;
  wmemcpy(buffer, name.c_str(), static_cast<size_t>(n));
  buffer[n] = L'\0';
  return n;
}

void CDownloadStep::Uninit() {
  VOREL_CALL_GUARD();
  // The worker is stopped before the window and the verifier's sink go, so it is not running while
  // they are taken down. Further down, the parameter object is released before the engine, because
  // unregistering it needs the engine.
  StopWorker();
  checkPending_ = false;
  if (hashWindow_ != nullptr) {
    DestroyOwnedStaticWindow(&hashWindow_, hashWindowPrevious_);
  } else {
    LogError(L"窗口句柄没有了，可能会造成内存泄漏!");
  }
  if (verifier_) verifier_->RemoveEventSink(static_cast<ISecurityVerifierEvent*>(this));
  ReleaseConfig();
  ReleaseEngine();
  currentTaskId_ = kNoTask;
}

// Finalizing repeats the whole teardown even if Uninit was called earlier, so each of its steps
// has to tolerate a second run.
void CDownloadStep::ComponentFinalize() { Uninit(); }

VOREL_REGISTER_COMPONENT(CDownloadStep);

}  // namespace Vorel
