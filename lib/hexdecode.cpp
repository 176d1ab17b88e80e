/*
 * Decodes pairs of hex digits, high digit first, into out; either letter case is accepted.
 */
#include "lib/hexdecode.h"

namespace {
int hexvalue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int hexdecode(unsigned char *out, int64_t outlen, const char *s, int64_t slen) {
  if (!s) return 0;
  if (!out) outlen = 0;
  int64_t i = 0;
  for (int64_t j = 0; j < outlen && slen - i >= 2; ++j, i += 2) {
    int hi = hexvalue(s[i]);
    int lo = hexvalue(s[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[j] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // Success only when every input digit was used; odd input or too small an out leaves i short of
  // slen.
  return i == slen;
}
