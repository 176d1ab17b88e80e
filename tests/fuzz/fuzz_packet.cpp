// Feeds arbitrary bytes to the packet readers and to the dotted-text parser
// and checks what must hold for any input: reads stay inside the packet
// (AddressSanitizer), results are 0 or a position inside the packet past the
// start, and every name produced is well formed and at most 255 bytes.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dns/dns_domain.h"
#include "dns/dns_packet.h"
#include "lib/stralloc.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Labels of 1 to 63 bytes, a terminating zero, 255 bytes at most.
int64_t checkname(const unsigned char *d) {
  int64_t pos = 0;
  for (;;) {
    check(pos < 255);
    unsigned char c = d[pos];
    if (!c) break;
    check(c <= 63);
    pos += c + 1;
  }
  check(pos + 1 <= 255);
  check(dns_domain_length(d) == pos + 1);
  return pos + 1;
}

// Dotted text and back gives the same name with ASCII letters lowered.
void checkroundtrip(const unsigned char *d) {
  stralloc sa{};
  check(dns_domain_todot_cat(&sa, d));
  unsigned char *back = nullptr;
  check(dns_domain_fromdot(&back, reinterpret_cast<const char *>(sa.bytes), sa.length));
  int64_t n = dns_domain_length(d);
  check(dns_domain_length(back) == n);
  for (int64_t i = 0; i < n; ++i) {
    unsigned char c = d[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    check(back[i] == c);
  }
  check(dns_domain_equal(back, d));
  check(dns_domain_suffix(d, back));
  dns_domain_free(&back);
  stralloc_free(&sa);
}

// Reads the name at pos both ways; returns the position after it or 0.
int64_t readname(const unsigned char *buf, int64_t len, int64_t pos) {
  int64_t s = dns_packet_skipname(buf, len, pos);
  check(s == 0 || (s > pos && s <= len));
  unsigned char *d = nullptr;
  errno = 0;
  int64_t g = dns_packet_getname(buf, len, pos, &d);
  if (g) {
    check(g > pos && g <= len);
    check(d != nullptr);
    // getname's position is the packet layout's: the same as skipname's.
    check(s == g);
    checkname(d);
    checkroundtrip(d);
  } else {
    check(errno == EPROTO);
    check(d == nullptr);
  }
  dns_domain_free(&d);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // An exactly sized copy so that any read past the end is caught.
  auto len = static_cast<int64_t>(size);
  auto *buf = static_cast<unsigned char *>(std::malloc(size ? size : 1));
  if (!buf) return 0;
  if (size) std::memcpy(buf, data, size);

  // The text parser on the whole input.
  unsigned char *d = nullptr;
  errno = 0;
  if (dns_domain_fromdot(&d, reinterpret_cast<const char *>(buf), len)) {
    checkname(d);
    checkroundtrip(d);
    dns_domain_free(&d);
  } else {
    check(errno == EPROTO);
    check(d == nullptr);
  }

  // Names at a few fixed and input-chosen positions, some outside the packet.
  int64_t chosen = size >= 2 ? ((buf[0] << 8) | buf[1]) % (len + 2) : 0;
  const int64_t starts[] = {0, 1, 12, chosen, len, len + 1, -1};
  for (int64_t pos : starts) readname(buf, len, pos);

  // Walk the packet as a reader of a DNS message does: a question, then
  // records of a 10-byte header and RDLENGTH bytes of data.
  int64_t pos = readname(buf, len, 12);
  unsigned char header[10];
  if (pos) pos = dns_packet_copy(buf, len, pos, header, 4);
  for (int i = 0; pos && i < 64; ++i) {
    pos = readname(buf, len, pos);
    if (!pos) break;
    int64_t next = dns_packet_copy(buf, len, pos, header, 10);
    check(next == 0 || next == pos + 10);
    if (!next) break;
    int64_t rdlen = (header[8] << 8) | header[9];
    // The first name inside the data, as NS, CNAME, MX and SOA carry them.
    readname(buf, len, next);
    readname(buf, len, next + 2);
    int64_t end = next + rdlen;
    if (rdlen) {
      unsigned char last[1];
      int64_t r = dns_packet_copy(buf, len, end - 1, last, 1);
      check(r == 0 || (r == end && r <= len));
      if (!r) break;
    }
    pos = end;
  }

  // Byte copies of input-chosen extent.
  if (size >= 4) {
    int64_t at = buf[2] % (len + 3) - 1;
    int64_t count = buf[3] - 16;
    unsigned char out[256];
    int64_t r = dns_packet_copy(buf, len, at, out, count);
    if (count <= 0)
      check(r == at);
    else
      check(r == 0 || (at >= 0 && r == at + count && r <= len));
  }

  std::free(buf);
  return 0;
}
