#pragma once
#include <cstdint>

// DNSCurve base32 (digits then bcdfghjklmnpqrstuvwxyz, least significant bits
// first). 1 on success; 0 on an invalid symbol or when out is too small.
int base32decode(unsigned char *out, int64_t outlen, const char *s, int64_t slen);
