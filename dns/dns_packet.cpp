/*
 * Reads fields from a received DNS message bounded by len. Each function returns the next read
 * position for the caller to pass to its next call, or 0 with errno EPROTO on malformed input.
 */
#include "dns/dns_packet.h"

#include <cerrno>

#include "dns/dns_domain.h"

namespace {

constexpr int64_t kMaxName = 255;
// Bytes read plus pointers followed; the only guard against pointer loops.
constexpr int kMaxSteps = 1000;

int64_t malformed() {
  errno = EPROTO;
  return 0;
}

}  // namespace

int64_t dns_packet_copy(const unsigned char *buf, int64_t len, int64_t pos, unsigned char *out,
                        int64_t outlen) {
  // An empty copy returns pos without checking it.
  if (outlen <= 0) return pos;
  if (pos < 0) return malformed();
  for (int64_t i = 0; i < outlen; ++i) {
    if (pos >= len) return malformed();
    out[i] = buf[pos++];
  }
  return pos;
}

int64_t dns_packet_skipname(const unsigned char *buf, int64_t len, int64_t pos) {
  if (pos < 0) return malformed();
  while (pos < len) {
    unsigned char ch = buf[pos];
    // A pointer takes two bytes and ends the name in this stream.
    if (ch >= 192) return pos + 1 < len ? pos + 2 : malformed();
    // Length bytes from 64 to 191 are neither labels nor pointers.
    if (ch >= 64) return malformed();
    if (!ch) return pos + 1;
    pos += ch + 1;
  }
  return malformed();
}

int64_t dns_packet_getname(const unsigned char *buf, int64_t len, int64_t pos, unsigned char **d) {
  unsigned char name[kMaxName];
  int64_t namelen = 0;
  int64_t state = 0;  // label bytes still to copy
  int64_t firstcompress = 0;
  int loop = 0;

  if (pos < 0) return malformed();
  while (pos < len) {
    if (++loop >= kMaxSteps) return malformed();
    unsigned char ch = buf[pos++];
    if (state) {
      if (namelen >= kMaxName) return malformed();
      name[namelen++] = ch;
      --state;
      continue;
    }
    while (ch >= 192) {
      if (pos >= len) return malformed();
      // The offset is 14 bits: the low six bits of ch, then the next byte.
      int64_t where = (static_cast<int64_t>(ch & 0x3f) << 8) + buf[pos];
      if (where >= len) return malformed();
      // pos is the pointer's second byte here, so pos + 1 is where parsing resumes. This is
      // recorded only for the first pointer.
      if (!firstcompress) firstcompress = pos + 1;
      pos = where;
      ch = buf[pos++];
      if (++loop >= kMaxSteps) return malformed();
    }
    if (ch >= 64) return malformed();
    if (namelen >= kMaxName) return malformed();
    name[namelen++] = ch;
    if (!ch) {
      if (!dns_domain_copy(d, name)) return 0;
      // With a pointer, parsing resumes after it, not after the name at the target.
      return firstcompress ? firstcompress : pos;
    }
    state = ch;
  }
  return malformed();
}
