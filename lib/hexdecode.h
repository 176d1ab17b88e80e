/*
 * Declares decoding slen hex digits into at most outlen bytes.
 */
#pragma once
#include <cstdint>

int hexdecode(unsigned char *out, int64_t outlen, const char *s, int64_t slen);
