#include "daemon/okclient.h"

#include <sys/stat.h>

#include <cstdint>

#include "lib/byte.h"
#include "lib/iptostr.h"
#include "lib/str.h"
#include "lib/xsocket.h"

namespace {

// "ip6/" and eight groups of four digits with seven colons: 43 bytes and
// the terminator.
char fn[50];
constexpr int64_t DIRLEN = 4;
static_assert(DIRLEN + 39 + 1 <= sizeof fn);

constexpr unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

int okclient(const unsigned char *ip) {
  if (byte_isequal(ip, 16, loopback6)) return 1;
  const bool v4 = xsocket_type(ip) == 4;
  if (v4 && ip[12] == 0x7f) return 1;

  char text[IPTOSTR_LEN];
  iptostrx(text, ip);
  const int64_t len = str_len(text);
  if (DIRLEN + len + 1 > static_cast<int64_t>(sizeof fn)) return 0;
  byte_copy(fn, DIRLEN, v4 ? "ip4/" : "ip6/");
  byte_copy(fn + DIRLEN, len + 1, text);

  const char sep = v4 ? '.' : ':';
  for (;;) {
    struct stat st;
    if (stat(fn, &st) == 0) return 1;
    const int64_t i = str_rchr(fn, sep);
    // The directory prefixes contain no separator, so the loop stops after the last octet or group
    // has been tried.
    if (!fn[i]) return 0;
    fn[i] = 0;
  }
}
