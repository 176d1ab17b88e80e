#pragma once
#include <cstdint>

// Base32 of DNSCurve names: digits 0123456789bcdfghjklmnpqrstuvwxyz, least
// significant bits first (the first digit carries the low 5 bits of the first
// byte). Letters decode in either case.

constexpr int64_t DNS_BASE32_KEYLABEL = 55;  // length byte 54, "x1a", 51 digits

// Bytes dns_base32_encodebytes writes for n input bytes: the digits plus one
// length byte per started label of 50 digits; 0 for n <= 0.
[[nodiscard]] int64_t dns_base32_bytessize(int64_t n);
// Writes n bytes as base32 labels of at most 50 digits, each behind its
// length byte, with no terminating zero. out may overlap in as long as out
// does not run ahead of the input bytes still to be read (for instance when
// in lies at least dns_base32_bytessize(n) - n bytes beyond out).
void dns_base32_encodebytes(unsigned char *out, const unsigned char *in, int64_t n);
// Writes the 55-byte client key label of a 32-byte public key: 54, "x1a" and
// 51 digits (the top bit of the last byte is left out).
void dns_base32_encodekey(unsigned char *out, const unsigned char *key);
// Decodes n digits into out, which must have room for (5n + 7) / 8 bytes.
// flag non-zero: 1 to 7 leftover bits make one more byte; flag 0: leftover
// bits must be fewer than 5 and all zero. Returns the bytes written; 0 for an
// invalid digit, bad leftover bits, n <= 0 or null pointers.
[[nodiscard]] int64_t base32_decode(unsigned char *out, const unsigned char *in, int64_t n,
                                    int flag);
