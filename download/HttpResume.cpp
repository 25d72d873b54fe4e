// Whether a file is already downloaded, from which byte to resume it, and whether a resumed
// answer fits what is on disk; the download record lives in the cache manager.
#include "download/HttpProtocolHandler.h"

#include <string.h>
#include <wchar.h>

namespace Vorel {
namespace {

const wchar_t kTemporarySuffix[] = L".TEM";
enum : size_t { kTemporarySuffixChars = 4 };

CacheFileRecord MakeRecord(const wchar_t* name, u32 version, u32 size) {
  CacheFileRecord record;
  memset(&record, 0, sizeof record);
  wcsncpy(record.name, name, sizeof record.name / sizeof record.name[0] - 1);
  record.version = version;
  record.size = size;
  return record;
}

}  // namespace

i32 CHttpProtocolHandler::IsAlreadyDownloaded(const wchar_t* saveFileName, u32 version) {
  if (saveFileName == nullptr || version == kCacheNoVersion || m_pCacheManager == nullptr) return 0;
  wchar_t name[kNameChars];
  if (!IsShorterThan(saveFileName, kNameChars) || !GetFullPath(saveFileName, name, kNameChars)) return 0;
  CacheFileRecord record = MakeRecord(name, version, 0);
  if (!m_pCacheManager->IsCacheValid(&record)) return 0;
  m_pCacheManager->QueryCache(&record);
  u32 onDisk = m_pCacheManager->GetCacheSize(name);
  size_t n = wcslen(name);
  // The temporary file may already have been moved to its final name, the name without the
  // suffix; only the suffix is cut, a ".TEM" inside a folder name is part of the path.
  if (onDisk == 0 && n > kTemporarySuffixChars && _wcsicmp(name + n - kTemporarySuffixChars, kTemporarySuffix) == 0) {
    name[n - kTemporarySuffixChars] = L'\0';
    onDisk = m_pCacheManager->GetCacheSize(name);
  }
  return onDisk != 0 && onDisk == record.size ? 1 : 0;
}

void CHttpProtocolHandler::DecideResume() {
  if (!ResumeAndRequest()) ReportRequestFailed();
}

void CHttpProtocolHandler::ReportRequestFailed() {
  LogError(L"[Download][CHttpProtocolHandler::OnConnectSuccess]Error : 删除旧文件出错");
  FireOnDownloadError();
}

// From which byte the file is asked for, and the request sent; false when neither could be done.
bool CHttpProtocolHandler::ResumeAndRequest() {
  const wchar_t* name = m_DownloadParam.szSaveFilename;
  CacheFileRecord record = MakeRecord(name, m_DownloadParam.dwVersion, 0);
  bool staleKept = false;
  if (m_pCacheManager != nullptr) {
    bool stale = m_DownloadParam.dwVersion != kCacheNoVersion && !m_pCacheManager->IsCacheValid(&record);
    // A stale record whose file could not be removed must not size a resume of this version.
    staleKept = stale && !m_pCacheManager->DeleteCache(name);
  }
  // The record only sizes a file on disk: with none there it is not read, and the registry's
  // lock, which every download of every process takes, is spared a round.
  bool present = FileExists(name, 1) != 0;
  if (m_pCacheManager != nullptr && !staleKept && present) m_pCacheManager->QueryCache(&record);
  m_enumDownloadState = kStateConnected;
  if (m_pConnector != nullptr) m_pConnector->SetPacketMode(0);

  u32 offset = 0;
  bool ok = true;
  if (!present) {
    // nothing on disk: the whole file
  } else if (record.size == 0) {
    DeleteDownloadFile();
  } else {
    u32 onDisk = m_pCacheManager->GetCacheSize(name);
    if (onDisk > record.size) {
      ok = DeleteDownloadFile() != 0;
    } else {
      offset = onDisk;
    }
  }
  return ok && SendHttpRequest(offset);
}

// The remaining bytes must continue exactly what is on disk: the range starts where the file
// ends, and the file plus the rest make the recorded size. The cache manager's own validity rule
// compares versions only, and accepts anything when its registry cannot be read.
bool CHttpProtocolHandler::PartialContentAgrees(const Response& response, u32 length) {
  uint64_t total = static_cast<uint64_t>(m_dwFinishedSize) + length;
  if (total > 0xFFFFFFFFull) return false;
  CacheFileRecord stored = MakeRecord(m_DownloadParam.szSaveFilename, kCacheNoVersion, 0);
  bool recorded = m_pCacheManager->QueryCache(&stored) && stored.size != 0;
  if (recorded && stored.size != total) return false;
  if (length == 0) return recorded && m_dwFinishedSize != 0;
  if (!response.hasRange || response.rangeStart != m_dwFinishedSize ||
      response.rangeEnd != response.rangeStart + length - 1) {
    return false;
  }
  if (response.rangeTotalKnown && response.rangeTotal != total) return false;
  CacheFileRecord check = MakeRecord(m_DownloadParam.szSaveFilename, m_DownloadParam.dwVersion, static_cast<u32>(total));
  return m_pCacheManager->IsCacheValid(&check) != 0;
}

void CHttpProtocolHandler::OnPartialContent(const Response& response) {
  m_bRecvBody = 0;
  // The rest's length: Content-Length, else (a chunked body) the range's. Without either nothing
  // tells what remains; "nothing" is only an explicit length of 0.
  u32 length = response.length;
  bool known = response.hasLength;
  if (!known && response.hasRange && response.rangeEnd >= response.rangeStart &&
      response.rangeEnd - response.rangeStart < 0xFFFFFFFFu) {
    length = response.rangeEnd - response.rangeStart + 1;
    known = true;
  }
  if (!known || !PartialContentAgrees(response, length)) {
    LogInfo(L"[Download][CHttpProtocolHandler::OnHTTPReponse]error: file[ %s ]本地文件大小+响应回来剩余的大小 != "
            L"\t\t\t\t\t\t\t原来的总文件大小",
            m_DownloadParam.szPath);
    FailAndDelete(kHttpErrResumeMismatch);
    return;
  }
  m_bSizeKnown = true;
  if (length == 0) {
    // Nothing remains to be sent.
    m_dwFileSize = m_dwFinishedSize;
    m_bExcess = m_bExcess || m_dwAfterHeader > 0;
    DoDownloadSuccessed();
    return;
  }
  m_dwFileSize = m_dwFinishedSize + length;
  m_bRecvBody = DoResonseSuccess(false);
}

i32 CHttpProtocolHandler::DoResonseSuccess(bool startOver) {
  m_enumDownloadState = kStateReceiving;
  i32 result = CreateDownloadFile(startOver);
  if (result && !Gone()) UpdateCacheRecord();
  LogInfo(L"[Download][CHttpProtocolHandler::DoResonseSuccess]Result(%d)", result);
  return result;
}

void CHttpProtocolHandler::UpdateCacheRecord() {
  if (m_pCacheManager == nullptr) return;
  CacheFileRecord record = MakeRecord(m_DownloadParam.szSaveFilename, m_DownloadParam.dwVersion, m_dwFileSize);
  m_pCacheManager->UpdateCache(&record);
}

void CHttpProtocolHandler::FailAndDelete(u32 code) {
  DeleteDownloadFile();
  m_dwLastError = code;
  FireOnDownloadError();
}

}  // namespace Vorel
