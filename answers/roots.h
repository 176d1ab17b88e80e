#pragma once
#include <cstdint>

// The configured server lists of the `servers` directory.
[[nodiscard]] int roots_init(const char *dnscurvetype);
// 1 and the zone's 16 server slots (256 bytes), 16 key entries (528 bytes)
// and keys flag when the zone is configured; else 0.
int roots(unsigned char *servers, unsigned char *keys, int32_t *flag, const unsigned char *q);
int roots_same(const unsigned char *a, const unsigned char *b);
// 1 when text is a DNSCurve public key (51 base32, 64 hex or "uz5" + 51
// base32 characters); out then holds its 32 bytes.
int keyparse(unsigned char *out, int64_t outlen, const char *text);
