/*
 * Writes a two-byte network-order port as decimal text, at most 5 digits plus a terminator in
 * PORTTOSTR_LEN bytes.
 */
#include "lib/porttostr.h"

#include "lib/byte.h"
#include "lib/numtostr.h"
#include "lib/str.h"

namespace {
char space[PORTTOSTR_LEN];
}  // namespace

char *porttostr(char *out, const unsigned char *port) {
  if (!out) out = space;
  char text[NUMTOSTR_LEN];
  numtostr(text, (static_cast<int64_t>(port[0]) << 8) | port[1]);
  byte_zero(out, PORTTOSTR_LEN);
  byte_copy(out, str_len(text), text);
  return out;
}
