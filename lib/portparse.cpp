#include "lib/portparse.h"

#include <cstdint>

int portparse(unsigned char *port, const char *s) {
  if (!s || !port) return 0;
  uint32_t v = 0;
  int64_t i = 0;
  for (; s[i] >= '0' && s[i] <= '9'; ++i) {
    // More than five digits are refused at once, so v cannot overflow; "65536" parses but fails
    // the range check.
    if (i == 5) return 0;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
  }
  if (i == 0 || s[i] || v > 65535) return 0;
  port[0] = static_cast<unsigned char>(v >> 8);
  port[1] = static_cast<unsigned char>(v);
  return 1;
}
