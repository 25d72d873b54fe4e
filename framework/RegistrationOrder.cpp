/*
 * Turns a component id into its index in a fixed table, so 770 ranks 0 and 7 ranks 1.
 */
#include "framework/RegistrationOrder.h"

namespace Vorel {

// The order in which GetComponentIDs reports the library's components.
static const u32 kOrder[] = {
    770, 7, 65, 64, 33, 50, 51, 795, 178, 113, 183, 179, 67, 355, 1152, 1134, 1138, 1135, 1136,
    1140, 1137, 991, 1139, 1, 132, 1068, 0x2000011, 256, 260, 140, 1040, 276, 280, 946, 139, 942,
    943, 278, 148, 277, 281, 944, 941, 972, 135, 142, 137, 1434, 945, 1435, 138, 274, 1048, 948,
    1014, 1000, 1233, 0x2000000, 1232, 1002, 1010, 1210, 1229, 0x2000003, 1355, 1001, 952, 55, 56,
    53, 54, 322, 323, 324, 66, 39, 1131};

u32 RegistrationRank(u32 id) {
  for (u32 i = 0; i < sizeof(kOrder) / sizeof(kOrder[0]); ++i) {
    if (kOrder[i] == id) return i;
  }
  // Larger than any index in the table, so unlisted ids sort behind the listed ones and tie with
  // each other.
  return 0xFFFFFFFFu;
}

u32 RegistrationOrderSize() { return sizeof(kOrder) / sizeof(kOrder[0]); }

}  // namespace Vorel
