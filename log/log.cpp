/*
 * Formats the resolver's log as space-separated text lines on descriptor 2 through buffer_2. Each
 * public call stages its fields with the small writers below (numbers, names, addresses, hex) and
 * ends with line(). line() flushes every line, unless log_batch has moved buffer_2 to a large
 * static area; lines then collect until log_flush is called or the area is nearly full. The calls
 * that report an error read errno before producing any output. log_stats prints the counters
 * defined here along with the cache's own.
 */
#include "log/log.h"

#include <cerrno>

#include "cache/cache.h"
#include "lib/buffer.h"
#include "lib/byte.h"
#include "lib/e.h"
#include "lib/iptostr.h"
#include "lib/str.h"
#include "lib/strtoip.h"

// Counters printed by log_stats; nothing in this file changes them.
uint64_t log_numqueries = 0;
uint64_t log_uactive = 0;
uint64_t log_tactive = 0;
uint64_t tx4 = 0;
uint64_t tx6 = 0;

namespace {

// Every piece of a line is staged in buffer_2; write errors are not
// reported, so the results of the buffer calls are dropped on purpose.
// A piece that fits is copied straight into the staging area.
void bytes(const void *p, int64_t n) {
  buffer *b = buffer_2;
  // The fast path applies only when the whole piece fits after the pending bytes; otherwise
  // buffer_put does the copying and any flushing.
  if (b->space && b->pending >= 0 && n >= 0 && n <= b->spacelen - b->pending) {
    byte_copy(b->space + b->pending, n, p);
    b->pending += n;
    return;
  }
  (void)buffer_put(b, p, n);
}

void string(const char *s) { bytes(s, str_len(s)); }

// A string literal, its length known without counting.
template <int64_t N>
void lit(const char (&s)[N]) {
  // N counts the terminating NUL, so N - 1 is the text length: lit("rr ") writes 3 bytes.
  bytes(s, N - 1);
}

void space() { lit(" "); }

// Lines leave one write each, or, once log_batch() was called, collect in
// batchspace until log_flush() (or until the area is nearly full, at the
// end of a line: no line is longer than the margin, so none is split).
constexpr int64_t kBatchSpace = 65536;
constexpr int64_t kBatchMargin = 8192;
unsigned char batchspace[kBatchSpace];
bool batching = false;

void line() {
  lit("\n");
  // While batching, a flush happens only once more than 57344 bytes (65536 - 8192) are pending, so
  // a line ending at 57345 triggers one.
  if (!batching || buffer_2->pending > kBatchSpace - kBatchMargin) (void)buffer_flush(buffer_2);
}

// Decimal text of n in buf, least significant digit first from the end.
struct Decimal {
  char buf[21];  // 2^64 - 1 has 20 digits
  const char *text;
  int64_t len;
  // Digits are written backward from a NUL at the end: 305 gives text "305" with len 3, and 0
  // gives "0" because the do-while runs once.
  explicit Decimal(uint64_t n) {
    char *p = buf + sizeof buf;
    *--p = 0;
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n);
    text = p;
    len = buf + sizeof buf - 1 - p;
  }
};

void number(uint64_t n) {
  Decimal d(n);
  bytes(d.text, d.len);
}

// Big-endian, as the 2-byte fields are stored: bytes 0x01 0xbb give 443.
uint64_t get2(const unsigned char *p) { return static_cast<uint64_t>(p[0]) << 8 | p[1]; }

uint64_t get4(const unsigned char *p) {
  return static_cast<uint64_t>(p[0]) << 24 | static_cast<uint64_t>(p[1]) << 16 |
         static_cast<uint64_t>(p[2]) << 8 | p[3];
}

constexpr char kHex[] = "0123456789abcdef";

// Two lowercase hex digits, high nibble first: 0x3f writes 3f.
void hex(unsigned char c) {
  char buf[2] = {kHex[c >> 4], kHex[c & 15]};
  bytes(buf, 2);
}

// TCP lines show the port as four hex digits, unlike the decimal port in query lines: port 53
// prints as 0035.
void hexport(const unsigned char *port) {
  hex(port[0]);
  hex(port[1]);
}

// Four bytes as a dotted quad.
void quad(const unsigned char *a) {
  char out[16];
  int64_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i) out[n++] = '.';
    unsigned v = a[i];
    // Hundreds and tens digits appear only when needed, so 7 prints as 7 and 100 as 100.
    if (v >= 100) out[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) out[n++] = static_cast<char>('0' + v / 10 % 10);
    out[n++] = static_cast<char>('0' + v % 10);
  }
  bytes(out, n);
}

void ip(const unsigned char *addr) {
  // Mapped IPv4 addresses print as dotted quads; all others go through iptostr.
  if (byte_isequal(addr, 12, ip4mapped)) {
    quad(addr + 12);
    return;
  }
  char buf[IPTOSTR_LEN];
  string(iptostr(buf, addr));
}

// A name as dotted text: printable bytes as themselves (letters lowered),
// everything else as '?'; no escapes.
void name(const unsigned char *dn) {
  // The root name, a lone zero byte, prints as a dot.
  if (!*dn) {
    lit(".");
    return;
  }
  unsigned char label[256];  // a length byte is at most 255, plus the dot
  int64_t total = 1;          // a wire name never runs past 255 bytes
  while (unsigned char len = *dn++) {
    total += len + 1;
    if (total > 255) break;
    for (unsigned i = 0; i < len; ++i) {
      unsigned char c = dn[i];
      if (c >= 'A' && c <= 'Z')
        c = static_cast<unsigned char>(c + 32);
      else if (c < 0x21 || c > 0x7e)
        c = '?';
      label[i] = c;
    }
    label[len] = '.';
    bytes(label, len + 1);
    dn += len;
  }
}

// An optional 2-byte field or name: "?" when absent.
void opt2(const unsigned char *p) {
  if (p)
    number(get2(p));
  else
    lit("?");
}

void optname(const unsigned char *dn) {
  if (dn)
    name(dn);
  else
    lit("?");
}

// Kind code 1 prints as S and 2 as T; any other value prints as R.
const char *tag(unsigned char kind) {
  if (kind == 1) return "S";
  if (kind == 2) return "T";
  return "R";
}

// "rr <tag><server> <ttl> <kind> <owner> ": the common start of every
// record line.
void rrstart(const unsigned char *server, uint32_t ttl, unsigned char keykind, const char *kind,
             const unsigned char *q) {
  lit("rr ");
  string(tag(keykind));
  ip(server);
  space();
  number(ttl);
  space();
  string(kind);
  space();
  name(q);
  space();
}

// Record lines whose data is one name: ns, cname and ptr.
void rrname(const unsigned char *server, const unsigned char *q, const char *kind,
            const unsigned char *data, uint32_t ttl, unsigned char keykind) {
  rrstart(server, ttl, keykind, kind, q);
  name(data);
  line();
}

// "<keyword> <server> <zone> <referral>" lines: lame and ignored referral.
void referral(const char *keyword, const unsigned char *server, const unsigned char *control,
              const unsigned char *ref) {
  string(keyword);
  space();
  ip(server);
  space();
  name(control);
  space();
  name(ref);
  line();
}

}  // namespace

void log_batch() {
  if (batching) return;
  (void)buffer_flush(buffer_2);
  // Pending output is flushed before buffer_2 is re-pointed at batchspace, so nothing is lost; a
  // second call does nothing.
  buffer_init(buffer_2, buffer_unixwrite, 2, batchspace, kBatchSpace);
  batching = true;
}

void log_flush() { (void)buffer_flush(buffer_2); }

void log_startup() {
  lit("starting");
  line();
}

void log_dnscurvekey(const unsigned char *key) {
  lit("dnscurve public-key ");
  // The 32-byte key prints as 64 hex digits.
  for (int i = 0; i < 32; ++i) hex(key[i]);
  line();
}

void log_query(uint64_t serial, const unsigned char *addr, const unsigned char *port,
               const unsigned char *id, const unsigned char *q, const unsigned char *qtype) {
  lit("query ");
  // Query lines show port and id in decimal, read from their 2-byte big-endian form.
  number(serial);
  space();
  ip(addr);
  lit(":");
  number(get2(port));
  lit(":");
  number(get2(id));
  space();
  number(get2(qtype));
  space();
  name(q);
  line();
}

void log_queryreject(const unsigned char *addr, const unsigned char *port, const unsigned char *id,
                     const unsigned char *q, const unsigned char *qtype, const char *reason) {
  lit("reject ");
  ip(addr);
  lit(":");
  number(get2(port));
  lit(":");
  opt2(id);
  space();
  opt2(qtype);
  space();
  optname(q);
  space();
  string(reason);
  line();
}

void log_querydone(uint64_t serial, uint64_t len) {
  lit("sent ");
  number(serial);
  space();
  number(len);
  line();
}

void log_querydrop(uint64_t serial) {
  // errno is read before any output, since a flush during output may change it.
  const char *err = e_str(errno);
  lit("drop ");
  number(serial);
  space();
  string(err);
  line();
}

void log_tcpopen(const unsigned char *addr, const unsigned char *port) {
  lit("tcpopen ");
  ip(addr);
  lit(":");
  hexport(port);
  line();
}

void log_tcpclose(const unsigned char *addr, const unsigned char *port) {
  const char *err = e_str(errno);
  lit("tcpclose ");
  ip(addr);
  lit(":");
  hexport(port);
  space();
  string(err);
  line();
}

void log_tx(const unsigned char *q, const unsigned char *qtype, const unsigned char *control,
            const unsigned char *servers, const unsigned char *keys, uint32_t flaghaskeys,
            uint32_t level) {
  lit("tx ");
  number(level);
  space();
  number(get2(qtype));
  space();
  name(q);
  space();
  name(control);
  string(flaghaskeys ? " +" : " -");
  // servers holds 16 slots of 16 bytes and keys holds 16 entries of 33 bytes, of which only each
  // entry's first byte picks the tag; a slot whose 16 bytes are all zero is skipped.
  for (int i = 0; i < 16; ++i) {
    const unsigned char *slot = servers + 16 * i;
    unsigned char any = 0;
    for (int j = 0; j < 16; ++j) any |= slot[j];
    if (!any) continue;
    space();
    string(tag(keys[33 * i]));
    ip(slot);
  }
  line();
}

void log_cachedanswer(const unsigned char *q, const unsigned char *type) {
  lit("cached ");
  number(get2(type));
  space();
  name(q);
  line();
}

void log_cachedcname(const unsigned char *dn, const unsigned char *dn2) {
  lit("cached cname ");
  name(dn);
  space();
  name(dn2);
  line();
}

void log_cachedns(const unsigned char *control, const unsigned char *ns) {
  lit("cached ns ");
  name(control);
  space();
  name(ns);
  line();
}

void log_cachednxdomain(const unsigned char *dn) {
  lit("cached nxdomain ");
  name(dn);
  line();
}

void log_cachedservfail(const unsigned char *dn, const unsigned char *type) {
  lit("cached servfail ");
  name(dn);
  space();
  number(get2(type));
  line();
}

void log_nxdomain(const unsigned char *server, const unsigned char *q, uint32_t ttl) {
  lit("nxdomain ");
  ip(server);
  space();
  number(ttl);
  space();
  name(q);
  line();
}

void log_nodata(const unsigned char *server, const unsigned char *q, const unsigned char *qtype,
                uint32_t ttl) {
  lit("nodata ");
  ip(server);
  space();
  number(ttl);
  space();
  number(get2(qtype));
  space();
  name(q);
  line();
}

void log_lame(const unsigned char *server, const unsigned char *control,
              const unsigned char *ref) {
  referral("lame", server, control, ref);
}

void log_ignore_referral(const unsigned char *server, const unsigned char *control,
                         const unsigned char *ref) {
  referral("ignored referral", server, control, ref);
}

void log_servfail(const unsigned char *dn) {
  const char *err = e_str(errno);
  lit("servfail ");
  name(dn);
  space();
  string(err);
  line();
}

void log_rr(const unsigned char *server, const unsigned char *q, const unsigned char *type,
            const unsigned char *buf, uint64_t len, uint32_t ttl, unsigned char keykind) {
  // The numeric type stands in for a kind name, so type 16 prints as 16; the Decimal temporary
  // lasts until rrstart returns, which keeps its text valid.
  rrstart(server, ttl, keykind, Decimal(get2(type)).text, q);
  // At most 32 data bytes print as hex; "..." follows whenever 32 are shown, including for a
  // record exactly 32 bytes long.
  uint64_t shown = len < 32 ? len : 32;
  for (uint64_t i = 0; i < shown; ++i) hex(buf[i]);
  if (shown == 32) lit("...");
  line();
}

void log_rra(const unsigned char *server, const unsigned char *q, const unsigned char *data,
             uint32_t ttl, unsigned char keykind) {
  rrstart(server, ttl, keykind, "a", q);
  // A records print their 4 data bytes as a dotted quad.
  quad(data);
  line();
}

void log_rraaaa(const unsigned char *server, const unsigned char *q, const unsigned char *data,
                uint32_t ttl, unsigned char keykind) {
  rrstart(server, ttl, keykind, "aaaa", q);
  // AAAA data in mapped form also prints as a dotted quad, through ip.
  ip(data);
  line();
}

void log_rrns(const unsigned char *server, const unsigned char *q, const unsigned char *data,
              uint32_t ttl, unsigned char keykind) {
  rrname(server, q, "ns", data, ttl, keykind);
}

void log_rrcname(const unsigned char *server, const unsigned char *q, const unsigned char *data,
                 uint32_t ttl, unsigned char keykind) {
  rrname(server, q, "cname", data, ttl, keykind);
}

void log_rrptr(const unsigned char *server, const unsigned char *q, const unsigned char *data,
               uint32_t ttl, unsigned char keykind) {
  rrname(server, q, "ptr", data, ttl, keykind);
}

void log_rrmx(const unsigned char *server, const unsigned char *q, const unsigned char *mx,
              const unsigned char *pref, uint32_t ttl, unsigned char keykind) {
  rrstart(server, ttl, keykind, "mx", q);
  number(get2(pref));
  space();
  name(mx);
  line();
}

void log_rrsoa(const unsigned char *server, const unsigned char *q, const unsigned char *n1,
               const unsigned char *n2, const unsigned char *misc, uint32_t ttl,
               unsigned char keykind) {
  rrstart(server, ttl, keykind, "soa", q);
  name(n1);
  space();
  name(n2);
  // misc holds five 4-byte big-endian numbers, printed in order after the two names.
  for (int i = 0; i < 5; ++i) {
    space();
    number(get4(misc + 4 * i));
  }
  line();
}

void log_stats() {
  // The counters print without labels, so their order is the only key to each field.
  lit("stats ");
  number(log_numqueries);
  space();
  number(cache_motion);
  space();
  number(log_uactive);
  space();
  number(log_tactive);
  space();
  number(cache_hit);
  space();
  number(cache_miss);
  space();
  number(tx4);
  space();
  number(tx6);
  line();
}
