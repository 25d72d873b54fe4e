// The block cipher (component 64 in DruBase.dll) against the vectors of symmetry_model.py, an
// independent model of the cipher, its chaining and its padding.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "support/HostLibrary.h"
#include "vorel/ISymmetryCrypt.h"

using namespace Vorel;

#include "SymmetryVectors.inc"

namespace {

// Repeatable plain bytes: 11, 48, 85 and so on, wrapping at 256, so index 7 gives 270 - 256 = 14.
// The model vectors hold the enciphered form of these bytes, so changing the formula breaks them.
std::vector<u8> Sample(int n) {
  std::vector<u8> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 37 + 11);
  return v;
}

class SymmetryCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Load());
    crypt_ = host_.Create<ISymmetryCrypt>(64);
    ASSERT_NE(nullptr, crypt_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so the pointer may still be null.
    if (crypt_) crypt_->Release(0);
  }
  std::vector<u8> Encrypt(const std::vector<u8>& plain, const u8* key) {
    // Eight spare bytes follow the announced length, and the last of them must keep its 0xEE. An
    // empty vector may have a null data pointer, which Encrypt would refuse, so a dummy byte
    // stands in for it. The length starts at -1, so a call that does nothing gives an empty
    // result.
    std::vector<u8> out(crypt_->GetEncryptedLength(static_cast<i32>(plain.size())) + 8, 0xEE);
    i32 length = -1;
    u8 dummy = 0;
    crypt_->Encrypt(plain.empty() ? &dummy : plain.data(), static_cast<i32>(plain.size()), key, out.data(), &length);
    EXPECT_EQ(0xEE, out[out.size() - 1]) << "wrote past the enciphered length";
    out.resize(length < 0 ? 0 : length);
    return out;
  }
  // Result, and the plain bytes when it succeeded.
  i32 Decrypt(const std::vector<u8>& data, const u8* key, std::vector<u8>* plain, i32 capacity = 64) {
    // At least one byte is allocated, so the pointer is valid even for a capacity of 0 and a
    // refusal then comes from the capacity alone.
    plain->assign(capacity > 0 ? capacity : 1, 0xEE);
    i32 length = capacity;
    i32 r = crypt_->Decrypt(data.data(), static_cast<i32>(data.size()), key, plain->data(), &length);
    if (r) plain->resize(length);
    return r;
  }
  HostLibrary host_;
  ISymmetryCrypt* crypt_ = nullptr;
};

}  // namespace

TEST_F(SymmetryCrypt, EnciphersExactlyAsTheModelForLengthsZeroToSeventeen) {
  for (const ModelVector& v : kModelVectors) {
    srand(v.seed);  // the component draws its random bytes from this thread's generator
    std::vector<u8> cipher = Encrypt(Sample(v.plainLength), kModelKey);
    std::vector<u8> expected(v.cipher, v.cipher + v.cipherLength);
    EXPECT_EQ(expected, cipher) << v.plainLength << " bytes";
    EXPECT_EQ(v.cipherLength, crypt_->GetEncryptedLength(v.plainLength));
  }
}

TEST_F(SymmetryCrypt, DeciphersTheModelsMessagesAndRefusesAWrongKey) {
  for (const ModelVector& v : kModelVectors) {
    std::vector<u8> cipher(v.cipher, v.cipher + v.cipherLength), plain;
    ASSERT_EQ(1, Decrypt(cipher, kModelKey, &plain)) << v.plainLength << " bytes";
    EXPECT_EQ(Sample(v.plainLength), plain);
    // The result expected for the wrong key is taken from each vector and not fixed at 0.
    EXPECT_EQ(v.wrongKeyResult, Decrypt(cipher, kModelWrongKey, &plain)) << v.plainLength << " bytes";
  }
}

TEST_F(SymmetryCrypt, EncryptedLengths) {
  // The cases fit ten extra bytes rounded up to a multiple of 8: 6 + 10 = 16 stays 16, while 7 +
  // 10 = 17 becomes 24.
  const i32 cases[][2] = {{0, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}, {22, 32}, {23, 40}, {1000, 1016}};
  for (const auto& c : cases) EXPECT_EQ(c[1], crypt_->GetEncryptedLength(c[0])) << c[0];
}

TEST_F(SymmetryCrypt, RoundTripsDifferOnEachEncipherment) {
  std::vector<u8> plain = Sample(100), back;
  std::vector<u8> a = Encrypt(plain, kModelKey), b = Encrypt(plain, kModelKey);
  // The generator is not seeded again between the two calls, so the random bytes drawn, and with
  // them the whole output, must differ.
  EXPECT_NE(a, b);
  ASSERT_EQ(1, Decrypt(a, kModelKey, &back, 200));
  EXPECT_EQ(plain, back);
  ASSERT_EQ(1, Decrypt(b, kModelKey, &back, 200));
  EXPECT_EQ(plain, back);

  std::vector<u8> empty = Encrypt({}, kModelKey);
  EXPECT_EQ(16u, empty.size());
  ASSERT_EQ(1, Decrypt(empty, kModelKey, &back));
  EXPECT_TRUE(back.empty());
}

TEST_F(SymmetryCrypt, BadLengthsAndSmallCapacitiesFailWithoutWriting) {
  std::vector<u8> cipher(kModelVectors[17].cipher, kModelVectors[17].cipher + kModelVectors[17].cipherLength);
  // 15, 17 and 23 are not multiples of 8; 8 is one but lies below the smallest message of 16, and
  // 0 is empty.
  for (size_t cut : {15u, 17u, 8u, 0u, 23u}) {
    std::vector<u8> shorter(cipher.begin(), cipher.begin() + (cut < cipher.size() ? cut : cipher.size()));
    shorter.resize(cut, 0);
    u8 out[64];
    memset(out, 0xEE, sizeof(out));
    i32 length = 64;
    EXPECT_EQ(0, crypt_->Decrypt(shorter.data(), static_cast<i32>(cut), kModelKey, out, &length)) << cut;
    EXPECT_EQ(64, length);
    EXPECT_EQ(0xEE, out[0]);
  }
  // 17 plain bytes: a capacity of 16 is refused and the length stays as given.
  u8 out[17];
  memset(out, 0xEE, sizeof(out));
  i32 length = 16;
  EXPECT_EQ(0, crypt_->Decrypt(cipher.data(), static_cast<i32>(cipher.size()), kModelKey, out, &length));
  EXPECT_EQ(16, length);
  EXPECT_EQ(0xEE, out[0]);
  // Exactly the plain length is enough, so the limit lies between 16 and 17.
  length = 17;
  EXPECT_EQ(1, crypt_->Decrypt(cipher.data(), static_cast<i32>(cipher.size()), kModelKey, out, &length));
  EXPECT_EQ(17, length);

  // 16 is an acceptable length, so each refusal here comes from the null pointer.
  EXPECT_EQ(0, crypt_->Decrypt(nullptr, 16, kModelKey, out, &length));
  EXPECT_EQ(0, crypt_->Decrypt(cipher.data(), 16, nullptr, out, &length));
  EXPECT_EQ(0, crypt_->Decrypt(cipher.data(), 16, kModelKey, nullptr, &length));
}

TEST_F(SymmetryCrypt, ADamagedByteFailsTheTrailerCheckFromAnyBlock) {
  std::vector<u8> plain = Sample(40), back;
  std::vector<u8> cipher = Encrypt(plain, kModelKey);
  // 40 plain bytes give 56 enciphered ones. Steps of 5 from 0 to 55 touch each of the seven 8-byte
  // blocks at least once.
  for (size_t at = 0; at < cipher.size(); at += 5) {
    std::vector<u8> damaged = cipher;
    damaged[at] ^= 0x40;
    EXPECT_EQ(0, Decrypt(damaged, kModelKey, &back)) << "byte " << at;
  }
}

TEST_F(SymmetryCrypt, EncryptDoesNothingWithNullPointersOrANegativeLength) {
  u8 out[32];
  u8 data[4] = {1, 2, 3, 4};
  // An arbitrary start value; still finding 77 after the four calls shows that none of them stored
  // a length.
  i32 length = 77;
  crypt_->Encrypt(nullptr, 4, kModelKey, out, &length);
  crypt_->Encrypt(data, 4, nullptr, out, &length);
  crypt_->Encrypt(data, 4, kModelKey, nullptr, &length);
  crypt_->Encrypt(data, -1, kModelKey, out, &length);
  EXPECT_EQ(77, length);
}
