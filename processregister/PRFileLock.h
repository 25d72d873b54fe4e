#pragma once
#include <windows.h>

namespace Vorel {

// The processes that save one register file take turns: a named mutex per file, held while one
// of them reads the file again, lays its edits over it and puts the result in its place. It
// needs no thread and no library, so a save at process end can take it too.
class CPRFileLock {
 public:
  explicit CPRFileLock(const wchar_t* path);
  ~CPRFileLock();
  CPRFileLock(const CPRFileLock&) = delete;
  CPRFileLock& operator=(const CPRFileLock&) = delete;
  // A holder that ended without letting go leaves a whole file (every save is a rename), so
  // its turn passes on.
  bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace Vorel
