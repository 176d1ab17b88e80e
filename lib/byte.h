#pragma once
#include <cstdint>

// Lengths <= 0 stand for no bytes at all.

// Both directions are safe for every overlap: a move copies as if through a
// temporary, which is what either loop direction gives in the overlaps each
// one is meant for. Inline, so that the many short copies of fixed length
// become a few moves.
inline void byte_copy(void *to, int64_t n, const void *from) {
  if (n > 0) __builtin_memmove(to, from, static_cast<unsigned long>(n));
}

inline void byte_copyr(void *to, int64_t n, const void *from) {
  if (n > 0) __builtin_memmove(to, from, static_cast<unsigned long>(n));
}
int64_t byte_chr(const void *s, int64_t n, int c);
int64_t byte_rchr(const void *s, int64_t n, int c);
void byte_zero(void *s, int64_t n);
// Constant time in n: examines every byte.
int byte_isequal(const void *x, int64_t n, const void *y);
int byte_diff(const void *x, int64_t n, const void *y);
