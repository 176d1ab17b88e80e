#include "lib/randommod.h"

#include "lib/purge.h"
#include "lib/randombytes.h"

int64_t randommod(int64_t n) {
  if (n < 2) return 0;
  unsigned char x[32];
  randombytes_internal_void_voidstar_longlong(x, sizeof x);
  // The 256-bit big-endian number x, reduced modulo n one byte at a time.
  // The 128-bit intermediate keeps every n up to 2^63 - 1 exact.
  const auto m = static_cast<unsigned __int128>(n);
  unsigned __int128 r = 0;
  for (unsigned char b : x) r = (r * 256 + b) % m;
  purge(x, sizeof x);
  return static_cast<int64_t>(r);
}
