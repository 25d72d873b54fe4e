#pragma once
// Vtable slots as a host sees them: the slot a member names, and calls by slot number.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

// The vtable slot a pointer to a virtual member names (Itanium C++ ABI: 1 + byte offset).
template <class F>
unsigned SlotOf(F f) {
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } raw;
  static_assert(sizeof raw == sizeof f, "pointer to member layout");
  memcpy(&raw, &f, sizeof raw);
  return static_cast<unsigned>((raw.ptr - 1) / sizeof(void*));
}

// Calls slot n of the object's vtable with the object as this, as a host compiled elsewhere does.
template <class R, class... A>
R CallSlot(const void* object, unsigned slot, A... args) {
  typedef R(__attribute__((thiscall)) * Fn)(const void*, A...);
  Fn fn = (*reinterpret_cast<Fn* const*>(object))[slot];
  return fn(object, args...);
}

// One operation reached by its slot number; answered is true when that operation replied.
// declared is the slot the header gives it (SLOT_OF); a row whose header disagrees is not called,
// since a call with the wrong arguments would wreck the stack.
struct SlotCase {
  unsigned slot;
  unsigned declared;
  const char* operation;
  std::function<bool(unsigned slot)> answered;
};

#define SLOT_OF(I, op) SlotOf(&I::op), #I "::" #op
// For an operation that no interface declares (the registry-path operation of every component).
#define SLOT_UNDECLARED(slot, op) slot, op

inline void ExpectSlots(const char* family, const std::vector<SlotCase>& cases) {
  for (const SlotCase& c : cases) {
    EXPECT_EQ(c.slot, c.declared) << family << " " << c.operation << " is declared in another slot";
    if (c.slot == c.declared) {
      EXPECT_TRUE(c.answered(c.slot)) << family << " slot " << c.slot << " " << c.operation;
    }
  }
}

struct SlotOfCase {
  const char* operation;
  unsigned slot, expected;
};

inline void ExpectSlotOf(const std::vector<SlotOfCase>& cases) {
  for (const SlotOfCase& c : cases) EXPECT_EQ(c.expected, c.slot) << c.operation;
}
