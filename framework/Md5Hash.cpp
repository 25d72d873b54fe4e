/*
 * Computes MD5 digests of memory buffers and files. Start sets up an Md5State, Add takes the data
 * in pieces of any size and runs Compress on each full 64-byte block, and Finish pads, appends the
 * length and writes the 16 bytes. The order is fixed, and a state that went through Finish needs
 * Start before it is used again.
 */
#include "framework/Md5Hash.h"

#include <windows.h>

#include <string.h>

namespace Vorel {

namespace {

// Between calls pending is 0 to 63, the count of bytes at the start of block that still wait for a
// full block.
struct Md5State {
  u32 abcd[4];
  u32 bits[2];  // low, high
  u8 block[64];
  u32 pending;
};

// n must be 1 to 31, as a shift by 32 is undefined; the steps use 4 to 23.
inline u32 Rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

// Picks y where a bit of x is 1 and z where it is 0, without the usual second AND; MD5_G does the
// same with z choosing between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Only a changes; the callers rotate the four names from step to step instead of moving values.
#define MD5_STEP(f, a, b, c, d, w, t, s) a = b + Rotl(a + f(b, c, d) + (w) + (t), s)

void Compress(u32 abcd[4], const u8* p) {
  u32 w[16];
  memcpy(w, p, 64);  // the target is little-endian, as MD5's words are
  u32 a = abcd[0], b = abcd[1], c = abcd[2], d = abcd[3];

  MD5_STEP(MD5_F, a, b, c, d, w[0], 0xd76aa478, 7);
  MD5_STEP(MD5_F, d, a, b, c, w[1], 0xe8c7b756, 12);
  MD5_STEP(MD5_F, c, d, a, b, w[2], 0x242070db, 17);
  MD5_STEP(MD5_F, b, c, d, a, w[3], 0xc1bdceee, 22);
  MD5_STEP(MD5_F, a, b, c, d, w[4], 0xf57c0faf, 7);
  MD5_STEP(MD5_F, d, a, b, c, w[5], 0x4787c62a, 12);
  MD5_STEP(MD5_F, c, d, a, b, w[6], 0xa8304613, 17);
  MD5_STEP(MD5_F, b, c, d, a, w[7], 0xfd469501, 22);
  MD5_STEP(MD5_F, a, b, c, d, w[8], 0x698098d8, 7);
  MD5_STEP(MD5_F, d, a, b, c, w[9], 0x8b44f7af, 12);
  MD5_STEP(MD5_F, c, d, a, b, w[10], 0xffff5bb1, 17);
  MD5_STEP(MD5_F, b, c, d, a, w[11], 0x895cd7be, 22);
  MD5_STEP(MD5_F, a, b, c, d, w[12], 0x6b901122, 7);
  MD5_STEP(MD5_F, d, a, b, c, w[13], 0xfd987193, 12);
  MD5_STEP(MD5_F, c, d, a, b, w[14], 0xa679438e, 17);
  MD5_STEP(MD5_F, b, c, d, a, w[15], 0x49b40821, 22);

  // The word index goes up by 5 modulo 16 from 1 in this round (1, 6, 11, 0), by 3 from 5 in the
  // next and by 7 from 0 in the last.
  MD5_STEP(MD5_G, a, b, c, d, w[1], 0xf61e2562, 5);
  MD5_STEP(MD5_G, d, a, b, c, w[6], 0xc040b340, 9);
  MD5_STEP(MD5_G, c, d, a, b, w[11], 0x265e5a51, 14);
  MD5_STEP(MD5_G, b, c, d, a, w[0], 0xe9b6c7aa, 20);
  MD5_STEP(MD5_G, a, b, c, d, w[5], 0xd62f105d, 5);
  MD5_STEP(MD5_G, d, a, b, c, w[10], 0x02441453, 9);
  MD5_STEP(MD5_G, c, d, a, b, w[15], 0xd8a1e681, 14);
  MD5_STEP(MD5_G, b, c, d, a, w[4], 0xe7d3fbc8, 20);
  MD5_STEP(MD5_G, a, b, c, d, w[9], 0x21e1cde6, 5);
  MD5_STEP(MD5_G, d, a, b, c, w[14], 0xc33707d6, 9);
  MD5_STEP(MD5_G, c, d, a, b, w[3], 0xf4d50d87, 14);
  MD5_STEP(MD5_G, b, c, d, a, w[8], 0x455a14ed, 20);
  MD5_STEP(MD5_G, a, b, c, d, w[13], 0xa9e3e905, 5);
  MD5_STEP(MD5_G, d, a, b, c, w[2], 0xfcefa3f8, 9);
  MD5_STEP(MD5_G, c, d, a, b, w[7], 0x676f02d9, 14);
  MD5_STEP(MD5_G, b, c, d, a, w[12], 0x8d2a4c8a, 20);

  MD5_STEP(MD5_H, a, b, c, d, w[5], 0xfffa3942, 4);
  MD5_STEP(MD5_H, d, a, b, c, w[8], 0x8771f681, 11);
  MD5_STEP(MD5_H, c, d, a, b, w[11], 0x6d9d6122, 16);
  MD5_STEP(MD5_H, b, c, d, a, w[14], 0xfde5380c, 23);
  MD5_STEP(MD5_H, a, b, c, d, w[1], 0xa4beea44, 4);
  MD5_STEP(MD5_H, d, a, b, c, w[4], 0x4bdecfa9, 11);
  MD5_STEP(MD5_H, c, d, a, b, w[7], 0xf6bb4b60, 16);
  MD5_STEP(MD5_H, b, c, d, a, w[10], 0xbebfbc70, 23);
  MD5_STEP(MD5_H, a, b, c, d, w[13], 0x289b7ec6, 4);
  MD5_STEP(MD5_H, d, a, b, c, w[0], 0xeaa127fa, 11);
  MD5_STEP(MD5_H, c, d, a, b, w[3], 0xd4ef3085, 16);
  MD5_STEP(MD5_H, b, c, d, a, w[6], 0x04881d05, 23);
  MD5_STEP(MD5_H, a, b, c, d, w[9], 0xd9d4d039, 4);
  MD5_STEP(MD5_H, d, a, b, c, w[12], 0xe6db99e5, 11);
  MD5_STEP(MD5_H, c, d, a, b, w[15], 0x1fa27cf8, 16);
  MD5_STEP(MD5_H, b, c, d, a, w[2], 0xc4ac5665, 23);

  MD5_STEP(MD5_I, a, b, c, d, w[0], 0xf4292244, 6);
  MD5_STEP(MD5_I, d, a, b, c, w[7], 0x432aff97, 10);
  MD5_STEP(MD5_I, c, d, a, b, w[14], 0xab9423a7, 15);
  MD5_STEP(MD5_I, b, c, d, a, w[5], 0xfc93a039, 21);
  MD5_STEP(MD5_I, a, b, c, d, w[12], 0x655b59c3, 6);
  MD5_STEP(MD5_I, d, a, b, c, w[3], 0x8f0ccc92, 10);
  MD5_STEP(MD5_I, c, d, a, b, w[10], 0xffeff47d, 15);
  MD5_STEP(MD5_I, b, c, d, a, w[1], 0x85845dd1, 21);
  MD5_STEP(MD5_I, a, b, c, d, w[8], 0x6fa87e4f, 6);
  MD5_STEP(MD5_I, d, a, b, c, w[15], 0xfe2ce6e0, 10);
  MD5_STEP(MD5_I, c, d, a, b, w[6], 0xa3014314, 15);
  MD5_STEP(MD5_I, b, c, d, a, w[13], 0x4e0811a1, 21);
  MD5_STEP(MD5_I, a, b, c, d, w[4], 0xf7537e82, 6);
  MD5_STEP(MD5_I, d, a, b, c, w[11], 0xbd3af235, 10);
  MD5_STEP(MD5_I, c, d, a, b, w[2], 0x2ad7d2bb, 15);
  MD5_STEP(MD5_I, b, c, d, a, w[9], 0xeb86d391, 21);

  abcd[0] += a;
  abcd[1] += b;
  abcd[2] += c;
  abcd[3] += d;
}

void Start(Md5State* s) {
  s->abcd[0] = 0x67452301;
  s->abcd[1] = 0xefcdab89;
  s->abcd[2] = 0x98badcfe;
  s->abcd[3] = 0x10325476;
  s->bits[0] = s->bits[1] = 0;
  s->pending = 0;
}

void Add(Md5State* s, const u8* data, u32 count) {
  // The shift turns bytes into bits and loses the top three bits of count, which count >> 29 adds
  // to the high word: 0x20000000 bytes on a new state give low 0 and high 1. A sum below the old
  // low word means it wrapped and carries one.
  u32 low = s->bits[0] + (count << 3);
  if (low < s->bits[0]) ++s->bits[1];
  s->bits[1] += count >> 29;
  s->bits[0] = low;

  // A started block is filled first: with 60 bytes pending and 10 more, 4 complete it and 6 stay
  // pending.
  if (s->pending != 0) {
    u32 take = 64 - s->pending;
    if (take > count) take = count;
    memcpy(s->block + s->pending, data, take);
    s->pending += take;
    data += take;
    count -= take;
    if (s->pending < 64) return;
    Compress(s->abcd, s->block);
    s->pending = 0;
  }
  for (; count >= 64; data += 64, count -= 64) Compress(s->abcd, data);
  memcpy(s->block, data, count);
  s->pending = count;
}

void PutLe(u8* out, u32 v) {
  out[0] = static_cast<u8>(v);
  out[1] = static_cast<u8>(v >> 8);
  out[2] = static_cast<u8>(v >> 16);
  out[3] = static_cast<u8>(v >> 24);
}

void Finish(Md5State* s, u8* digest) {
  u8 length[8];
  // The length is saved before padding because Add counts the padding bytes too.
  PutLe(length, s->bits[0]);
  PutLe(length + 4, s->bits[1]);
  static const u8 kPad[64] = {0x80};
  // Padding ends 8 bytes short of a block and is 1 to 64 bytes long: 3 pending bytes get 53, while
  // 56 get 64 and run into a second block.
  u32 padCount = s->pending < 56 ? 56 - s->pending : 120 - s->pending;
  Add(s, kPad, padCount);
  Add(s, length, 8);
  for (int i = 0; i < 4; ++i) PutLe(digest + 4 * i, s->abcd[i]);
}

}  // namespace

// Returns the Win32 error of a file that cannot be opened, in which case the digest stays all
// zeros, and 0 otherwise.
u32 HashFileMd5(const wchar_t* path, u8* digest, const volatile u8* cancel) {
  memset(digest, 0, 16);
  if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return GetLastError();
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();

  Md5State state;
  Start(&state);
  // On the stack, so a hash allocates nothing; at 4,096 bytes the reads cost a fifth of a check
  // under Wine, at 64 KiB a twentieth.
  u8 chunk[64 * 1024];
  for (;;) {
    // Looked at once per chunk, so a cancel waits for at most one read.
    if (cancel != nullptr && *cancel != 0) break;
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof(chunk), &got, nullptr) || got < 1) break;
    Add(&state, chunk, got);
  }
  CloseHandle(file);
  Finish(&state, digest);
  return 0;
}

void CMd5Hash::HashBuffer(u8* digest, const u8* data, u32 count) {
  Md5State state;
  Start(&state);
  Add(&state, data, count);
  Finish(&state, digest);
}

u32 CMd5Hash::HashFile(u8* digest, const wchar_t* path) { return HashFileMd5(path, digest, nullptr); }

VOREL_REGISTER_COMPONENT(CMd5Hash);

}  // namespace Vorel
