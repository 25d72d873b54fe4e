#pragma once
#include <windows.h>

#include <string>

#include "vorel/IMD5Hash.h"
#include "vorel/IP2PCenter.h"

namespace Vorel {

// Messages the outside engines' callbacks post to a center's window: wParam is the task id.
enum : UINT {
  kP2PMsgGetFileSize = 0x333B,  // lParam: the file size
  kP2PMsgSuccess = 0x333C,
  kP2PMsgError = 0x333D,      // lParam: a kP2PErr* code
  kP2PMsgProgress = 0x333E,   // lParam: a block from PostBlock, freed by the handler
  kP2PMsgVerify = 0x334E,
  kP2PMsgFixing = 0x334F,
  kP2PMsgUpdating = 0x3350,
  kP2PComCenterFirstMsg = 0x3334,
  kP2PComCenterLastMsg = 0x334D,
};
enum : i32 { kP2PPathChars = 260 };

// One started engine task; Url is the caller's, never the decorated form.
struct P2PTaskRecord {
  std::wstring Url;
  i32 FileSize = 0;
  u32 DownloadedSize = 0;
};

bool IsP2PProgressMessage(UINT message);

// Receives the messages of its window on the thread that created the window.
class P2PMessageTarget {
 public:
  virtual bool IsCenterMessage(UINT message) = 0;
  virtual void OnCenterMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~P2PMessageTarget() = default;
};

// The hidden window "P2PCENTERWindows" of class "static", subclassed for one target. Posting is
// safe from any thread; everything else belongs to the creating thread.
class P2PCenterWindow {
 public:
  P2PCenterWindow() = default;
  ~P2PCenterWindow() { Destroy(); }
  P2PCenterWindow(const P2PCenterWindow&) = delete;
  P2PCenterWindow& operator=(const P2PCenterWindow&) = delete;

  bool Create(P2PMessageTarget* target);
  // No late message reaches the target: user data cleared, queued messages removed (their blocks
  // freed), the old procedure back, then destroyed.
  void Destroy();
  HWND handle() const { return window_; }

  bool Post(UINT message, i32 taskId, LPARAM value) const;
  // Copies size bytes into a block the handler frees; the block is freed here when the post fails.
  bool PostBlock(UINT message, i32 taskId, const void* bytes, size_t size) const;
  static void FreeBlock(LPARAM block);

 private:
  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HWND window_ = nullptr;
  WNDPROC previous_ = nullptr;
};

// SavePath made absolute: a path without ':' that does not begin with '\' is taken from the host
// executable's folder. A result of 260 characters or more is refused, never cut.
bool ResolveP2PSavePath(const wchar_t* savePath, wchar_t* out, i32 capacity);
// The folder of a resolved path: up to the last '/' after the last '\', else the last '\'; false
// for a path without a separator or with only a leading one.
bool P2PSaveFolderOf(const wchar_t* resolved, wchar_t* out, i32 capacity);

// The COM engine's task result (null: none given) as a code; 0 for success.
u32 MapComEngineResult(const i32* result);

// The external engine's error numbers as codes. Error 6 repeats the last code other than the
// generic one; the remembered code is one 32-bit field, written from the engine's threads.
class P2PEngineErrorMap {
 public:
  u32 Map(i32 engineError);

 private:
  volatile u32 last_ = 0;
};

// The URL with its port removed and "keyid" (the MD5 of the URL without port and query, ANSI,
// lower-case hex) appended; "version.list" URLs and URLs shorter than that name stay as they are.
bool DecorateWithKeyId(const wchar_t* url, IMD5Hash* md5, std::wstring* out);

}  // namespace Vorel
