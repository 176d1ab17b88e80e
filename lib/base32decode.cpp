/*
 * Decodes DNSCurve base32 text by shifting each symbol's five bits in above the bits already held
 * and emitting the low byte whenever eight or more are held. A 256-entry table built at compile
 * time maps each byte to its symbol value.
 */
#include "lib/base32decode.h"

#include <array>

namespace {

constexpr char kAlphabet[] = "0123456789bcdfghjklmnpqrstuvwxyz";
// 32 symbols plus the terminating zero.
static_assert(sizeof kAlphabet == 33);

// Symbol value of every byte, -1 for bytes outside the alphabet.
constexpr std::array<signed char, 256> kValue = [] {
  std::array<signed char, 256> v{};
  for (auto &x : v) x = -1;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(kAlphabet[i]);
    v[c] = static_cast<signed char>(i);
    // Upper-case letters decode like their lower-case forms; digits have no other form.
    if (c >= 'a' && c <= 'z') v[c - 32] = static_cast<signed char>(i);
  }
  return v;
}();

}  // namespace

int base32decode(unsigned char *out, int64_t outlen, const char *s, int64_t slen) {
  if (!s) return 0;
  if (!out) outlen = 0;
  uint32_t bits = 0;
  int nbits = 0;
  int64_t len = 0;
  for (int64_t i = 0; i < slen; ++i) {
    int v = kValue[static_cast<unsigned char>(s[i])];
    if (v < 0) return 0;
    bits |= static_cast<uint32_t>(v) << nbits;
    nbits += 5;
    if (nbits >= 8) {
      if (len >= outlen) return 0;
      out[len++] = static_cast<unsigned char>(bits);
      bits >>= 8;
      nbits -= 8;
    }
  }
  // Bits left after the last symbol still take one output byte. Example: two symbols give 10 bits,
  // which is one byte in the loop and a second byte holding the top 2 bits, so outlen must be at
  // least 2.
  if (nbits > 0) {
    if (len >= outlen) return 0;
    out[len] = static_cast<unsigned char>(bits);
  }
  return 1;
}
