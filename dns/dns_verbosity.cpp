/*
 * Writes trace lines about DNS query attempts to standard error, filtered by a global level:
 * failure lines need level 2 or more, while sent and received lines and the hex and domain dumps
 * need 3. Each line is built in the shared buffer out: start copies the prefix and a label, head
 * adds the query's form, name, type, transport, server and port, and flush writes the buffer to
 * descriptor 2. A line whose allocation fails is dropped silently, and errno is restored after
 * every call that builds a line.
 */
#include "dns/dns_verbosity.h"

#include <cerrno>

#include "dns/dns_domain.h"
#include "dns/dns_transmit.h"
#include "lib/e.h"
#include "lib/iptostr.h"
#include "lib/porttostr.h"
#include "lib/stralloc.h"
#include "lib/writeall.h"

namespace {

constexpr int32_t kFailures = 2;
constexpr int32_t kEverything = 3;
constexpr char hexchars[] = "0123456789abcdef";

// The default of 1 is below kFailures, so nothing is written until dns_verbosity_setflag raises
// the level.
int32_t dns_verbosity_flag = 1;
const char *dns_verbosity_message = "dns: info: ";
// start resets this buffer by copying the prefix into it, so every line starts empty and lines
// never pile up.
stralloc out;

struct typename_entry {
  uint16_t value;
  const char *text;
};
constexpr typename_entry kTypes[] = {
    {1, "A"},   {2, "NS"},   {5, "CNAME"}, {6, "SOA"},  {12, "PTR"},
    {15, "MX"}, {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {255, "ANY"},
};

// Trace calls never disturb the caller's error code: the transmitter reports
// the cause of a failure through errno after tracing it.
class keep_errno {
 public:
  keep_errno() : saved_(errno) {}
  // Restoring in the destructor covers every early return taken when a stralloc call fails.
  ~keep_errno() { errno = saved_; }
  keep_errno(const keep_errno &) = delete;
  keep_errno &operator=(const keep_errno &) = delete;

 private:
  int saved_;
};

int start(const char *label) {
  return stralloc_copys(&out, dns_verbosity_message) && stralloc_cats(&out, label);
}

void flush() { (void)writeall(2, out.bytes, out.length); }

// Prefix, then the query head: form, name, type, transport, server and port.
int head(const dns_transmit *d, int tcp) {
  char ip[IPTOSTR_LEN];
  char port[PORTTOSTR_LEN];
  char type[NUMTOSTR_LEN];
  // Each key entry is 33 bytes with the kind byte first; any nonzero kind prints as DNSCurve,
  // whether the streamlined or TXT form is used.
  int curve = d->keys && d->keys[33 * d->serverindex] != 0;
  return start(curve ? "DNSCurve query: " : "DNS query: ") &&
         dns_domain_todot_cat(&out, d->name) && stralloc_cats(&out, " ") &&
         stralloc_cats(&out, qtypetostr(type, d->qtype)) && stralloc_cats(&out, " ") &&
         stralloc_cats(&out, tcp ? "TCP " : "UDP ") &&
         stralloc_cats(&out, iptostr(ip, d->servers + 16 * d->serverindex)) &&
         stralloc_cats(&out, " ") && stralloc_cats(&out, porttostr(port, d->port));
}

void queryline(const dns_transmit *d, int tcp, int32_t level, const char *tail1,
               const char *tail2) {
  if (dns_verbosity_flag < level) return;
  keep_errno keep;
  if (!head(d, tcp)) return;
  if (!stralloc_cats(&out, tail1)) return;
  if (tail2 && !stralloc_cats(&out, tail2)) return;
  if (!stralloc_cats(&out, "\n")) return;
  flush();
}

}  // namespace

void dns_verbosity_setflag(int32_t level) { dns_verbosity_flag = level; }

void dns_verbosity_setmessage(const char *message) { dns_verbosity_message = message; }

const char *qtypetostr(char out[NUMTOSTR_LEN], const unsigned char *qtype) {
  // Big-endian: bytes {0, 28} give 28, found as "AAAA"; an unlisted value such as 99 is written as
  // a number into the caller's buffer.
  uint16_t v = static_cast<uint16_t>(qtype[0] << 8 | qtype[1]);
  for (const auto &t : kTypes)
    if (t.value == v) return t.text;
  return numtostr(out, v);
}

void dns_verbosity_writehex(const char *label, const unsigned char *bytes, int64_t n) {
  if (dns_verbosity_flag < kEverything) return;
  keep_errno keep;
  if (!start(label)) return;
  for (int64_t i = 0; i < n; ++i) {
    // High nibble first: byte 0x3c becomes "3c".
    char h[2] = {hexchars[bytes[i] >> 4], hexchars[bytes[i] & 15]};
    if (!stralloc_catb(&out, h, 2)) return;
  }
  if (!stralloc_cats(&out, "\n")) return;
  flush();
}

void dns_verbosity_writedomain(const char *label, const unsigned char *dn) {
  if (dns_verbosity_flag < kEverything) return;
  keep_errno keep;
  if (!start(label) || !dns_domain_todot_cat(&out, dn) || !stralloc_cats(&out, "\n")) return;
  flush();
}

void dns_verbosity_querysent(const dns_transmit *d, int tcp) {
  queryline(d, tcp, kEverything, ": sent", nullptr);
}

void dns_verbosity_queryfailed(const dns_transmit *d, int tcp) {
  // The level check comes first so that e_str is not called for a line that would be dropped
  // anyway.
  if (dns_verbosity_flag < kFailures) return;
  const char *why = e_str(errno);
  queryline(d, tcp, kFailures, ": failed: ", why);
}

void dns_verbosity_queryfailedtc(const dns_transmit *d) {
  // States 1 to 5 are TCP states, so the transport is taken from the state rather than passed in.
  queryline(d, d->state > 0, kFailures, ": failed: truncated", nullptr);
}

void dns_verbosity_queryok(const dns_transmit *d) {
  queryline(d, d->state > 0, kEverything, ": received", nullptr);
}
