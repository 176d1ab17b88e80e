/*
 * Small helpers over NUL-terminated text; the searches return an index, and the string's length
 * means not found.
 */
#include "lib/str.h"

#include <cstring>

int64_t str_len(const char *s) { return static_cast<int64_t>(std::strlen(s)); }

// Index of the first c, or the length when absent: str_chr("a.b", '.') is 1, str_chr("ab", '.') is
// 2.
int64_t str_chr(const char *s, int c) {
  auto ch = static_cast<char>(c);
  int64_t i = 0;
  for (; s[i]; ++i)
    if (s[i] == ch) return i;
  return i;
}

// Remembers the latest match while scanning, so the last c wins; returns the length when there is
// none.
int64_t str_rchr(const char *s, int c) {
  auto ch = static_cast<char>(c);
  int64_t i = 0, found = -1;
  for (; s[i]; ++i)
    if (s[i] == ch) found = i;
  return found < 0 ? i : found;
}

// Bytes compare as unsigned, so 0x80 sorts above 'a'.
int str_diff(const char *s, const char *t) {
  for (int64_t i = 0;; ++i) {
    auto a = static_cast<unsigned char>(s[i]);
    auto b = static_cast<unsigned char>(t[i]);
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
    if (!a) return 0;
  }
}

// 1 when s begins with prefix; an empty prefix always matches.
int str_start(const char *s, const char *prefix) {
  for (int64_t i = 0; prefix[i]; ++i)
    if (s[i] != prefix[i]) return 0;
  return 1;
}
