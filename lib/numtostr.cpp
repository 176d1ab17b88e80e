/*
 * Writes the decimal text of a signed number; digits are collected lowest first, then reversed.
 */
#include "lib/numtostr.h"

#include "lib/byte.h"

namespace {
char space[NUMTOSTR_LEN];
}  // namespace

char *numtostr(char *out, int64_t n) {
  if (!out) out = space;
  byte_zero(out, NUMTOSTR_LEN);
  uint64_t mag = static_cast<uint64_t>(n);
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN, which has no positive
  // int64_t.
  if (n < 0) mag = 0 - mag;
  char digits[20];
  int64_t d = 0;
  do {
    digits[d++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  } while (mag);
  int64_t len = 0;
  if (n < 0) out[len++] = '-';
  while (d > 0) out[len++] = digits[--d];
  return out;
}
