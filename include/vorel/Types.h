#pragma once
#include <stdint.h>

namespace Vorel {
typedef uint32_t u32;
typedef int32_t i32;
typedef uint16_t u16;
typedef uint8_t u8;

// Every interface names the component id the factory is asked for when no id is given.
template <class I>
constexpr u32 GetDefaultComponentID() { return I::DefaultComponentID; }
}  // namespace Vorel
