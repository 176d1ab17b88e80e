// Text parsers of the base library on arbitrary input: addresses, numbers,
// ports, hex and base32. Checks round trips where a parse succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base32decode.h"
#include "lib/hexdecode.h"
#include "lib/hexparse.h"
#include "lib/iptostr.h"
#include "lib/numtostr.h"
#include "lib/portparse.h"
#include "lib/porttostr.h"
#include "lib/strtoip.h"
#include "lib/strtonum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *s = text.c_str();  // stops at the first zero byte, as a C text would

  unsigned char ip[16], back[16];
  if (strtoip(ip, s)) {
    char out[IPTOSTR_LEN];
    if (!strtoip(back, iptostr(out, ip)) || std::memcmp(ip, back, 16)) std::abort();
    if (!strtoip(back, iptostrx(out, ip)) || std::memcmp(ip, back, 16)) std::abort();
    if (out[IPTOSTR_LEN - 1]) std::abort();
  }
  if (size >= 16) {
    char out[IPTOSTR_LEN];
    if (!strtoip(back, iptostr(out, data)) || std::memcmp(data, back, 16)) std::abort();
  }

  int64_t n = 0;
  if (strtonum(&n, s)) {
    char out[NUMTOSTR_LEN];
    int64_t m = 1;
    if (!strtonum(&m, numtostr(out, n)) || m != n) std::abort();
  } else if (n != 0) {
    std::abort();
  }

  unsigned char port[2] = {0, 0}, port2[2];
  if (portparse(port, s)) {
    char out[PORTTOSTR_LEN];
    if (!portparse(port2, porttostr(out, port)) || std::memcmp(port, port2, 2)) std::abort();
  }

  unsigned char bin[64];
  (void)hexparse(bin, 32, s);
  (void)hexdecode(bin, static_cast<int64_t>(size % 65), s, static_cast<int64_t>(std::strlen(s)));
  (void)base32decode(bin, static_cast<int64_t>(size % 65), reinterpret_cast<const char *>(data),
                     static_cast<int64_t>(size));
  return 0;
}
