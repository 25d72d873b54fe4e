#pragma once
#include "vorel/SocketTypes.h"

namespace Vorel {

// The addresses of earlier lookups, shared by every URL downloader of the process (they run on
// different workers): each call searches, copies or stores under one process-wide lock.
namespace DNSCache {
// The list cached for the host, compared without regard to case; of several matches the one last
// in ascending ordinal order of the cached texts. False when none is cached.
bool Find(const wchar_t* host, IPPortPacketList* out);
// Stores the list under the host's text, replacing the list cached under that same text.
void Store(const wchar_t* host, const IPPortPacketList& list);
// Drops every list cached for the host (any case): its addresses all failed.
void Forget(const wchar_t* host);
}  // namespace DNSCache

}  // namespace Vorel
