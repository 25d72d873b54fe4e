/*
 * Keeps the highest byte counts reported for each list and turns them into one line of text.
 * Progress raises the counts, Succeeded and Failed close a list, and Text adds up all lists at the
 * moment it is called.
 */
#include "ProgressLine.h"

#include <wchar.h>

using namespace Vorel;

namespace {
enum : u32 { kLineChars = 128, kMsPerSecond = 1000 };
const double kBytesPerKB = 1024.0, kBytesPerMB = 1024.0 * 1024.0;
}  // namespace

void ProgressLine::Progress(i32 list, u32 total, u32 done) {
  List& l = lists_[list];
  // If a retry reports 0 after 700 bytes, received stays at 700 and the sum does not drop.
  if (total > l.total) l.total = total;
  if (done > l.received) l.received = done;
}

void ProgressLine::Succeeded(i32 list, u32 files) {
  List& l = lists_[list];
  // The last progress event may fall short of the end; lifting received to the total lets a
  // finished list count as 100%.
  if (l.total > l.received) l.received = l.total;
  l.ended = l.succeeded = true;
  filesDone_ += files;
}

void ProgressLine::Failed(i32 list) { lists_[list].ended = true; }

unsigned long long ProgressLine::Received() const {
  unsigned long long received = 0;
  for (const auto& l : lists_) received += l.second.received;
  return received;
}

std::wstring ProgressLine::Text(u32 elapsedMs) const {
  unsigned long long received = Received(), whole = 0;
  bool allWell = !lists_.empty();
  for (const auto& l : lists_) {
    allWell = allWell && l.second.succeeded;
    whole += l.second.total;
  }
  double seconds = static_cast<double>(elapsedMs) / kMsPerSecond;
  // A call within the first millisecond would otherwise divide by zero.
  double rate = seconds > 0 ? static_cast<double>(received) / kBytesPerKB / seconds : 0.0;
  wchar_t line[kLineChars];
  // One failed or unfinished list is enough to choose the form without a percentage.
  if (allWell && whole > 0) {
    swprintf(line, kLineChars, L"  %5.1f%% of %.1f MB  %8.1f KB/s  %u of %u files in place   ",
             100.0 * static_cast<double>(received) / static_cast<double>(whole), static_cast<double>(whole) / kBytesPerMB,
             rate, filesDone_, filesWanted_);
  } else {
    swprintf(line, kLineChars, L"  %9.1f MB  %8.1f KB/s  %u of %u files in place   ",
             static_cast<double>(received) / kBytesPerMB, rate, filesDone_, filesWanted_);
  }
  return line;
}
