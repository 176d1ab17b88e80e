#pragma once
#include <cstdint>

// Fills out with the first outlen bytes of the Salsa20 stream keyed by the
// 32-byte seed, with the all-zero 8-byte nonce. The daemon asks for 48 bytes:
// bytes 0-31 are its Curve25519 secret key, bytes 32-47 the nonce key.
void dns_keys_derive(unsigned char *out, uint64_t outlen, const unsigned char *seed);
