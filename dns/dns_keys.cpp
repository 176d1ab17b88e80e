/*
 * Expands a 32-byte seed into key material from the Salsa20 keystream, so equal seeds give equal
 * output.
 */
#include "dns/dns_keys.h"

#include <sodium.h>

namespace {
constexpr unsigned char zerononce[crypto_stream_salsa20_NONCEBYTES] = {};
static_assert(sizeof zerononce == 8);
static_assert(crypto_stream_salsa20_KEYBYTES == 32);
}  // namespace

void dns_keys_derive(unsigned char *out, uint64_t outlen, const unsigned char *seed) {
  if (!outlen) return;
  crypto_stream_salsa20(out, outlen, zerononce, seed);
}
