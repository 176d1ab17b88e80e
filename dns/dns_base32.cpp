/*
 * Converts bytes to the base32 digits of DNSCurve names and back, using one digit alphabet and a
 * reverse table built from it at compile time. Both encoders push input bytes into a little-end
 * bit accumulator and emit its low 5 bits as each digit. dns_base32_encodebytes also packs the
 * digits into length-prefixed DNS labels. base32_decode runs the same accumulator the other way, 5
 * bits in and 8 bits out.
 */
#include "dns/dns_base32.h"

#include <array>

namespace {

constexpr char base32_digits[] = "0123456789bcdfghjklmnpqrstuvwxyz";
static_assert(sizeof base32_digits == 33);

constexpr int64_t kLabelDigits = 50;
constexpr unsigned char kInvalid = 255;

// Value of each digit by character code, letters in both cases; 255 otherwise.
constexpr std::array<unsigned char, 128> val = [] {
  std::array<unsigned char, 128> v{};
  for (auto &x : v) x = kInvalid;
  for (int i = 0; i < 32; ++i) {
    auto c = static_cast<unsigned char>(base32_digits[i]);
    v[c] = static_cast<unsigned char>(i);
    // Each letter digit is also stored under its upper-case code, which is 32 lower. Digit
    // characters have no other case.
    if (c >= 'a' && c <= 'z') v[c - 32] = static_cast<unsigned char>(i);
  }
  return v;
}();

// Only the low 5 bits are used, so callers can pass the whole accumulator.
unsigned char digit(uint32_t x) { return static_cast<unsigned char>(base32_digits[x & 31]); }

}  // namespace

int64_t dns_base32_bytessize(int64_t n) {
  if (n <= 0) return 0;
  // Worked example: n = 32 gives 256 bits and (256 + 4) / 5 = 52 digits. That needs (52 + 49) / 50
  // = 2 labels, so 54 bytes in all.
  int64_t digits = (8 * n + 4) / 5;
  return digits + (digits + kLabelDigits - 1) / kLabelDigits;
}

void dns_base32_encodebytes(unsigned char *out, const unsigned char *in, int64_t n) {
  if (n <= 0) return;
  uint32_t acc = 0;
  int bits = 0;
  int64_t label = 0;  // offset of the current label's length byte
  int64_t used = 0;   // digits in the current label
  auto put = [&](uint32_t x) {
    // A label's length byte is written only once the label is full or the input ends. Each digit
    // goes at label + 1 + used, just after the length slot.
    if (used == kLabelDigits) {
      out[label] = kLabelDigits;
      label += kLabelDigits + 1;
      used = 0;
    }
    out[label + 1 + used++] = digit(x);
  };
  for (int64_t i = 0; i < n; ++i) {
    // New bytes go above the leftover bits, so the accumulator never holds more than 12 bits.
    acc |= static_cast<uint32_t>(in[i]) << bits;
    bits += 8;
    while (bits >= 5) {
      put(acc);
      acc >>= 5;
      bits -= 5;
    }
  }
  // The 1 to 4 leftover bits become one last digit, padded with zero bits.
  if (bits > 0) put(acc);
  out[label] = static_cast<unsigned char>(used);
}

void dns_base32_encodekey(unsigned char *out, const unsigned char *key) {
  out[0] = DNS_BASE32_KEYLABEL - 1;
  out[1] = 'x';
  out[2] = '1';
  out[3] = 'a';
  uint32_t acc = 0;
  int bits = 0;
  int64_t pos = 4;
  for (int i = 0; i < 32; ++i) {
    acc |= static_cast<uint32_t>(key[i]) << bits;
    bits += 8;
    // Stopping at pos 55 keeps exactly 51 digits, which is 255 of the key's 256 bits.
    while (bits >= 5 && pos < DNS_BASE32_KEYLABEL) {
      out[pos++] = digit(acc);
      acc >>= 5;
      bits -= 5;
    }
  }
}

int64_t base32_decode(unsigned char *out, const unsigned char *in, int64_t n, int flag) {
  if (n <= 0 || !out || !in) return 0;
  uint32_t acc = 0;
  int bits = 0;
  int64_t len = 0;
  for (int64_t i = 0; i < n; ++i) {
    // This rejects bytes of 128 and above, and characters marked kInvalid.
    if (in[i] >= val.size() || val[in[i]] >= 32) return 0;
    acc |= static_cast<uint32_t>(val[in[i]]) << bits;
    bits += 5;
    if (bits >= 8) {
      out[len++] = static_cast<unsigned char>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  if (flag) {
    if (bits > 0) out[len++] = static_cast<unsigned char>(acc);
  } else if (bits >= 5 || acc != 0) {
    return 0;
  }
  return len;
}
