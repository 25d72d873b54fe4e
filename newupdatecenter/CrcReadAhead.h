#pragma once
#include <windows.h>

#include <deque>
#include <string>
#include <vector>

#include "vorel/Types.h"

namespace Vorel {

// Reads the small files that the CRC check will come to next on a few threads of its own, so
// that opening one file overlaps with reading another: opening and closing are most of the cost
// of a small file, and under Wine each is a round trip to the file server. The check still takes
// the results one by one in its own order. A file that fills a read-ahead buffer is left to the
// check, which reads it with progress.
class CrcReadAhead {
 public:
  enum : u32 { kThreads = 3, kAheadFiles = 24, kBufferBytes = 1u << 20 };
  enum : i32 { kNotRead = -2 };

  // cancel: the check's cancel byte; a helper reads no file once it is set.
  explicit CrcReadAhead(const volatile u8* cancel);
  ~CrcReadAhead();
  CrcReadAhead(const CrcReadAhead&) = delete;
  CrcReadAhead& operator=(const CrcReadAhead&) = delete;

  // Queues the file at position `key` of the package being checked; keys rise.
  void Queue(size_t key, const std::wstring& path);
  // What CRCOperator::GetSmallFileCRC gave for that file, with its text in out; kNotRead when it
  // was not queued or no helper had started on it, and kFileTooLarge when it is too large: the
  // caller reads it itself. Drops the jobs before it.
  i32 Take(size_t key, wchar_t* out, i32 outChars);
  // Drops every job, waiting for the ones being read.
  void Clear();

 private:
  enum State { kQueued, kReading, kDone };
  struct Job {
    size_t key;
    std::wstring path;
    State state;
    i32 result;
    wchar_t text[16];
  };
  static DWORD WINAPI Entry(void* self);
  void Work();

  const volatile u8* cancel_;
  CRITICAL_SECTION lock_;
  CONDITION_VARIABLE queued_;  // helpers wait on it
  CONDITION_VARIABLE done_;    // the check waits on it
  std::deque<Job> jobs_;  // in key order
  std::vector<HANDLE> threads_;
  bool stop_ = false;
};

}  // namespace Vorel
