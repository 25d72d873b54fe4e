// The body of an answer, the download file, progress, the one-second timer and the ends of a
// download.
#include "download/HttpProtocolHandler.h"

#include <string.h>
#include <wchar.h>

#include <vector>

#include "framework/KeptConnections.h"

namespace Vorel {
namespace {

// Bytes free to the caller on the disk that holds the file must be more than count.
bool DiskOfFileHasRoomFor(const wchar_t* file, uint64_t count) {
  wchar_t folder[MAX_PATH];
  if (!FileOps::GetParentFolder(file, folder, MAX_PATH)) return false;
  wcscat(folder, L"\\");
  // The folder may not exist yet: its nearest existing ancestor is on the same disk.
  ULARGE_INTEGER freeToCaller;
  for (;;) {
    if (GetDiskFreeSpaceExW(folder, &freeToCaller, nullptr, nullptr)) return freeToCaller.QuadPart > count;
    size_t n = wcslen(folder);
    if (n < 2) return false;
    folder[n - 1] = L'\0';
    wchar_t* cut = wcsrchr(folder, L'\\');
    if (cut == nullptr) return false;
    cut[1] = L'\0';
  }
}

// The same rule through the open file: asked by path, the system opens and closes the folder for
// every chunk, which under Wine costs several server round trips a chunk; the volume is the one
// the file is on either way. False when the system cannot answer for the handle.
bool OpenFileFreeBytes(HANDLE file, uint64_t* freeToCaller) {
  struct FullSize {
    LARGE_INTEGER total;
    LARGE_INTEGER callerAvailable;
    LARGE_INTEGER actualAvailable;
    ULONG sectorsPerUnit;
    ULONG bytesPerSector;
  };
  struct IoStatus {
    ULONG_PTR status;
    ULONG_PTR information;
  };
  typedef LONG(NTAPI * QueryVolume)(HANDLE, IoStatus*, void*, ULONG, int);
  enum { kFileFsFullSizeInformation = 7 };
  static QueryVolume query =
      reinterpret_cast<QueryVolume>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryVolumeInformationFile"));
  if (query == nullptr || file == INVALID_HANDLE_VALUE) return false;
  FullSize size = {};
  IoStatus io = {};
  if (query(file, &io, &size, sizeof size, kFileFsFullSizeInformation) < 0) return false;
  *freeToCaller = static_cast<uint64_t>(size.callerAvailable.QuadPart) * size.sectorsPerUnit * size.bytesPerSector;
  return true;
}

// Before every write: more than count bytes free to the caller on the file's disk.
bool OpenFileHasRoomFor(HANDLE file, const wchar_t* name, uint64_t count) {
  uint64_t freeToCaller = 0;
  if (OpenFileFreeBytes(file, &freeToCaller)) return freeToCaller > count;
  return DiskOfFileHasRoomFor(name, count);
}

}  // namespace

i32 CHttpProtocolHandler::RateCounter(u32 elapsedMs, u32 receivedBytes, u32 bandWidthKBps) {
  if (bandWidthKBps == 0) return 0;
  u32 dueMs = receivedBytes / bandWidthKBps;
  i32 counter = static_cast<i32>(elapsedMs - dueMs) / 1000;
  return counter > 0 ? 0 : counter;
}

i32 CHttpProtocolHandler::CreateDownloadFile(bool startOver) {
  i32 result = 0;
  const wchar_t* name = m_DownloadParam.szSaveFilename;
  if (name[0] == L'\0' || m_hFileHandle != INVALID_HANDLE_VALUE) {
    // no name to create, or a file is still open: the failure goes out with the code at hand
  } else if (!CreateFilePath()) {
    m_dwLastError = kHttpErrFolder;
  } else {
    HANDLE file = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    bool made = file != INVALID_HANDLE_VALUE && GetLastError() != ERROR_ALREADY_EXISTS;
    bool placed = file != INVALID_HANDLE_VALUE;
    // The room is asked of the open file, not of its folder by name: that opened and closed the
    // folder on every download. A file made only for this is taken away again.
    bool room = !placed || OpenFileHasRoomFor(file, name, m_dwFileSize);
    if (placed && room && startOver) {
      // An empty file is left as it is: on Linux a cut to size 0 (even of an empty file) makes
      // the close of the file start writing all of it out, and the next sync wait for that.
      LARGE_INTEGER size = {};
      bool empty = GetFileSizeEx(file, &size) && size.QuadPart == 0;
      placed = SetFilePointer(file, 0, nullptr, FILE_BEGIN) == 0 && (empty || SetEndOfFile(file));
    } else if (placed && room) {
      placed = SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER || GetLastError() == NO_ERROR;
    }
    if (!room) {
      CloseHandle(file);
      if (made) DeleteFileW(name);
      LogInfo(L"[Download][CHttpProtocolHandler::CreateDownloadFile]error: 磁盘空间不够，文件：%s 长度：%u", name, m_dwFileSize);
      m_dwLastError = kHttpErrDiskSpace;
    } else if (!placed) {
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      LogInfo(L"[Download][CHttpProtocolHandler::CreateDownloadFile]error: 创建文件失败：%s", name);
      m_dwLastError = kHttpErrFileOpen;
    } else {
      m_hFileHandle = file;
      result = 1;
    }
  }
  LogInfo(L"[Download][CHttpProtocolHandler::CreateDownloadFile]Result(%d)", result);
  if (!result) {
    LogInfo(L"[Download][CHttpProtocolHandler::CreateDownloadFile]error: can not create file : %s", name);
    FireOnDownloadError();
  }
  return result;
}

i32 CHttpProtocolHandler::CreateFilePath() {
  wchar_t folder[kNameChars];
  if (!GetParentFolder(m_DownloadParam.szSaveFilename, folder, kNameChars)) return 0;
  if (FileExists(folder, 1)) return 1;
  if (m_pFileOperator == nullptr) CreateComponent(&m_pFileOperator);
  i32 made = m_pFileOperator != nullptr && m_pFileOperator->CreateDirectory(folder) && FileExists(folder, 1);
  if (!made) LogInfo(L"[Download][CHttpProtocolHandler::CreateDownloadFile]error: 创建路径失败：%s", folder);
  return made ? 1 : 0;
}

void CHttpProtocolHandler::OnHTTPRecvPackets(const char* data, i32 length) {
  LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPRecvPackets](LPVOID lpBytes, int nLength)");
  if (data == nullptr || length < 1) return;
  if (m_bChunked) {
    OnChunkedPackets(data, length);
  } else {
    WriteBodyBytes(data, length);
  }
}

// Only the chunks' data is the file. The body ends with its last chunk, which for a body of
// known size (a resume) must have brought all of it.
void CHttpProtocolHandler::OnChunkedPackets(const char* data, i32 length) {
  std::vector<CChunkedDecoder::Piece> pieces;
  CChunkedDecoder::Result result = m_chunked.Feed(data, static_cast<u32>(length), &pieces);
  for (const CChunkedDecoder::Piece& piece : pieces) {
    WriteBodyBytes(piece.data, static_cast<i32>(piece.length));
    if (Gone() || !m_bDownloading || m_enumDownloadState != kStateReceiving) return;
  }
  if (result == CChunkedDecoder::kBad) {
    LogError(L"[Download][CHttpProtocolHandler::OnHTTPRecvPackets]error: file [ %s ] chunked body unreadable",
             m_DownloadParam.szPath);
    m_bRecvBody = 0;
    FailAndDelete(kHttpErrBadStatus);
  } else if (result == CChunkedDecoder::kDone && m_bSizeKnown && m_dwFinishedSize != m_dwFileSize) {
    LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPRecvPackets]error: file [ %s ] chunked body ended at %u of %u",
            m_DownloadParam.szPath, m_dwFinishedSize, m_dwFileSize);
    m_bRecvBody = 0;
    m_dwLastError = kHttpErrClosedEarly;
    FireOnDownloadError();
  } else if (result == CChunkedDecoder::kDone) {
    LogInfo(L"[Download][CHttpProtocolHandler::DoDownloadSuccessed]");
    Disconnect();
    m_enumDownloadState = kStateFinished;
    FireOnDownloadSuccess(m_dwFinishedSize);
  }
}

void CHttpProtocolHandler::WriteBodyBytes(const char* data, i32 length) {
  if (length < 1) return;
  u32 count = static_cast<u32>(length);
  // Bytes beyond the announced size are not part of the file.
  if (m_bSizeKnown && m_dwFinishedSize <= m_dwFileSize && count > m_dwFileSize - m_dwFinishedSize) {
    count = m_dwFileSize - m_dwFinishedSize;
    m_bExcess = true;
  }
  if (count == 0) return;
  u32 written = 0;
  if (!WriteBufferToFile(data, count, &written)) return;
  m_dwFinishedSize += written;

  if (m_dwFileSize != 0) {
    i32 percent = static_cast<i32>(m_dwFinishedSize * 100.0 / m_dwFileSize);
    if (percent > m_nLastPercent && m_bNotifyProgress) {
      m_nLastPercent = percent;
      LogInfo(L"[Download][CHttpProtocolHandler::FireOnProgressChanged]%u/%u, %s", m_dwFinishedSize, m_dwFileSize,
              m_DownloadParam.szPath);
      Fire(&IHttpProtocolHandlerEvent::OnProgressChanged, m_dwFileSize, m_dwFinishedSize);
      if (Gone() || !m_bDownloading) return;
    }
  }
  if (m_dwFileSize != 0 && m_dwFinishedSize == m_dwFileSize) {
    DoDownloadSuccessed();
    return;
  }
  if (m_DownloadParam.dwBandWidth != 0) {
    m_dwRecvBytes += written;
    m_nNoDataTimeCounter = RateCounter(GetTickCount() - m_dwStartTick, m_dwRecvBytes, m_DownloadParam.dwBandWidth);
  }
  if (static_cast<uint64_t>(m_dwFinishedSize) + kBatchBytes > m_dwFileSize && m_pConnector != nullptr) {
    m_pConnector->SetOptionByte(0);
  }
}

i32 CHttpProtocolHandler::WriteBufferToFile(const char* data, u32 count, u32* written) {
  *written = 0;
  const wchar_t* name = m_DownloadParam.szSaveFilename;
  bool ok = false;
  if (count < 1 || data == nullptr || name[0] == L'\0' || m_hFileHandle == INVALID_HANDLE_VALUE) {
    LogError(L"[Download][CHttpProtocolHandler::WriteBufferToFile]\t\t\t\tinput param invalid!nlen = %d, lpBytes = "
             L"0x%x,\t\t\t\tthis = 0x%p",
             count, data, this);
    LogError(L"[Download][CHttpProtocolHandler::WriteBufferToFile]\t\t\t\tm_DownloadParam.szSaveFilename : "
             L"%s,\t\t\t\tm_hFileHandle = 0x%x, this = 0x%p",
             name, m_hFileHandle, this);
  } else if (!OpenFileHasRoomFor(m_hFileHandle, name, count)) {
    LogInfo(L"[Download][CHttpProtocolHandler::WriteBufferToFile]Disk have not enough space!");
  } else {
    DWORD begin = GetTickCount();
    LogInfo(L"[Download][CHttpProtocolHandler::WriteBufferToFile]begin write buffer ,size : 【 %d 】, BeginTime : 【 %d 】",
            count, begin);
    DWORD n = 0;
    BOOL wrote = WriteFile(m_hFileHandle, data, count, &n, nullptr);
    DWORD error = GetLastError();
    DWORD end = GetTickCount();
    LogInfo(L"[Download][CHttpProtocolHandler::WriteBufferToFile]begin write buffer ,size : 【 %d 】, EndTime : 【 %d 】, "
            L"UseTime : 【 %d 】",
            n, end, end - begin);
    ok = wrote && n == count;
    if (!ok) {
      LogInfo(L"[Download][CHttpProtocolHandler::WriteBufferToFile]\t\t\t\t\tWriteFile Fail, m_hFileHandle = 0x%x, "
              L"lpbytes = 0x%x, nLen = %d,\t\t\t\t\tGetLastError() = %d,this = 0x%p",
              m_hFileHandle, data, count, wrote ? 0 : error, this);
    }
    *written = n;
  }
  if (!ok) {
    LogInfo(L"[Download][CHttpProtocolHandler::WriteBufferToFile]error: file [ %s ] 写硬盘错误, this = 0x%p", name, this);
    FailAndDelete(kHttpErrWriteFailed);
    return 0;
  }
  return 1;
}

void CHttpProtocolHandler::DoDownloadSuccessed() {
  LogInfo(L"[Download][CHttpProtocolHandler::DoDownloadSuccessed]");
  KeepOrDisconnect();
  m_enumDownloadState = kStateFinished;
  FireOnDownloadSuccess(m_dwFileSize);
}

void CHttpProtocolHandler::FireOnDownloadSuccess(u32 size) {
  LogInfo(L"[Download][CHttpProtocolHandler::FireOnDownloadSuccess]\nURL : %s", m_DownloadParam.szPath);
  CloseDownloadFile();
  m_dwSuccessTick = GetTickCount();
  if (m_DownloadParam.szPath[0] != L'\0') {
    u32 spent = m_dwSuccessTick - m_dwStartTick;
    double speed = spent != 0 ? size / static_cast<double>(spent) * 1000.0 : 0.0;
    LogInfo(L"[Download][CHttpProtocolHandler::FireOnDownloadSuccess]下载成功.URL: %s, time: %d ms, DownloadSize : %u, "
            L"\t\t\tSpendTime : %d, 下载速度: %f B/s",
            m_DownloadParam.szPath, m_dwSuccessTick, size, spent, speed);
  }
  m_bDownloading = 0;
  m_enumDownloadState = kStateFinished;
  KillResponseTimer();
  Fire(&IHttpProtocolHandlerEvent::OnDownloadSuccess);
}

void CHttpProtocolHandler::FireOnDownloadError() {
  LogError(L"[Download][CHttpProtocolHandler::FireOnDownloadError]\nURL : %s, \t\t\tThis = 0x%x, THreadID = %d",
           m_DownloadParam.szPath, this, static_cast<u32>(GetCurrentThreadId()));
  CloseDownloadFile();
  m_bDownloading = 0;
  KillResponseTimer();
  Disconnect();
  Fire(&IHttpProtocolHandlerEvent::OnDownloadFail, m_dwLastError);
}

void CHttpProtocolHandler::Disconnect() {
  if (m_pConnector == nullptr || (m_enumDownloadState != kStateConnected && m_enumDownloadState != kStateReceiving &&
                                  m_enumDownloadState != kStateFinished)) {
    return;
  }
  m_pConnector->Disconnect();
  m_pConnector->RemoveEventSink(static_cast<IConnectorEvent*>(this));
  m_enumDownloadState = kStateDisconnected;
  LogInfo(L"[Download][CHttpProtocolHandler::Disconnect]");
}

// A connection whose answer ended exactly at its length and which the server leaves open is kept
// for this thread's next download of the same server, when the thread keeps connections.
void CHttpProtocolHandler::KeepOrDisconnect() {
  bool keep = m_bKeepAlive && !m_bExcess && m_bSizeKnown && !m_bChunked && m_DownloadParam.proxy.ProxyType == kProxyNone &&
              m_pConnector != nullptr &&
              (m_enumDownloadState == kStateConnected || m_enumDownloadState == kStateReceiving);
  if (keep) {
    m_pConnector->RemoveEventSink(static_cast<IConnectorEvent*>(this));
    if (KeptConnections::Park(m_pConnector, m_DownloadParam.szHost, m_DownloadParam.nPort)) {
      m_pConnector = nullptr;
      m_enumDownloadState = kStateDisconnected;
      LogInfo(L"[Download][CHttpProtocolHandler::Disconnect]connection kept");
      return;
    }
  }
  Disconnect();
}

void CHttpProtocolHandler::OnClosed(i32 error) {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CHttpProtocolHandler::OnClosed]");
  if (!m_bDownloading) return;
  if (m_bKeptConnection && !m_bAnswerBytes) {
    ReopenConnection();
    return;
  }
  if (!m_bSizeKnown && m_bRecvBody && !m_bChunked) {
    // A body without a length ends with the connection, but only a close by the server says
    // that all of it came; a reset leaves a part.
    if (error == 0) {
      m_enumDownloadState = kStateFinished;
      FireOnDownloadSuccess(m_dwFinishedSize);
      return;
    }
    LogInfo(L"[Download][CHttpProtocolHandler::OnClosed]connection reset (%d), body without length", error);
  } else if ((m_bSizeKnown && m_dwFileSize == m_dwFinishedSize) || m_bRedirected) {
    return;
  }
  LogInfo(L"[Download][CHttpProtocolHandler::OnClosed]文件没有下载完：%s", m_DownloadParam.szSaveFilename);
  m_dwLastError = kHttpErrClosedEarly;
  FireOnDownloadError();
}

void CHttpProtocolHandler::OnTimer() {
  VOREL_CALL_GUARD();
  ++m_dwTimeoutCounter;
  ++m_nNoDataTimeCounter;
  LogInfo(L"[Download][CHttpProtocolHandler::OnTimer]m_dwTimeoutCounter = %d, \t\t\tm_nNoDataTimeCounter = "
          L"%d,\t\t\ttimeout: %d,  NoDataArriveTimeout : %d",
          m_dwTimeoutCounter, m_nNoDataTimeCounter, m_DownloadParam.dwTimeOut, m_DownloadParam.dwNoDataArriveTimeOut);
  if (m_dwTimeoutCounter > m_DownloadParam.dwTimeOut ||
      m_nNoDataTimeCounter > static_cast<i32>(m_DownloadParam.dwNoDataArriveTimeOut)) {
    if (m_enumDownloadState == kStateFinished) return;
    LogError(L"[Download][CHttpProtocolHandler::OnTimeout]Http download  Timeout");
    m_dwLastError = kHttpErrTimeout;
    FireOnDownloadError();
  }
}

void CHttpProtocolHandler::KillResponseTimer() {
  LogInfo(L"[Download][CHttpProtocolHandler::KillResponseTimer]");
  if (m_hWindow != nullptr && m_bTimerSet) m_bTimerSet = KillTimer(m_hWindow, kTimerId) ? 0 : 1;
}

i32 CHttpProtocolHandler::CancelDownload() {
  VOREL_CALL_GUARD();
  LogInfo(L"[Download][CHttpProtocolHandler::CancelDownload]: enter;");
  i32 result = ShutdownDownload();
  // A cancelled download reports nothing later, and the handler may start another.
  KillResponseTimer();
  m_bDownloading = 0;
  LogInfo(L"[Download][CHttpProtocolHandler::CancelDownload]Result(BOOL  %d ) : exit;", result);
  return result;
}

i32 CHttpProtocolHandler::ShutdownDownload() {
  LogInfo(L"[Download][CHttpProtocolHandler::ShutdownDownload]enter;");
  Disconnect();
  i32 result = DeleteDownloadFile();
  LogInfo(L"[Download][CHttpProtocolHandler::ShutdownDownload]Result(%d)", result);
  return result;
}

i32 CHttpProtocolHandler::CloseDownloadFile() {
  i32 result = 1;
  if (m_hFileHandle != INVALID_HANDLE_VALUE) {
    result = CloseHandle(m_hFileHandle) ? 1 : 0;
    m_hFileHandle = INVALID_HANDLE_VALUE;
  }
  LogInfo(L"[Download][CHttpProtocolHandler::CloseDownloadFile]Result(%d)", result);
  return result;
}

// 1 when no download file is left: deleted, or there was none.
i32 CHttpProtocolHandler::DeleteDownloadFile() {
  CloseDownloadFile();
  i32 result = 1;
  const wchar_t* name = m_DownloadParam.szSaveFilename;
  if (name[0] != L'\0' && !DeleteFileW(name)) {
    DWORD error = GetLastError();
    result = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 1 : 0;
    if (!result) m_dwLastError = kHttpErrDelete;
  }
  LogInfo(L"[Download][CHttpProtocolHandler::DeleteDownloadFile]Result(%d)", result);
  return result;
}

void CHttpProtocolHandler::ShowDownloadTrace() {
  const DownloadParam& p = m_DownloadParam;
  LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]下载参数如下:");
  LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]带宽:[%u]KB/秒,超时:[%u]秒, NoDataArriveTime : [%u]秒",
          p.dwBandWidth, p.dwTimeOut, p.dwNoDataArriveTimeOut);
  LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]协议类型:[HTTP]");
  LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]文件名:[%s]", p.szPath);
  LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]保存文件名:[%s]", p.szSaveFilename);
  LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]服务器 = [%s:%u]", p.szHost, p.nPort);
  if (p.proxy.ProxyIP[0] != L'\0') {
    const wchar_t* type = p.proxy.ProxyType == kProxyNone     ? L"无代理"
                          : p.proxy.ProxyType == kProxySocks5 ? L"Sock5代理"
                          : p.proxy.ProxyType == kProxyHttp   ? L"Http代理"
                                                              : L"不支持,有错误";
    wchar_t proxyHost[sizeof p.proxy.ProxyIP / sizeof p.proxy.ProxyIP[0] + 1] = {};
    wmemcpy(proxyHost, p.proxy.ProxyIP, sizeof p.proxy.ProxyIP / sizeof p.proxy.ProxyIP[0]);
    wchar_t user[sizeof p.proxy.UserName / sizeof p.proxy.UserName[0] + 1] = {};
    wmemcpy(user, p.proxy.UserName, sizeof p.proxy.UserName / sizeof p.proxy.UserName[0]);
    LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]代理信息如下:");
    LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]%s, %s:%u, %s", type, proxyHost, p.proxy.ProxyPort, user);
  } else {
    LogInfo(L"[Download][CHttpProtocolHandler::ShowDownloadTrace]未使用代理服务器或代理服务器信息无效");
  }
}

}  // namespace Vorel
