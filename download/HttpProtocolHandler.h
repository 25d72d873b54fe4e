#pragma once
#include <windows.h>

#include <string>

#include "download/ChunkedDecoder.h"
#include "framework/ComponentImpl.h"
#include "framework/EventImpl.h"
#include "framework/FileManipulate.h"
#include "framework/LogClient.h"
#include "framework/StringManipulate.h"
#include "vorel/ICacheManager.h"
#include "vorel/IConnector.h"
#include "vorel/IFileOperator.h"
#include "vorel/IHttpProtocolHandler.h"

namespace Vorel {

// Downloads one file: the request and answer header (HttpProtocolHandler.cpp), the body, timer
// and ends of a download (HttpTransfer.cpp), and the resume rules with the download record
// (HttpResume.cpp).
class CHttpProtocolHandler
    : public IEventProducerImpl<IHttpProtocolHandlerEvent,
                                TComponentImpl<IHttpProtocolHandler, CHttpProtocolHandler, 142, 1, 0>>,
      public FileManipulate<CHttpProtocolHandler>,
      public StringManipulate<CHttpProtocolHandler>,
      public TLogHelp<CHttpProtocolHandler, 142>,
      public IEventImpl<IConnectorEvent, 1> {
 public:
  enum : u32 {
    kStateReady = 1,
    kStateConnected = 2,
    kStateDisconnected = 3,
    kStateReceiving = 4,
    kStateFinished = 5,
  };
  enum : u32 {
    kTimerId = 0x99,
    // Posted to the handler's window: start again through the proxy without CONNECT.
    kForwardMessage = WM_APP + 0x142,
    // Posted to the handler's window: the request on a kept connection could not be made.
    kKeptMessage = WM_APP + 0x143,
    kTimerPeriodMs = 1000,
    kDefaultBandWidthKBps = 500,
    kDefaultTimeOutSeconds = 7200,
    kDefaultNoDataSeconds = 120,
    // Of 1,000 bytes, the most the connector takes: at 50 the fixed cost of each hand-over (a
    // posted message, a write, the log lines) took about as long as the data itself under Wine.
    kBatchUnits = 255,
    kBatchBytes = kBatchUnits * 1000,
    kHostChars = 64,
    kHostNameChars = 260,
    kPathChars = 4096,
    kNameChars = 260,
    kRequestBytes = 1024,
    kLoggedHeaderBytes = 1023,
    // A header split over deliveries is joined up to this size; a longer one is no answer.
    kMaxHeaderBytes = 64 * 1024,
    kHttpPort = 80,
    kFtpPort = 21,
  };
  enum : u32 { kSchemeUnknown = 0, kSchemeHttp = 1, kSchemeFtp = 2 };

  CHttpProtocolHandler();
  ~CHttpProtocolHandler() override;

  i32 SetBandWidth(i32 kbps) override;
  i32 SetProxy(const ProxyInfo* proxy) override;
  void SetTimeOut(u32 timeOutSeconds, u32 noDataTimeOutSeconds) override;
  void SetHostName(const wchar_t* name) override;
  void EnableProgressEvent(u32 flag) override;
  i32 Download(const wchar_t* url, const wchar_t* saveFileName, u32 version) override;
  i32 CancelDownload() override;
  void ComponentFinalize() override;

  // IConnectorEvent
  void OnConnectSuccess() override;
  void OnConnectFail(i32 error) override;
  void OnClosed(i32 error) override;
  void OnDataArrive(const char* data, i32 length) override;

  // The no-data counter after a chunk: whole seconds by which the bytes are ahead of the limit
  // (negative), else 0.
  static i32 RateCounter(u32 elapsedMs, u32 receivedBytes, u32 bandWidthKBps);

 private:
  struct DownloadParam {
    ProxyInfo proxy;
    wchar_t szHost[kHostChars];
    u16 nPort;
    wchar_t szHostName[kHostNameChars];
    u32 dwVersion;
    wchar_t szPath[kPathChars];
    wchar_t szSaveFilename[kNameChars];
    u32 dwBandWidth;
    u32 dwTimeOut;
    u32 dwNoDataArriveTimeOut;
  };
  // What the header of an answer says, as far as this handler reads it.
  struct Response {
    u32 status = 0;
    bool hasLength = false;
    bool badLength = false;  // present but not a number that fits 32 bits
    u32 length = 0;
    bool hasRange = false;  // a readable "Content-Range: bytes a-b/c"
    u32 rangeStart = 0, rangeEnd = 0;
    bool rangeTotalKnown = false;
    u32 rangeTotal = 0;
    bool chunked = false;    // "Transfer-Encoding: chunked": any length beside it does not count
    bool badCoding = false;  // another transfer coding, whose bytes are not the file's
    bool keepAlive = false;  // the server leaves the connection open after this answer
  };

  // Request and answer header.
  i32 Initialize();
  i32 ParseURL(const wchar_t* url, wchar_t* host, u32* scheme, u16* port, wchar_t* path);
  bool RequestTextIsSafe();
  i32 BuildConnection(bool mayTakeKept = true);
  bool TakeKeptConnection();
  bool DropKeptConnection();
  void OnKeptConnection(u32 download);
  void ReopenConnection();
  bool NewConnector();
  void ApplyConnectorOptions();
  i32 SendHttpRequest(u32 offset);
  void TakeHeaderBytes(const char* data, i32 length);
  i32 OnHTTPReponse(const char* header, i32 length);
  void QueryFileSizeAndResponseState(const char* header, i32 length, Response* response);
  void QueryRedirectURLs(const char* header, i32 length);
  void ForwardToProxy(u32 download);
  bool AddProxyCredential(std::string* request, std::string* shown);
  i32 CreateHttpProtocolWindow();
  static LRESULT CALLBACK HttpProtocolWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  // Body, timer and the ends of a download.
  i32 CreateDownloadFile(bool startOver);
  i32 CreateFilePath();
  void OnHTTPRecvPackets(const char* data, i32 length);
  void OnChunkedPackets(const char* data, i32 length);
  void WriteBodyBytes(const char* data, i32 length);
  i32 WriteBufferToFile(const char* data, u32 count, u32* written);
  void DoDownloadSuccessed();
  void FireOnDownloadSuccess(u32 size);
  void FireOnDownloadError();
  void Disconnect();
  void KeepOrDisconnect();
  void OnTimer();
  void KillResponseTimer();
  i32 ShutdownDownload();
  i32 CloseDownloadFile();
  i32 DeleteDownloadFile();
  void ShowDownloadTrace();

  // Resume and the download record.
  i32 IsAlreadyDownloaded(const wchar_t* saveFileName, u32 version);
  void DecideResume();
  bool ResumeAndRequest();
  void ReportRequestFailed();
  void OnPartialContent(const Response& response);
  bool PartialContentAgrees(const Response& response, u32 length);
  i32 DoResonseSuccess(bool startOver);
  void UpdateCacheRecord();
  void FailAndDelete(u32 code);

  // A sink may release the handler from inside an event; nothing may be touched then.
  bool Gone() const { return IsFinalized(); }

  IConnector* m_pConnector = nullptr;
  IFileOperator* m_pFileOperator = nullptr;
  ICacheManager* m_pCacheManager = nullptr;
  DownloadParam m_DownloadParam;
  u32 m_enumDownloadState = kStateReady;
  i32 m_bDownloading = 0;
  i32 m_bRecvBody = 0;
  i32 m_bRedirected = 0;
  HANDLE m_hFileHandle = INVALID_HANDLE_VALUE;
  u32 m_dwFileSize = 0;
  bool m_bSizeKnown = false;  // the answer gave a length, 0 included
  u32 m_dwFinishedSize = 0;
  u32 m_dwRecvBytes = 0;
  u32 m_dwStartTick = 0;
  u32 m_dwSuccessTick = 0;
  i32 m_nLastPercent = 0;
  u32 m_bNotifyProgress = 0;
  u32 m_dwTimeoutCounter = 0;
  i32 m_nNoDataTimeCounter = 0;
  u32 m_dwResumeOffset = 0;  // the Range start sent, 0 for the whole file
  SocketParam m_SocketParam = {};
  HWND m_hWindow = nullptr;
  WNDPROC m_pPreviousProc = nullptr;
  i32 m_bTimerSet = 0;
  u32 m_dwLastError = 0;
  std::string m_header;  // the answer's header bytes while its empty line has not come
  bool m_bChunked = false;  // the body comes in chunks, read by m_chunked
  CChunkedDecoder m_chunked;
  // The proxy refused to CONNECT: the request goes to the proxy itself, in absolute form.
  bool m_bProxyForward = false;
  u32 m_dwDownloadNumber = 0;  // counts the downloads, so that a posted step finds its own
  // This download's connection was kept from an earlier one: a close before any byte of the
  // answer (the server ended it while idle) is met with a new connection.
  bool m_bKeptConnection = false;
  bool m_bAnswerBytes = false;  // a byte of the answer has come
  bool m_bKeepAlive = false;    // the answer leaves the connection open
  bool m_bExcess = false;       // bytes came past the answer's end: the stream is not clean
  u32 m_dwAfterHeader = 0;      // bytes behind the header in the delivery that ended it
};

}  // namespace Vorel
