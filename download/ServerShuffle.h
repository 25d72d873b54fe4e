#pragma once
#include "vorel/SocketTypes.h"

namespace Vorel {

// The shuffle of the downloaders' server lists, as the C runtime's generator gives it to a host:
// per-thread state seeded with the calendar time in seconds, then n transpositions of whole
// entries (n = count), each position drawn as the next random value mod n.
namespace ServerShuffle {
void Seed(u32 seed);
u32 NextRandom();
void Shuffle(IPPortPacket* entries, u32 count);
// Seed with the current calendar time, then Shuffle.
void ShuffleNow(IPPortPacket* entries, u32 count);
}  // namespace ServerShuffle

}  // namespace Vorel
