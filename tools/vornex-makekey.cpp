// vornex-makekey: prints a fresh 32-byte secret key as 64 lowercase
// hexadecimal digits and a newline, the form SECRETKEY takes.

#include <unistd.h>

#include "lib/purge.h"
#include "lib/randombytes.h"
#include "lib/writeall.h"

namespace {

constexpr char hexdigits[] = "0123456789abcdef";

}  // namespace

int main() {
  unsigned char sk[32];
  char out[65];
  static_assert(sizeof out == 2 * sizeof sk + 1);

  randombytes_internal_void_voidstar_longlong(sk, sizeof sk);
  for (unsigned i = 0; i < sizeof sk; ++i) {
    out[2 * i] = hexdigits[sk[i] >> 4];
    out[2 * i + 1] = hexdigits[sk[i] & 15];
  }
  out[64] = '\n';
  purge(sk, sizeof sk);

  int r = writeall(1, out, sizeof out);
  purge(out, sizeof out);
  if (r == -1) _exit(111);
  (void)fsync(1);
  _exit(0);
}
