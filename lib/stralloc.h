/*
 * Declares the growable byte string and its operations; the nodiscard calls return 1 on success
 * and 0 on failure.
 */
#pragma once
#include <cstdint>

/* bytes holds length bytes of content inside capacity allocated bytes; a zero-initialized value
   acts as an empty string, since grow starts from capacity 0 when bytes is null. */
struct stralloc {
  unsigned char *bytes;
  int64_t length;
  int64_t capacity;
};

[[nodiscard]] int stralloc_readyplus(stralloc *sa, int64_t n);
[[nodiscard]] int stralloc_catb(stralloc *sa, const void *buf, int64_t n);
[[nodiscard]] int stralloc_cats(stralloc *sa, const char *s);
[[nodiscard]] int stralloc_cat(stralloc *sa, const stralloc *sb);
[[nodiscard]] int stralloc_copyb(stralloc *sa, const void *buf, int64_t n);
[[nodiscard]] int stralloc_copys(stralloc *sa, const char *s);
[[nodiscard]] int stralloc_copy(stralloc *sa, const stralloc *sb);
[[nodiscard]] int stralloc_append(stralloc *sa, const void *p);
[[nodiscard]] int stralloc_0(stralloc *sa);
[[nodiscard]] int stralloc_catnum0(stralloc *sa, int64_t n, int64_t w);
[[nodiscard]] int stralloc_catnum(stralloc *sa, int64_t n);
void stralloc_free(stralloc *sa);
