#pragma once

// Client nonce halves for DNSCurve: 4 random bytes (the top bits of the first
// one fixed by an optional prefix) and an 8-byte counter that never goes
// back, encrypted with a 16-byte nonce key.

constexpr int DNS_NONCE_LEN = 12;
constexpr int DNS_NONCE_KEYLEN = 16;

// text: up to 8 leading digits 0/1 give the fixed top bits of byte 0 (null
// or empty: none). key: 16 bytes, or null for a random key. Returns 1, or 0
// (nothing but the counter set) when nine digits 0/1 lead the text.
[[nodiscard]] int dns_nonce_init(const char *text, const unsigned char *key);
// Writes a fresh 12-byte nonce; initialises with defaults on first use.
void dns_nonce(unsigned char *out);
// Wipes the nonce key.
void dns_nonce_purge();
