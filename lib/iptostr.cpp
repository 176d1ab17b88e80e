/*
 * Formats a 16-byte address as text. An IPv4-mapped prefix gives a dotted quad; other addresses
 * give eight hex groups with leading zeros dropped, and the compressed form replaces the longest
 * zero run of two or more groups with "::". Each call zeroes the whole output first, so the text
 * is always terminated.
 */
#include "lib/iptostr.h"

#include <cstdint>

#include "lib/byte.h"
#include "lib/numtostr.h"
#include "lib/str.h"
#include "lib/strtoip.h"

namespace {

char space[IPTOSTR_LEN];
char spacex[IPTOSTR_LEN];


// Appends text to out at *len.
void put(char *out, int64_t *len, const char *text) {
  int64_t n = str_len(text);
  byte_copy(out + *len, n, text);
  *len += n;
}

void puthex(char *out, int64_t *len, unsigned int group) {
  static constexpr char kDigits[] = "0123456789abcdef";
  int shift = 12;
  while (shift > 0 && !((group >> shift) & 15)) shift -= 4;
  for (; shift >= 0; shift -= 4) out[(*len)++] = kDigits[(group >> shift) & 15];
}

// Writes the text of ip into out (IPTOSTR_LEN bytes); compress selects the
// "::" form for the longest run of two or more zero groups.
char *format(char *out, const unsigned char *ip, bool compress) {
  byte_zero(out, IPTOSTR_LEN);
  int64_t len = 0;
  if (byte_isequal(ip, 12, ip4mapped)) {
    char num[NUMTOSTR_LEN];
    for (int i = 12; i < 16; ++i) {
      if (i > 12) put(out, &len, ".");
      put(out, &len, numtostr(num, ip[i]));
    }
    return out;
  }
  unsigned int groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned int>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // bestlen starts at 1, so a single zero group is never compressed; the strict comparison keeps
  // the first of runs of equal length.
  int beststart = -1, bestlen = 1;
  if (compress) {
    for (int i = 0; i < 8;) {
      if (groups[i]) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && !groups[j]) ++j;
      if (j - i > bestlen) {
        beststart = i;
        bestlen = j - i;
      }
      i = j;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == beststart) {
      put(out, &len, "::");
      i += bestlen - 1;
      continue;
    }
    // No colon comes right after "::", which already ends with one. Example: groups 2001 db8 0 0 0
    // 0 0 1 give "2001:db8::1".
    if (i > 0 && i != beststart + bestlen) put(out, &len, ":");
    puthex(out, &len, groups[i]);
  }
  return out;
}

}  // namespace

// A null out formats into a file-scope buffer, which the next call with null out overwrites.
char *iptostr(char *out, const unsigned char *ip) { return format(out ? out : space, ip, true); }

char *iptostrx(char *out, const unsigned char *ip) { return format(out ? out : spacex, ip, false); }
