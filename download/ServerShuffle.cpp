/*
 * Reorders server lists in place with a linear congruential generator whose state belongs to the
 * calling thread, so seeding one thread leaves the others' sequences alone.
 */
#include "download/ServerShuffle.h"

#include <time.h>

namespace Vorel {
namespace {

enum : u32 { kRandMultiplier = 214013, kRandIncrement = 2531011, kRandShift = 16, kRandMask = 0x7FFF };

thread_local u32 t_randomState = 1;

}  // namespace

namespace ServerShuffle {

void Seed(u32 seed) { t_randomState = seed; }

u32 NextRandom() {
  // From state 1 the next state is 2745024, which gives 41; larger products wrap modulo 2^32.
  t_randomState = t_randomState * kRandMultiplier + kRandIncrement;
  return (t_randomState >> kRandShift) & kRandMask;
}

void Shuffle(IPPortPacket* entries, u32 count) {
  // A count of 0 skips the loop and so the division by zero.
  for (u32 i = 0; i < count; ++i) {
    u32 a = NextRandom() % count;
    u32 b = NextRandom() % count;
    if (a == b) continue;
    IPPortPacket t = entries[a];
    entries[a] = entries[b];
    entries[b] = t;
  }
}

void ShuffleNow(IPPortPacket* entries, u32 count) {
  Seed(static_cast<u32>(time(nullptr)));
  Shuffle(entries, count);
}

}  // namespace ServerShuffle
}  // namespace Vorel
