#include "dns/dns_nonce.h"

#include <cstdint>

#include "lib/byte.h"
#include "lib/nanoseconds.h"
#include "lib/purge.h"
#include "lib/randombytes.h"
#include "lib/randomstream.h"

namespace {

unsigned char noncekey[DNS_NONCE_KEYLEN];
uint64_t noncecounter;  // last counter used; 0 = not initialised
unsigned char noncemask;
unsigned char noncedata;

constexpr int PREFIX_MAX = 8;
constexpr uint32_t TEA_DELTA = 0x9E3779B9;
constexpr int TEA_CYCLES = 32;

uint32_t get32le(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put32le(unsigned char *p, uint32_t x) {
  p[0] = static_cast<unsigned char>(x);
  p[1] = static_cast<unsigned char>(x >> 8);
  p[2] = static_cast<unsigned char>(x >> 16);
  p[3] = static_cast<unsigned char>(x >> 24);
}

bool isbit(char c) { return c == '0' || c == '1'; }

}  // namespace

int dns_nonce_init(const char *text, const unsigned char *key) {
  // A clock that cannot be read (-1) must not leave the counter at 0, which
  // would mean "not initialised" and re-initialise with a random key and no
  // prefix on the next nonce.
  const int64_t now = nanoseconds();
  noncecounter = now > 0 ? static_cast<uint64_t>(now) : 1;

  if (!text) text = "";
  int k = 0;
  unsigned v = 0;
  while (k < PREFIX_MAX && isbit(text[k])) {
    v = v * 2 + static_cast<unsigned>(text[k] - '0');
    ++k;
  }
  if (k == PREFIX_MAX && isbit(text[k])) return 0;

  noncemask = static_cast<unsigned char>((1u << (PREFIX_MAX - k)) - 1);
  noncedata = static_cast<unsigned char>(v << (PREFIX_MAX - k));

  if (key)
    byte_copy(noncekey, DNS_NONCE_KEYLEN, key);
  else
    randombytes_internal_void_voidstar_longlong(noncekey, DNS_NONCE_KEYLEN);
  return 1;
}

void dns_nonce(unsigned char *out) {
  if (!noncecounter) {
    // Cannot fail: no prefix text.
    static_cast<void>(dns_nonce_init(nullptr, nullptr));
  }
  // A failed clock reading (-1) is ignored rather than taken as the largest
  // unsigned value, which would wrap the counter round to 0.
  const int64_t now = nanoseconds();
  if (now > 0 && static_cast<uint64_t>(now) > noncecounter) noncecounter = static_cast<uint64_t>(now);

  randomstream_bytes(out, 4);
  out[0] = static_cast<unsigned char>((out[0] & noncemask) + noncedata);

  ++noncecounter;

  uint32_t y = static_cast<uint32_t>(noncecounter);
  uint32_t z = static_cast<uint32_t>(noncecounter >> 32);
  const uint32_t k0 = get32le(noncekey), k1 = get32le(noncekey + 4);
  const uint32_t k2 = get32le(noncekey + 8), k3 = get32le(noncekey + 12);
  uint32_t sum = 0;
  for (int i = 0; i < TEA_CYCLES; ++i) {
    sum += TEA_DELTA;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
  put32le(out + 4, y);
  put32le(out + 8, z);
}

void dns_nonce_purge() { purge(noncekey, DNS_NONCE_KEYLEN); }
