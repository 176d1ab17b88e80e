/*
 * Case-insensitive comparison and lowering for ASCII; bytes are folded one at a time and compared
 * as unsigned values.
 */
#include "lib/case.h"

namespace {
inline unsigned char fold(unsigned char c) {
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61).
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}
}  // namespace

int case_diffb(const void *x, int64_t n, const void *y) {
  const auto *a = static_cast<const unsigned char *>(x);
  const auto *b = static_cast<const unsigned char *>(y);
  for (int64_t i = 0; i < n; ++i) {
    unsigned char p = fold(a[i]), q = fold(b[i]);
    if (p != q) return static_cast<int>(p) - static_cast<int>(q);
  }
  return 0;
}

int case_diffs(const char *s, const char *t) {
  for (int64_t i = 0;; ++i) {
    unsigned char p = fold(static_cast<unsigned char>(s[i]));
    unsigned char q = fold(static_cast<unsigned char>(t[i]));
    if (p != q) return static_cast<int>(p) - static_cast<int>(q);
    // Both bytes are equal here, so q at zero means both texts ended together.
    if (!q) return 0;
  }
}

void case_lowerb(void *s, int64_t n) {
  auto *p = static_cast<unsigned char *>(s);
  for (int64_t i = 0; i < n; ++i) p[i] = fold(p[i]);
}
