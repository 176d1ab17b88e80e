#include "lib/randommod.h"

#include "lib/randomstream.h"

int64_t randommod(int64_t n) {
  if (n < 2) return 0;
  // Draws below the largest multiple of n are uniform modulo n; the rest
  // (fewer than n out of 2^64) are drawn again.
  const auto m = static_cast<uint64_t>(n);
  const uint64_t limit = UINT64_MAX - UINT64_MAX % m;
  uint64_t r;
  do r = randomstream_u64();
  while (r >= limit);
  return static_cast<int64_t>(r % m);
}
