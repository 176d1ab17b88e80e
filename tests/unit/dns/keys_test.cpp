// Key derivation: the Salsa20 key stream of the seed with the zero nonce.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>

#include "dns/dns_keys.h"

namespace {

TEST(DnsKeys, DeriveIsTheSalsa20StreamOfTheSeed) {
  std::array<unsigned char, 32> seed{};
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<unsigned char>(i * 7 + round * 31 + 1);
    std::array<unsigned char, 48> sk{}, again{}, expect{};
    dns_keys_derive(sk.data(), sk.size(), seed.data());
    dns_keys_derive(again.data(), again.size(), seed.data());
    const unsigned char zerononce[8] = {};
    ASSERT_EQ(crypto_stream_salsa20(expect.data(), expect.size(), zerononce, seed.data()), 0);
    EXPECT_EQ(sk, expect);
    EXPECT_EQ(sk, again);
  }
}

TEST(DnsKeys, KnownAnswer) {
  // Salsa20 with a 256-bit key of 0x80 followed by zero bytes and the zero
  // nonce: the published first bytes of its key stream.
  std::array<unsigned char, 32> seed{};
  seed[0] = 0x80;
  const std::array<unsigned char, 48> expect = {
      0xE3, 0xBE, 0x8F, 0xDD, 0x8B, 0xEC, 0xA2, 0xE3, 0xEA, 0x8E, 0xF9, 0x47,
      0x5B, 0x29, 0xA6, 0xE7, 0x00, 0x39, 0x51, 0xE1, 0x09, 0x7A, 0x5C, 0x38,
      0xD2, 0x3B, 0x7A, 0x5F, 0xAD, 0x9F, 0x68, 0x44, 0xB2, 0x2C, 0x97, 0x55,
      0x9E, 0x27, 0x23, 0xC7, 0xCB, 0xBD, 0x3F, 0xE4, 0xFC, 0x8D, 0x9A, 0x07};
  std::array<unsigned char, 48> sk{};
  dns_keys_derive(sk.data(), sk.size(), seed.data());
  EXPECT_EQ(sk, expect);
}

TEST(DnsKeys, ShorterOutputIsAPrefixAndNothingPastItIsWritten) {
  std::array<unsigned char, 32> seed{};
  seed.fill(0x5c);
  std::array<unsigned char, 48> full{};
  dns_keys_derive(full.data(), full.size(), seed.data());
  std::array<unsigned char, 48> part{};
  part.fill(0xee);
  dns_keys_derive(part.data(), 20, seed.data());
  for (size_t i = 0; i < part.size(); ++i) EXPECT_EQ(part[i], i < 20 ? full[i] : 0xee) << i;
  part.fill(0xee);
  dns_keys_derive(part.data(), 0, seed.data());
  for (auto b : part) EXPECT_EQ(b, 0xee);
}

}  // namespace
