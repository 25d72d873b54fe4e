#pragma once
#include <winsock2.h>
#include <windows.h>

#include "vorel/Types.h"

namespace Vorel {

// Address text helpers of the networking components.
template <class C>
class TNetManipulate {
 public:
  // The IPv4 address (network order) of dotted text, or INADDR_NONE for anything else.
  static u32 ParseDottedIPv4(const wchar_t* text) {
    char ansi[64] = {};
    if (text == nullptr || WideCharToMultiByte(CP_ACP, 0, text, -1, ansi, sizeof ansi, nullptr, nullptr) == 0) {
      return INADDR_NONE;
    }
    return inet_addr(ansi);
  }
  static void AddressToText(u32 address, wchar_t* out, i32 capacity) {
    in_addr a;
    a.s_addr = address;
    const char* text = inet_ntoa(a);
    i32 i = 0;
    for (; text != nullptr && text[i] != '\0' && i + 1 < capacity; ++i) out[i] = static_cast<u8>(text[i]);
    if (capacity > 0) out[i] = L'\0';
  }
};

}  // namespace Vorel
