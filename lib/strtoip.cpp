/*
 * Parses address text into the 16-byte form. IPv4 is read as a strict dotted quad by hand and
 * stored in mapped form; IPv6 is left to inet_pton.
 */
#include "lib/strtoip.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>

#include "lib/byte.h"

namespace {
}  // namespace

int strtoip4(unsigned char *ip, const char *s) {
  if (!ip || !s) return 0;
  byte_zero(ip + 12, 4);
  for (int part = 0; part < 4; ++part) {
    unsigned int v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
      // At most three digits per part, so 0255 is refused while 010 reads as 10.
      if (++digits > 3) return 0;
      v = v * 10 + static_cast<unsigned int>(*s - '0');
    }
    if (digits == 0 || v > 255) return 0;
    ip[12 + part] = static_cast<unsigned char>(v);
    if (*s != (part < 3 ? '.' : '\0')) return 0;
    ++s;
  }
  // The prefix is written only on success, so a failed parse leaves ip's first 12 bytes untouched.
  byte_copy(ip, 12, ip4mapped);
  return 1;
}

int strtoip6(unsigned char *ip, const char *s) {
  if (!ip || !s) return 0;
  return inet_pton(AF_INET6, s, ip) == 1;
}

int strtoip(unsigned char *ip, const char *s) {
  if (strtoip4(ip, s)) return 1;
  return strtoip6(ip, s);
}
