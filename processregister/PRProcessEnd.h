#pragma once

namespace Vorel {

class CPRStorage;

// The storages of this process, so that their waiting edits are saved when it ends.
struct PRLiveStorages {
  static void Add(CPRStorage* storage);
  static void Remove(CPRStorage* storage);
  static void SaveAll();
};

// Called by the library's entry point at process end (a detach with a non-null reserved
// argument): every edit since the last save reaches the register file. Only this library's own
// code runs: the document component's library has had its detach already.
inline void SaveProcessRegistersAtProcessEnd() { PRLiveStorages::SaveAll(); }

}  // namespace Vorel
