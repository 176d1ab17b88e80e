/*
 * Byte-array primitives on signed lengths. Searches return the index found, or n when the byte is
 * absent, and a length of zero or less is handed back unchanged.
 */
#include "lib/byte.h"

#include <cstring>

int64_t byte_chr(const void *s, int64_t n, int c) {
  if (n <= 0) return n;
  const auto *p = static_cast<const unsigned char *>(s);
  auto ch = static_cast<unsigned char>(c);
  for (int64_t i = 0; i < n; ++i)
    if (p[i] == ch) return i;
  return n;
}

int64_t byte_rchr(const void *s, int64_t n, int c) {
  if (n <= 0) return n;
  const auto *p = static_cast<const unsigned char *>(s);
  auto ch = static_cast<unsigned char>(c);
  for (int64_t i = n - 1; i >= 0; --i)
    if (p[i] == ch) return i;
  return n;
}

void byte_zero(void *s, int64_t n) {
  if (n > 0) std::memset(s, 0, static_cast<size_t>(n));
}

int byte_isequal(const void *x, int64_t n, const void *y) {
  const auto *a = static_cast<const unsigned char *>(x);
  const auto *b = static_cast<const unsigned char *>(y);
  // Eight bytes at a time, every byte looked at whatever it holds: the
  // empty barrier keeps the compiler from ending the loop at a difference.
  uint64_t d = 0;
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t u, v;
    // __builtin_memcpy loads eight bytes at any alignment.
    __builtin_memcpy(&u, a + i, 8);
    __builtin_memcpy(&v, b + i, 8);
    d |= u ^ v;
    __asm__("" : "+r"(d));
  }
  for (; i < n; ++i) {
    d |= static_cast<uint64_t>(a[i] ^ b[i]);
    __asm__("" : "+r"(d));
  }
  // Any differing bit in any position leaves d non-zero.
  return d == 0;
}

// Stops at the first differing byte and returns the difference of the two bytes as unsigned
// values, so its time depends on the data.
int byte_diff(const void *x, int64_t n, const void *y) {
  const auto *a = static_cast<const unsigned char *>(x);
  const auto *b = static_cast<const unsigned char *>(y);
  for (int64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<int>(a[i]) - static_cast<int>(b[i]);
  return 0;
}
