#pragma once
// The COM download engine of "vavodadado.dll" as the COM peer-to-peer center (945) and the
// stand-in engine both see it: the class and interface ids, the engine's interface with its
// operations at their positions, and the callback the center gives it. The library is loaded
// without registration; its "DllGetClassObject" (undecorated __stdcall) gives the class factory.
// The records it takes are read by byte offset (docs/p2p-com-records.md).
#include <objbase.h>
#include <stdint.h>

#include "vorel/Types.h"

namespace Vorel {

// {6B1F4C2A-93D7-4E58-A1C6-2F8D0B7E5A31}
static const CLSID kP2PComEngineClassId = {0x6B1F4C2A, 0x93D7, 0x4E58, {0xA1, 0xC6, 0x2F, 0x8D, 0x0B, 0x7E, 0x5A, 0x31}};
// {D42A7E90-15BC-4F63-8E07-C93A6D2B18F4}
static const IID kP2PComEngineInterfaceId = {0xD42A7E90, 0x15BC, 0x4F63, {0x8E, 0x07, 0xC9, 0x3A, 0x6D, 0x2B, 0x18, 0xF4}};

// The engine's notifications, called on the engine's threads.
enum : i32 { kP2PComNotifyLogin = 2, kP2PComNotifyFileSize = 73, kP2PComNotifyFinished = 89, kP2PComNotifyProgress = 91 };

// The callback the center hands the engine inside its init record (offset 0x12).
class DlCallBack {
 public:
  // param: 1 for a successful login (2), the size (73), a u32* result or null (89), the 60-byte
  // progress record or null (91). Always 0.
  virtual i32 __stdcall OnNotify(i32 event, i32 taskId, intptr_t param) {
    (void)event;
    (void)taskId;
    (void)param;
    return 0;
  }

 protected:
  ~DlCallBack() = default;
};

// Every operation returns an HRESULT, 0 for success. Positions not listed are not called.
struct IP2PComEngine : IUnknown {
  virtual HRESULT __stdcall Init(const void* initRecord) = 0;                       // 3: 2,920 bytes
  virtual HRESULT __stdcall Uninit() = 0;                                           // 4
  virtual HRESULT __stdcall CreateTask(const void* taskRecord, i32* taskId) = 0;    // 5: 12,793 bytes
  virtual HRESULT __stdcall StartTask(const char* url) = 0;                         // 6
  virtual HRESULT __stdcall Operation7() = 0;                                       // 7
  virtual HRESULT __stdcall DeleteTask(const char* url) = 0;                        // 8
  virtual HRESULT __stdcall Operation9() = 0;                                       // 9
  virtual HRESULT __stdcall Operation10() = 0;                                      // 10
  virtual HRESULT __stdcall SetTaskOption(const char* url, u32 value) = 0;          // 11
  virtual HRESULT __stdcall SetTaskUploadLimit(const char* url, u32 kbps) = 0;      // 12
  virtual HRESULT __stdcall SetTaskDownloadLimit(const char* url, u32 kbps) = 0;    // 13
  virtual HRESULT __stdcall Operation14() = 0;                                      // 14
  virtual HRESULT __stdcall StopTask(const char* url) = 0;                          // 15
  virtual HRESULT __stdcall Operation16() = 0;                                      // 16
  virtual HRESULT __stdcall Operation17() = 0;                                      // 17
  virtual HRESULT __stdcall Operation18() = 0;                                      // 18
  virtual HRESULT __stdcall SetProxy(const void* proxyRecord) = 0;                  // 19: 4,426 bytes
  virtual HRESULT __stdcall Operation20() = 0;                                      // 20
  virtual HRESULT __stdcall Operation21() = 0;                                      // 21
  virtual HRESULT __stdcall Operation22() = 0;                                      // 22
  virtual HRESULT __stdcall SetDownloadLimit(u32 kbps) = 0;                         // 23
#define VOREL_P2PCOM_OPERATION(n) virtual HRESULT __stdcall Operation##n() = 0;
  VOREL_P2PCOM_OPERATION(24) VOREL_P2PCOM_OPERATION(25) VOREL_P2PCOM_OPERATION(26) VOREL_P2PCOM_OPERATION(27)
  VOREL_P2PCOM_OPERATION(28) VOREL_P2PCOM_OPERATION(29) VOREL_P2PCOM_OPERATION(30) VOREL_P2PCOM_OPERATION(31)
  VOREL_P2PCOM_OPERATION(32) VOREL_P2PCOM_OPERATION(33) VOREL_P2PCOM_OPERATION(34) VOREL_P2PCOM_OPERATION(35)
  VOREL_P2PCOM_OPERATION(36) VOREL_P2PCOM_OPERATION(37) VOREL_P2PCOM_OPERATION(38) VOREL_P2PCOM_OPERATION(39)
  VOREL_P2PCOM_OPERATION(40) VOREL_P2PCOM_OPERATION(41) VOREL_P2PCOM_OPERATION(42) VOREL_P2PCOM_OPERATION(43)
  VOREL_P2PCOM_OPERATION(44) VOREL_P2PCOM_OPERATION(45) VOREL_P2PCOM_OPERATION(46) VOREL_P2PCOM_OPERATION(47)
#undef VOREL_P2PCOM_OPERATION
  virtual HRESULT __stdcall SetParams(const void* params, u32 size) = 0;            // 48: 52 bytes
};

// "ReleaseCommLib", called without arguments before the library is freed.
typedef void(__stdcall* P2PComReleaseCommLibFn)();

}  // namespace Vorel
