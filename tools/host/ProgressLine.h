#pragma once
#include <map>
#include <string>

#include "vorel/Types.h"

// The demo's progress line over every list it downloads. The engine's total for a list grows as
// each file's size arrives and a retried file starts again from 0, so no fraction of the engine's
// sums is a share of the whole: the line shows only what never goes back, the bytes received, the
// rate and the files in place, and a percent of the bytes once every list has ended well.
class ProgressLine {
 public:
  void Want(Vorel::u32 files) { filesWanted_ += files; }
  void Progress(Vorel::i32 list, Vorel::u32 total, Vorel::u32 done);
  // The list's files are all in place: its last total is its whole size.
  void Succeeded(Vorel::i32 list, Vorel::u32 files);
  void Failed(Vorel::i32 list);
  // The line for the time spent so far.
  std::wstring Text(Vorel::u32 elapsedMs) const;

 private:
  struct List {
    unsigned long long total = 0, received = 0;  // the highest of each the engine reported
    bool ended = false, succeeded = false;
  };
  unsigned long long Received() const;

  std::map<Vorel::i32, List> lists_;
  Vorel::u32 filesWanted_ = 0, filesDone_ = 0;
};
