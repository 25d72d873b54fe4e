#pragma once
// Vtable slots as a host sees them: the slot a member names, and calls by slot number.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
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

// The same for a child process, which reports each failure through fail.
inline void CheckSlots(const char* family, const std::vector<SlotCase>& cases,
                       const std::function<void(const std::string&)>& fail) {
  for (const SlotCase& c : cases) {
    if (c.slot != c.declared) {
      fail(std::string(family) + " " + c.operation + " is declared in slot " + std::to_string(c.declared) +
           ", not " + std::to_string(c.slot));
    } else if (!c.answered(c.slot)) {
      fail(std::string(family) + " slot " + std::to_string(c.slot) + " " + c.operation);
    }
  }
}

inline void ExpectSlots(const char* family, const std::vector<SlotCase>& cases) {
  CheckSlots(family, cases, [](const std::string& failure) { ADD_FAILURE() << failure; });
}

struct SlotOfCase {
  const char* operation;
  unsigned slot, expected;
};

inline void ExpectSlotOf(const std::vector<SlotOfCase>& cases) {
  for (const SlotOfCase& c : cases) EXPECT_EQ(c.expected, c.slot) << c.operation;
}

// An event sink of the host's own making: its vtable is a table the test writes in the order the
// interface's documentation gives, so that a component calling the wrong slot is seen calling the
// wrong entry, whatever the shared header says. Each call is one line: the slot number and its
// arguments (integers in hexadecimal, texts in quotes, "*v" for a flag pointer, which then gets
// answer, "ptr" or "null" for any other pointer). Hand it over as `sink.Event<IEventType>()`.
struct RawSink {
  explicit RawSink(const void* const* table) : vtable(table) {}
  template <class I>
  I* Event() {
    return reinterpret_cast<I*>(this);
  }
  // Lines of the calls to this slot.
  std::vector<std::string> Of(unsigned slot) const {
    std::vector<std::string> lines;
    for (const std::string& c : calls) {
      if (std::stoul(c) == slot) lines.push_back(c);
    }
    return lines;
  }
  // Every call, "|" after each, for a failure message.
  std::string Text() const {
    std::string text;
    for (const std::string& c : calls) text += c + "|";
    return text;
  }
  const void* const* vtable;  // first, where a compiled component looks for it
  std::vector<std::string> calls;
  int32_t answer = 1;
};

inline std::string RawArg(RawSink*, uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%x", static_cast<unsigned>(v));
  return text;
}
inline std::string RawArg(RawSink* sink, int32_t v) { return RawArg(sink, static_cast<uint32_t>(v)); }
inline std::string RawArg(RawSink*, const wchar_t* text) {
  if (text == nullptr) return "null";
  std::string narrow;
  for (; *text != L'\0'; ++text) narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
  return "'" + narrow + "'";
}
inline std::string RawArg(RawSink* sink, int32_t* flag) {
  if (flag == nullptr) return "null";
  std::string text = "*" + RawArg(sink, *flag);
  *flag = sink->answer;
  return text;
}
inline std::string RawArg(RawSink*, const void* p) { return p == nullptr ? "null" : "ptr"; }

// Entry N of a raw table, taking the arguments the documentation gives that event.
template <unsigned N, class... A>
void __attribute__((thiscall)) RawEntry(RawSink* self, A... args) {
  std::string line = std::to_string(N);
  int unused[] = {0, (line += " " + RawArg(self, args), 0)...};
  (void)unused;
  self->calls.push_back(line);
}
// Entry 0 of every event table: the event version.
inline int32_t __attribute__((thiscall)) RawEventVersion(RawSink*) { return 1; }

template <class F>
const void* RawSlot(F f) {
  return reinterpret_cast<const void*>(f);
}
