/*
 * Checks that s is exactly twice n digits long, then hands it to hexdecode; for example, n 4
 * accepts only 8 digits.
 */
#include "lib/hexparse.h"

#include "lib/hexdecode.h"
#include "lib/str.h"

int hexparse(unsigned char *out, int64_t n, const char *s) {
  if (!s || n < 0) return 0;
  int64_t len = str_len(s);
  if (len % 2 || len / 2 != n) return 0;
  return hexdecode(out, n, s, len);
}
