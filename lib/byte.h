#pragma once
#include <cstdint>

// Lengths <= 0 stand for no bytes at all.
void byte_copy(void *to, int64_t n, const void *from);
void byte_copyr(void *to, int64_t n, const void *from);
int64_t byte_chr(const void *s, int64_t n, int c);
int64_t byte_rchr(const void *s, int64_t n, int c);
void byte_zero(void *s, int64_t n);
// Constant time in n: examines every byte.
int byte_isequal(const void *x, int64_t n, const void *y);
int byte_diff(const void *x, int64_t n, const void *y);
