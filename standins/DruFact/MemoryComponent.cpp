/*
 * Hands out process-heap blocks through one static component, logging each request before the call
 * log's script may refuse it by owner id with "nomemory".
 */
#include <string.h>
#include <windows.h>

#include "CallLog.h"
#include "StandinComponent.h"
#include "StandinFactory.h"
#include "vorel/IMemoryAllocator.h"

using namespace Vorel;

namespace {
class CStandinMemory : public TStandinComponent<IMemoryAllocator, 3> {
 public:
  void* Alloc(u32 ownerId, u32 size) override {
    CallLogAdd(L"Alloc " + std::to_wstring(ownerId) + L" " + std::to_wstring(size));
    if (ScriptHas(L"nomemory", ownerId)) return nullptr;
    // A size of 0 still asks the heap for 1 byte, and the fill then writes nothing.
    void* block = HeapAlloc(GetProcessHeap(), 0, size ? size : 1);
    if (block != nullptr) memset(block, 0xCD, size);  // not zero-filled, as callers must expect
    return block;
  }
  i32 Free(void* block) override { return HeapFree(GetProcessHeap(), 0, block) ? 1 : 0; }
};
}  // namespace

IComponent* MemoryComponent() {
  static CStandinMemory memory;
  return &memory;
}
