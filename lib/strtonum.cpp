/*
 * Parses optionally signed decimal text into an int64_t across that type's whole range; parsing
 * stops at the first non-digit, so "12x" yields 12.
 */
#include "lib/strtonum.h"

#include <cerrno>

namespace {
int fail(int64_t *out) {
  if (out) *out = 0;
  errno = EINVAL;
  return 0;
}
}  // namespace

int strtonum(int64_t *out, const char *s) {
  if (!out || !s) return fail(out);
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  uint64_t mag = 0;
  bool overflow = false;
  const char *start = s;
  for (; *s >= '0' && *s <= '9'; ++s) {
    auto d = static_cast<uint64_t>(*s - '0');
    // Checks that mag * 10 + d fits before computing it; once set, the flag stays set through the
    // remaining digits.
    if (mag > (UINT64_MAX - d) / 10) overflow = true;
    mag = mag * 10 + d;
  }
  if (s == start || overflow) return fail(out);
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // -9223372036854775808 is accepted, since its magnitude is one past INT64_MAX.
    if (mag > kMax + 1) return fail(out);
    *out = static_cast<int64_t>(0 - mag);
  } else {
    if (mag > kMax) return fail(out);
    *out = static_cast<int64_t>(mag);
  }
  return 1;
}
