#include "query/query.h"

#include <sodium.h>

#include <cerrno>
#include <initializer_list>

#include "answers/response.h"
#include "answers/roots.h"
#include "cache/cache.h"
#include "dns/dns_domain.h"
#include "dns/dns_packet.h"
#include "dns/dns_sortip.h"
#include "lib/alloc.h"
#include "lib/base32decode.h"
#include "lib/byte.h"
#include "lib/case.h"
#include "lib/purge.h"
#include "lib/strtoip.h"
#include "lib/xsocket.h"
#include "log/log.h"

namespace {

const unsigned char T_A[2] = {0, 1};
const unsigned char T_NS[2] = {0, 2};
const unsigned char T_CNAME[2] = {0, 5};
const unsigned char T_SOA[2] = {0, 6};
const unsigned char T_PTR[2] = {0, 12};
const unsigned char T_MX[2] = {0, 15};
const unsigned char T_AAAA[2] = {0, 28};
const unsigned char T_AXFR[2] = {0, 252};
const unsigned char T_ANY[2] = {0, 255};
const unsigned char C_IN[2] = {0, 1};
const unsigned char T_PRIVATE[2] = {0, 252};  // servfail markers and shared keys
const unsigned char T_NXDOMAIN[2] = {0, 255};  // name errors

const unsigned char LOCALHOST[] = "\011localhost";
const unsigned char LOCALHOST_PTR[] = "\0011\0010\0010\003127\007in-addr\004arpa";

constexpr uint32_t LOCAL_TTL = 655360;
constexpr uint32_t SHAREDKEY_TTL = 655360;
constexpr uint32_t SERVFAIL_TTL = 10;
constexpr int64_t SAVE_MAX = 8192;
constexpr int KEYENTRY = 33;

// Process-wide options and keys.
unsigned char secretkey[32];
unsigned char publickey[32];
unsigned char flagforwardonly = 0;
unsigned char flagtcponly = 0;
unsigned char flagipv4only = 0;
uint32_t minttl = 0;
unsigned char remoteport[2] = {0, 53};
unsigned char flagdnscurvetype1 = 0;
unsigned char flagdnscurvetype2 = 0;

// Scratch shared by every pass; one record is advanced at a time.
unsigned char *t1 = nullptr;
unsigned char *t2 = nullptr;
unsigned char *t3 = nullptr;
unsigned char *cname = nullptr;
unsigned char *referral = nullptr;
int64_t *records = nullptr;
unsigned char save_buf[SAVE_MAX];
int64_t save_len = 0;
int save_ok = 1;

// Cache key: 2-byte type, then the name lowered; room for a trailing type.
unsigned char key[2 + 255 + 2];

// What the engine does next.
enum class Next {
  lookup,       // another lookup pass for the current level
  nsstep,       // the name-server step of the current level
  answer,       // the answer in `response` is complete
  failure,      // the question fails
  levelreturn,  // give the current level up, back to the one below
  servfail,
  nxdomain,
  wait,         // a transmission is under way
};

bool typeis(const unsigned char *a, const unsigned char *b) { return a[0] == b[0] && a[1] == b[1]; }

bool typematch(const unsigned char *rtype, const unsigned char *qtype) {
  return typeis(rtype, qtype) || typeis(qtype, T_ANY);
}

uint16_t get16(const unsigned char *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const unsigned char *p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// TTL of an upstream record: raised to minttl, capped, and 0 when absurd.
uint32_t ttlget(const unsigned char *p, uint32_t cap) {
  uint32_t t = get32(p);
  if (t < minttl) t = minttl;
  if (t >= 1000000001U) return 0;
  return t < cap ? t : cap;
}

int64_t makekey(const unsigned char *type, const unsigned char *d) {
  int64_t len = dns_domain_length(d);
  if (len > 255) len = 255;
  key[0] = type[0];
  key[1] = type[1];
  byte_copy(key + 2, len, d);
  case_lowerb(key + 2, len);
  return len + 2;
}

const unsigned char *cacheget(const unsigned char *type, const unsigned char *d, uint64_t *len,
                              int64_t *ttl, unsigned char *flag) {
  int64_t klen = makekey(type, d);
  return cache_get(key, klen, len, ttl, flag);
}

uint32_t remaining(int64_t ttl) {
  if (ttl < 0) return 0;
  if (ttl > 604800) return 604800;
  return static_cast<uint32_t>(ttl);
}

void cachegeneric(const unsigned char *type, const unsigned char *d, const unsigned char *data,
                  uint64_t datalen, uint32_t ttl, unsigned char flag) {
  if (dns_domain_length(d) > 255) return;
  int64_t klen = makekey(type, d);
  cache_set(key, static_cast<uint64_t>(klen), data, datalen, ttl, flag);
}

void save_start() {
  save_len = 0;
  save_ok = 1;
}

void save_data(const unsigned char *buf, int64_t len) {
  if (!save_ok) return;
  if (len > SAVE_MAX - save_len) {
    save_ok = 0;
    return;
  }
  byte_copy(save_buf + save_len, len, buf);
  save_len += len;
}

void save_finish(const unsigned char *type, const unsigned char *d, uint32_t ttl,
                 unsigned char flag) {
  if (!save_ok) return;
  cachegeneric(type, d, save_buf, static_cast<uint64_t>(save_len), ttl, flag);
}

bool isroot(const unsigned char *d) { return d[0] == 0; }

// Current type of the pass: the question's at level 0, else A or AAAA.
const unsigned char *curtype(const query *z) {
  if (z->level == 0) return z->type;
  return z->useaaaa[z->level] ? T_AAAA : T_A;
}

// Most slots of a record are empty: test before calling out.
inline void release(unsigned char **d) {
  if (*d) dns_domain_free(d);
}

void releasensnames(query *z, uint32_t level) {
  for (int j = 0; j < QUERY_MAXNS; ++j) release(&z->nsnames[level][j]);
}

void cleanup(query *z) {
  dns_transmit_free(&z->transmit);
  for (int j = 0; j < QUERY_MAXALIAS; ++j) release(&z->alias[j]);
  for (int j = 0; j < QUERY_MAXLEVEL; ++j) {
    release(&z->qname[j]);
    releasensnames(z, static_cast<uint32_t>(j));
  }
}

void clearlevel(query *z, uint32_t level) {
  byte_zero(z->servers[level], 256);
  byte_zero(z->keys[level], 528);
  z->keysready[level] = 0;
  z->haskeys[level] = 0;
  releasensnames(z, level);
}

// The answer preamble: question for the name the client asked, then the
// CNAME chain in the order it was followed.
bool rqa(query *z) {
  int j = QUERY_MAXALIAS - 1;
  while (j >= 0 && !z->alias[j]) --j;
  if (j < 0) return response_query(z->qname[0], z->type, z->class_);
  if (!response_query(z->alias[j], z->type, z->class_)) return false;
  for (int i = j; i > 0; --i)
    if (!response_cname(z->alias[i], z->alias[i - 1], z->aliasttl[i])) return false;
  return response_cname(z->alias[0], z->qname[0], z->aliasttl[0]);
}

// 1 and the key when a label of dn is "uz5" and 51 base32 digits.
int findkey(const unsigned char *dn, unsigned char *out) {
  for (;;) {
    unsigned char c = *dn++;
    if (!c) return 0;
    if (c == 54 && (dn[0] | 0x20) == 'u' && (dn[1] | 0x20) == 'z' && dn[2] == '5' &&
        base32decode(out, 32, reinterpret_cast<const char *>(dn + 3), 51))
      return 1;
    dn += c;
  }
}

// Enters an address (with its key, if any) into the list of the level below.
void addserver(query *z, const unsigned char *addr, const unsigned char *k) {
  uint32_t L = z->level - 1;
  unsigned char *servers = z->servers[L];
  unsigned char *keys = z->keys[L];
  static const unsigned char zero16[16] = {0};
  if (k) z->haskeys[L] = 1;
  for (int i = 0; i < 16; ++i) {
    if (!byte_isequal(servers + 16 * i, 16, zero16)) continue;
    byte_copy(servers + 16 * i, 16, addr);
    z->keysready[L] = 0;
    if (!k) {
      keys[KEYENTRY * i] = 0;
      return;
    }
    byte_copy(keys + KEYENTRY * i + 1, 32, k);
    keys[KEYENTRY * i] = static_cast<unsigned char>(flagdnscurvetype1 + 1);
    if (flagdnscurvetype2) return;
    for (int m = i + 1; m < 16; ++m) {
      if (!byte_isequal(servers + 16 * m, 16, zero16)) continue;
      byte_copy(servers + 16 * m, 16, addr);
      byte_copy(keys + KEYENTRY * m + 1, 32, k);
      keys[KEYENTRY * m] = 2;
      return;
    }
    return;
  }
}

// Label bytes joined with dots, when every byte is a digit or a colon.
bool literaltext(const unsigned char *d, char *out) {
  if (isroot(d)) return false;
  int64_t n = 0;
  for (;;) {
    unsigned char c = *d++;
    if (!c) break;
    if (n) {
      if (n >= 99) return false;
      out[n++] = '.';
    }
    for (unsigned char k = 0; k < c; ++k) {
      unsigned char b = *d++;
      if (b < '0' || b > ':') return false;
      if (n >= 99) return false;
      out[n++] = static_cast<char>(b);
    }
  }
  out[n] = 0;
  return true;
}

Next follow_cname(query *z, uint32_t ttl) {
  if (z->level == 0) {
    if (z->alias[QUERY_MAXALIAS - 1]) return Next::failure;
    for (int j = QUERY_MAXALIAS - 1; j > 0; --j) {
      z->alias[j] = z->alias[j - 1];
      z->aliasttl[j] = z->aliasttl[j - 1];
    }
    z->alias[0] = z->qname[0];
    z->aliasttl[0] = ttl;
    z->qname[0] = nullptr;
  }
  if (!dns_domain_copy(&z->qname[z->level], cname)) return Next::failure;
  return Next::lookup;
}

// One local record answer (A, AAAA) at level 0, or a server address for the
// level below.
Next localaddress(query *z, const unsigned char *d, const unsigned char *type,
                  const unsigned char *addr) {
  if (z->level) {
    addserver(z, addr, nullptr);
    return Next::levelreturn;
  }
  if (!rqa(z)) return Next::failure;
  bool v4 = typeis(type, T_A);
  if (!response_rstart(d, type, LOCAL_TTL)) return Next::failure;
  if (!response_addbytes(v4 ? addr + 12 : addr, v4 ? 4 : 16)) return Next::failure;
  response_rfinish(RESPONSE_ANSWER);
  return Next::answer;
}

// Returns true with *next set when the name is answered locally.
bool localanswers(query *z, const unsigned char *d, const unsigned char *dtype, Next *next) {
  unsigned char addr[16];
  char text[100];
  bool literal = literaltext(d, text);
  bool islocalhost = dns_domain_equal(d, LOCALHOST);
  bool wantA = typematch(T_A, dtype);
  bool wantAAAA = typematch(T_AAAA, dtype);

  if (islocalhost) {
    byte_copy(addr, 12, ip4mapped);
    addr[12] = 127;
    addr[13] = 0;
    addr[14] = 0;
    addr[15] = 1;
    if (wantA) {
      *next = localaddress(z, d, T_A, addr);
      return true;
    }
  } else if (literal && strtoip4(addr, text)) {
    if (wantA) {
      *next = localaddress(z, d, T_A, addr);
      return true;
    }
  }
  if (islocalhost) {
    byte_zero(addr, 16);
    addr[15] = 1;
    if (wantAAAA) {
      *next = localaddress(z, d, T_AAAA, addr);
      return true;
    }
  } else if (literal && strtoip6(addr, text)) {
    if (wantAAAA) {
      *next = localaddress(z, d, T_AAAA, addr);
      return true;
    }
  }
  if (dns_domain_equal(d, LOCALHOST_PTR)) {
    if (z->level) {
      *next = Next::levelreturn;
      return true;
    }
    *next = Next::failure;
    if (!rqa(z)) return true;
    if (typematch(T_PTR, dtype)) {
      if (!response_rstart(d, T_PTR, LOCAL_TTL)) return true;
      if (!response_addname(LOCALHOST)) return true;
      response_rfinish(RESPONSE_ANSWER);
    }
    cleanup(z);
    log_stats();
    *next = Next::answer;
    return true;
  }
  return false;
}

// Writes one record per item of cached data: a name for NS and PTR, the
// preference and a name for MX, the numbers and two names for SOA (written
// names first, as on the wire). An item that cannot be read ends the list.
// false when the answer does not fit.
bool cachedrecords(const unsigned char *d, const unsigned char *rtype, const unsigned char *data,
                   uint64_t len, uint32_t ttl, int64_t section) {
  bool mx = typeis(rtype, T_MX), soa = typeis(rtype, T_SOA);
  int64_t misclen = mx ? 2 : soa ? 20 : 0;
  int64_t pos = 0, n = static_cast<int64_t>(len);
  unsigned char misc[20];
  while (pos < n) {
    if (misclen && !(pos = dns_packet_copy(data, n, pos, misc, misclen))) break;
    if (!(pos = dns_packet_getname(data, n, pos, &t2))) break;
    if (soa && !(pos = dns_packet_getname(data, n, pos, &t3))) break;
    if (!response_rstart(d, rtype, ttl)) return false;
    if (mx && !response_addbytes(misc, 2)) return false;
    if (!response_addname(t2)) return false;
    if (soa && !(response_addname(t3) && response_addbytes(misc, 20))) return false;
    response_rfinish(section);
  }
  return true;
}

// A or AAAA answer at level 0 from a cached set; false: go upstream.
Next cachedaddresses(query *z, const unsigned char *d, const unsigned char *rtype,
                     unsigned char *data, uint64_t len, int64_t ttl, unsigned char flag,
                     bool *abandon) {
  int width = typeis(rtype, T_A) ? 4 : 16;
  int64_t n = static_cast<int64_t>(len) / width;
  if (width == 4)
    dns_sortip4(data, n * 4);
  else
    dns_sortip(data, n * 16);
  log_cachedanswer(d, rtype);
  if (!rqa(z)) return Next::failure;
  for (int64_t i = 0; i < n; ++i) {
    if (!response_rstart(d, rtype, remaining(ttl))) return Next::failure;
    if (!response_addbytes(data + width * i, width)) return Next::failure;
    response_rfinish(RESPONSE_ANSWER);
  }
  if (!flag) return Next::answer;
  uint64_t nslen;
  int64_t nsttl;
  const unsigned char *ns = cacheget(T_NS, d, &nslen, &nsttl, nullptr);
  if (!ns || (!nslen && typeis(z->type, T_ANY))) {
    *abandon = true;
    return Next::lookup;
  }
  if (!cachedrecords(d, T_NS, ns, nslen, remaining(nsttl), RESPONSE_AUTHORITY))
    return Next::failure;
  return Next::answer;
}

// Glue from the cache for the level below: every address of the set.
void glue(query *z, const unsigned char *d, const unsigned char *rtype, unsigned char *data,
          uint64_t len) {
  unsigned char k[32];
  bool haskey = findkey(d, k);
  unsigned char addr[16];
  if (typeis(rtype, T_A)) {
    int64_t n = static_cast<int64_t>(len) / 4;
    dns_sortip4(data, n * 4);
    log_cachedanswer(d, T_A);
    for (int64_t i = 0; i < n; ++i) {
      byte_copy(addr, 12, ip4mapped);
      byte_copy(addr + 12, 4, data + 4 * i);
      addserver(z, addr, haskey ? k : nullptr);
    }
  } else {
    int64_t n = static_cast<int64_t>(len) / 16;
    dns_sortip(data, n * 16);
    log_cachedanswer(d, T_AAAA);
    for (int64_t i = 0; i < n; ++i) addserver(z, data + 16 * i, haskey ? k : nullptr);
  }
}

// Cache consultation. Returns true with *next set when the cache decided
// the pass; false when the zone choice must follow.
bool cachelookup(query *z, const unsigned char *d, const unsigned char *dtype, Next *next) {
  const unsigned char *cached;
  uint64_t len;
  int64_t ttl;
  unsigned char flag;
  bool any = typeis(dtype, T_ANY);

  cached = cacheget(T_NXDOMAIN, d, &len, &ttl, nullptr);
  if (cached) {
    log_cachednxdomain(d);
    *next = Next::nxdomain;
    return true;
  }

  {
    int64_t klen = makekey(T_PRIVATE, d);
    key[klen] = dtype[0];
    key[klen + 1] = dtype[1];
    cached = cache_get(key, klen + 2, &len, &ttl, nullptr);
    if (cached && !len) {
      log_cachedservfail(d, dtype);
      *next = Next::servfail;
      return true;
    }
  }

  cached = cacheget(T_CNAME, d, &len, &ttl, nullptr);
  if (cached) {
    if (!dns_packet_getname(cached, static_cast<int64_t>(len), 0, &cname)) {
      *next = Next::failure;
      return true;
    }
    if (typeis(dtype, T_CNAME) || any) {
      log_cachedanswer(d, T_CNAME);
      *next = Next::failure;
      if (!rqa(z)) return true;
      if (!response_cname(z->qname[0], cname, remaining(ttl))) return true;
      *next = Next::answer;
      return true;
    }
    log_cachedcname(d, cname);
    *next = follow_cname(z, remaining(ttl));
    return true;
  }

  for (const unsigned char *rtype : {T_NS, T_PTR, T_MX, T_SOA}) {
    if (!typematch(rtype, dtype)) continue;
    cached = cacheget(rtype, d, &len, &ttl, nullptr);
    if (cached && (len || !any)) {
      log_cachedanswer(d, rtype);
      *next = Next::failure;
      if (!rqa(z)) return true;
      if (!cachedrecords(d, rtype, cached, len, remaining(ttl), RESPONSE_ANSWER)) return true;
      *next = Next::answer;
      return true;
    }
  }

  // Address sets. The cached data is shuffled in place.
  for (const unsigned char *rtype : {T_A, T_AAAA}) {
    if (!typematch(rtype, dtype)) continue;
    cached = cacheget(rtype, d, &len, &ttl, &flag);
    if (!cached) continue;
    auto *data = const_cast<unsigned char *>(cached);
    if (z->level) {
      if (!len) {
        if (typeis(rtype, T_A)) {
          z->useaaaa[z->level] = 1;
          *next = Next::lookup;
        } else {
          *next = Next::levelreturn;
        }
        return true;
      }
      glue(z, d, rtype, data, len);
      if (typeis(rtype, T_A)) {
        uint64_t len6;
        int64_t ttl6;
        const unsigned char *cached6 = cacheget(T_AAAA, d, &len6, &ttl6, nullptr);
        if (cached6) glue(z, d, T_AAAA, const_cast<unsigned char *>(cached6), len6);
      }
      *next = Next::levelreturn;
      return true;
    }
    if (!len && any) continue;
    bool abandon = false;
    Next r = cachedaddresses(z, d, rtype, data, len, ttl, flag, &abandon);
    if (abandon) continue;
    *next = r;
    return true;
  }

  static const unsigned char *const known[] = {T_ANY, T_AXFR, T_CNAME, T_NS, T_PTR,
                                               T_A,   T_MX,   T_AAAA,  T_SOA};
  for (const unsigned char *t : known)
    if (typeis(dtype, t)) return false;

  cached = cacheget(dtype, d, &len, &ttl, nullptr);
  if (!cached) return false;
  log_cachedanswer(d, dtype);
  *next = Next::failure;
  if (!rqa(z)) return true;
  {
    int64_t pos = 0, n = static_cast<int64_t>(len);
    while (pos + 2 <= n) {
      int64_t datalen = get16(cached + pos);
      pos += 2;
      if (!response_rstart(d, dtype, remaining(ttl))) return true;
      if (datalen > n - pos) return true;
      if (!response_addbytes(cached + pos, datalen)) return true;
      pos += datalen;
      response_rfinish(RESPONSE_ANSWER);
    }
  }
  *next = Next::answer;
  return true;
}

// Zone choice: the closest enclosing zone with configured servers, or (at
// levels 0 and 1, unless forwarding) with a cached NS set.
Next zonechoice(query *z, const unsigned char *d) {
  uint32_t level = z->level;
  const unsigned char *zn = d;
  for (;;) {
    int32_t flag = 0;
    if (roots(z->servers[level], z->keys[level], &flag, zn)) {
      z->haskeys[level] = flag ? 1 : 0;
      z->keysready[level] = 0;
      releasensnames(z, level);
      z->zone[level] = const_cast<unsigned char *>(zn);
      return Next::nsstep;
    }
    if (!flagforwardonly && level <= 1 && dns_domain_length(zn) <= 254) {
      uint64_t len;
      int64_t ttl;
      const unsigned char *cached = cacheget(T_NS, zn, &len, &ttl, nullptr);
      if (cached && len) {
        z->zone[level] = const_cast<unsigned char *>(zn);
        byte_zero(z->servers[level], 256);
        byte_zero(z->keys[level], 528);
        z->keysready[level] = 0;
        z->haskeys[level] = 0;
        releasensnames(z, level);
        int64_t pos = 0, n = static_cast<int64_t>(len);
        int taken = 0;
        while (pos < n) {
          pos = dns_packet_getname(cached, n, pos, &t1);
          if (!pos) break;
          log_cachedns(zn, t1);
          if (taken < QUERY_MAXNS) {
            if (!dns_domain_copy(&z->nsnames[level][taken], t1)) return Next::failure;
            ++taken;
          }
        }
        return Next::nsstep;
      }
    }
    if (isroot(zn)) return Next::failure;
    zn += zn[0] + 1;
  }
}

Next lookuppass(query *z) {
  if (++z->loop >= QUERY_MAXLOOP) return Next::failure;
  const unsigned char *dtype = curtype(z);
  const unsigned char *d = z->qname[z->level];
  Next next;
  if (localanswers(z, d, dtype, &next)) return next;
  if (cachelookup(z, d, dtype, &next)) return next;
  return zonechoice(z, d);
}

// true when a server of the level is asked in a DNSCurve form.
bool anykeyed(const query *z, uint32_t level) {
  static const unsigned char zero16[16] = {0};
  for (int i = 0; i < 16; ++i)
    if (!byte_isequal(z->servers[level] + 16 * i, 16, zero16) && z->keys[level][KEYENTRY * i])
      return true;
  return false;
}

// Replaces the public keys of the level by shared keys, once.
void sharedkeys(query *z, uint32_t level) {
  if (z->keysready[level]) return;
  bool dropped = false;
  static const unsigned char zero16[16] = {0};
  for (int i = 0; i < 16; ++i) {
    unsigned char *server = z->servers[level] + 16 * i;
    unsigned char *entry = z->keys[level] + KEYENTRY * i;
    if (byte_isequal(server, 16, zero16) || !entry[0]) continue;
    unsigned char k[2 + 32];
    k[0] = T_PRIVATE[0];
    k[1] = T_PRIVATE[1];
    byte_copy(k + 2, 32, entry + 1);
    uint64_t len;
    int64_t ttl;
    const unsigned char *cached = cache_get(k, 34, &len, &ttl, nullptr);
    if (cached && len == 32) {
      byte_copy(entry + 1, 32, cached);
      continue;
    }
    if (crypto_box_curve25519xsalsa20poly1305_beforenm(entry + 1, entry + 1, secretkey) != 0) {
      // A key no shared secret can be made with: drop the server.
      byte_zero(server, 16);
      byte_zero(entry, KEYENTRY);
      dropped = true;
      continue;
    }
    cache_set(k, 34, entry + 1, 32, SHAREDKEY_TTL, 0);
  }
  z->keysready[level] = 1;
  // The "tx" line says whether keyed servers are asked; the dropped ones
  // may have been the only ones.
  if (dropped) z->haskeys[level] = anykeyed(z, level) ? 1 : 0;
}

Next nsstep(query *z) {
  uint32_t level = z->level;
  for (int j = 0; j < QUERY_MAXNS; ++j) {
    if (!z->nsnames[level][j]) continue;
    if (level + 1 < QUERY_MAXLEVEL) {
      if (!dns_domain_copy(&z->qname[level + 1], z->nsnames[level][j])) return Next::failure;
      dns_domain_free(&z->nsnames[level][j]);
      z->level = level + 1;
      z->useaaaa[level + 1] = 0;
      return Next::lookup;
    }
    dns_domain_free(&z->nsnames[level][j]);
  }
  // A server whose key admits no shared key is dropped first, so a level
  // left without servers that way fails like any other empty level.
  sharedkeys(z, level);
  static const unsigned char zero256[256] = {0};
  if (byte_isequal(z->servers[level], 256, zero256)) {
    log_servfail(z->qname[level]);
    return Next::servfail;
  }
  dns_sortipkey(z->servers[level], z->keys[level], 256);
  const unsigned char *dtype = curtype(z);
  log_tx(z->qname[level], dtype, z->zone[level], z->servers[level], z->keys[level],
         z->haskeys[level], level);
  // DNSCURVETYPE 2 makes TXT-form entries only: no other form may be used.
  if (dns_transmit_startext(&z->transmit, z->servers[level], flagforwardonly, flagtcponly,
                            flagipv4only, flagdnscurvetype1, z->qname[level], dtype, z->outgoing,
                            remoteport, z->keys[level], publickey, z->zone[level]) == -1)
    return Next::failure;
  return Next::wait;
}

// Orders records by type and class, owner length, owner (letters folded),
// then position: every RRset becomes one run starting at its first record.
bool smaller(const unsigned char *buf, int64_t len, int64_t pos1, int64_t pos2) {
  unsigned char h1[4], h2[4];
  int64_t p1 = dns_packet_getname(buf, len, pos1, &t2);
  int64_t p2 = dns_packet_getname(buf, len, pos2, &t3);
  if (!p1 || !p2) return pos1 < pos2;
  if (!dns_packet_copy(buf, len, p1, h1, 4)) return pos1 < pos2;
  if (!dns_packet_copy(buf, len, p2, h2, 4)) return pos1 < pos2;
  int r = byte_diff(h1, 4, h2);
  if (r) return r < 0;
  int64_t l1 = dns_domain_length(t2), l2 = dns_domain_length(t3);
  if (l1 != l2) return l1 < l2;
  r = case_diffb(t2, l1, t3);
  if (r) return r < 0;
  return pos1 < pos2;
}

void sortrecords(const unsigned char *buf, int64_t len, int64_t *a, int64_t n) {
  // Heap sort: in place, n log n comparisons whatever the input.
  auto sift = [&](int64_t root, int64_t end) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && smaller(buf, len, a[child], a[child + 1])) ++child;
      if (!smaller(buf, len, a[root], a[child])) return;
      int64_t t = a[root];
      a[root] = a[child];
      a[child] = t;
      root = child;
    }
  };
  for (int64_t i = n / 2 - 1; i >= 0; --i) sift(i, n);
  for (int64_t end = n - 1; end > 0; --end) {
    int64_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift(0, end);
  }
}

void releaserecords() {
  alloc_free(records);
  records = nullptr;
}

// Reads the owner and the fixed part of the record at pos; the position of
// its data, or 0.
int64_t recordheader(const unsigned char *buf, int64_t len, int64_t pos, unsigned char **owner,
                     unsigned char *header) {
  pos = owner ? dns_packet_getname(buf, len, pos, owner) : dns_packet_skipname(buf, len, pos);
  if (!pos) return 0;
  return dns_packet_copy(buf, len, pos, header, 10);
}

// Reads the record at pos in full, as storing and answering read it: owner,
// fixed part, data within the packet and the names inside NS, CNAME, PTR, MX
// and SOA data. The position after the record, or 0.
int64_t readrecord(const unsigned char *buf, int64_t len, int64_t pos) {
  unsigned char header[10];
  pos = recordheader(buf, len, pos, &t2, header);
  if (!pos) return 0;
  uint16_t datalen = get16(header + 8);
  if (datalen > len - pos) return 0;
  int64_t p = pos;
  if (typeis(header, T_NS) || typeis(header, T_CNAME) || typeis(header, T_PTR)) {
    p = dns_packet_getname(buf, len, p, &t2);
  } else if (typeis(header, T_MX)) {
    unsigned char pref[2];
    p = dns_packet_copy(buf, len, p, pref, 2);
    if (p) p = dns_packet_getname(buf, len, p, &t2);
  } else if (typeis(header, T_SOA)) {
    unsigned char misc[20];
    p = dns_packet_getname(buf, len, p, &t2);
    if (p) p = dns_packet_getname(buf, len, p, &t3);
    if (p) p = dns_packet_copy(buf, len, p, misc, 20);
  }
  if (!p) return 0;
  return pos + datalen;
}

// Caches the RRset of records[i..j) owned by t1, of type `rtype`.
bool storeset(query *z, const unsigned char *buf, int64_t len, int64_t i, int64_t j,
              const unsigned char *rtype, uint32_t ttl, int64_t posauthority,
              const unsigned char *server, unsigned char keykind, unsigned char flagns) {
  const unsigned char *zn = z->zone[z->level];
  unsigned char header[10];
  save_start();

  if (typeis(rtype, T_SOA)) {
    bool any = false;
    for (int64_t k = i; k < j; ++k) {
      int64_t pos = recordheader(buf, len, records[k], nullptr, header);
      if (!pos) return false;
      unsigned char misc[20];
      pos = dns_packet_getname(buf, len, pos, &t2);
      if (pos) pos = dns_packet_getname(buf, len, pos, &t3);
      if (pos) pos = dns_packet_copy(buf, len, pos, misc, 20);
      if (!pos) return false;
      if (records[k] >= posauthority) continue;
      log_rrsoa(server, t1, t2, t3, misc, ttl, keykind);
      save_data(misc, 20);
      save_data(t2, dns_domain_length(t2));
      save_data(t3, dns_domain_length(t3));
      any = true;
    }
    if (any) save_finish(T_SOA, t1, ttl, 0);
    return true;
  }

  if (typeis(rtype, T_CNAME)) {
    int64_t pos = recordheader(buf, len, records[j - 1], nullptr, header);
    if (!pos) return false;
    if (!dns_packet_getname(buf, len, pos, &t2)) return false;
    log_rrcname(server, t1, t2, ttl, keykind);
    cachegeneric(T_CNAME, t1, t2, static_cast<uint64_t>(dns_domain_length(t2)), ttl, 0);
    return true;
  }

  bool isns = typeis(rtype, T_NS);
  if (isns && records[i] >= posauthority && dns_domain_equal(t1, zn)) {
    uint64_t clen;
    int64_t cttl;
    unsigned char cflag = 0;
    if (cacheget(T_NS, t1, &clen, &cttl, &cflag) && cflag == 1 && cttl < ttl)
      ttl = remaining(cttl);
  }

  for (int64_t k = i; k < j; ++k) {
    int64_t pos = recordheader(buf, len, records[k], nullptr, header);
    if (!pos) return false;
    uint16_t datalen = get16(header + 8);
    if (isns || typeis(rtype, T_PTR)) {
      if (!dns_packet_getname(buf, len, pos, &t2)) return false;
      if (isns)
        log_rrns(server, t1, t2, ttl, keykind);
      else
        log_rrptr(server, t1, t2, ttl, keykind);
      save_data(t2, dns_domain_length(t2));
    } else if (typeis(rtype, T_MX)) {
      unsigned char pref[2];
      pos = dns_packet_copy(buf, len, pos, pref, 2);
      if (pos) pos = dns_packet_getname(buf, len, pos, &t2);
      if (!pos) return false;
      log_rrmx(server, t1, t2, pref, ttl, keykind);
      save_data(pref, 2);
      save_data(t2, dns_domain_length(t2));
    } else if (typeis(rtype, T_A) || typeis(rtype, T_AAAA)) {
      uint16_t width = typeis(rtype, T_A) ? 4 : 16;
      if (datalen != width) continue;
      unsigned char addr[16];
      if (!dns_packet_copy(buf, len, pos, addr, width)) return false;
      if (width == 4)
        log_rra(server, t1, addr, ttl, keykind);
      else
        log_rraaaa(server, t1, addr, ttl, keykind);
      save_data(addr, width);
    } else {
      if (datalen > len - pos) return false;
      log_rr(server, t1, rtype, buf + pos, datalen, ttl, keykind);
      save_data(header + 8, 2);
      save_data(buf + pos, datalen);
    }
  }

  if (isns)
    save_finish(T_NS, t1, ttl, dns_domain_equal(t1, zn) ? 1 : 0);
  else if (typeis(rtype, T_A) || typeis(rtype, T_AAAA))
    save_finish(rtype, t1, ttl, flagns);
  else
    save_finish(rtype, t1, ttl, 0);
  return true;
}

// Copies the record data of one reply record into the answer.
bool copyrecord(const unsigned char *buf, int64_t len, int64_t pos, const unsigned char *rtype,
                uint16_t datalen) {
  if (typeis(rtype, T_NS) || typeis(rtype, T_CNAME) || typeis(rtype, T_PTR)) {
    if (!dns_packet_getname(buf, len, pos, &t2)) return false;
    return response_addname(t2);
  }
  if (typeis(rtype, T_MX)) {
    unsigned char pref[2];
    pos = dns_packet_copy(buf, len, pos, pref, 2);
    if (!pos) return false;
    if (!dns_packet_getname(buf, len, pos, &t2)) return false;
    return response_addbytes(pref, 2) && response_addname(t2);
  }
  if (typeis(rtype, T_SOA)) {
    unsigned char misc[20];
    pos = dns_packet_getname(buf, len, pos, &t2);
    if (pos) pos = dns_packet_getname(buf, len, pos, &t3);
    if (pos) pos = dns_packet_copy(buf, len, pos, misc, 20);
    if (!pos) return false;
    return response_addname(t2) && response_addname(t3) && response_addbytes(misc, 20);
  }
  if (datalen > len - pos) return false;
  return response_addbytes(buf + pos, datalen);
}

// The answer step: glue for the level below, or the client's answer.
Next answerstep(query *z, const unsigned char *buf, int64_t len, int64_t posanswer,
                uint16_t numanswers, uint16_t numauthority) {
  const unsigned char *d = z->qname[z->level];
  unsigned char header[10];
  int64_t pos = posanswer;

  if (z->level) {
    unsigned char k[32];
    bool haskey = findkey(d, k);
    for (uint16_t j = 0; j < numanswers; ++j) {
      pos = recordheader(buf, len, pos, &t1, header);
      if (!pos) return Next::failure;
      uint16_t datalen = get16(header + 8);
      if (dns_domain_equal(t1, d) && typeis(header + 2, C_IN)) {
        unsigned char addr[16];
        if (typeis(header, T_A) && datalen == 4) {
          byte_copy(addr, 12, ip4mapped);
          if (!dns_packet_copy(buf, len, pos, addr + 12, 4)) return Next::failure;
          addserver(z, addr, haskey ? k : nullptr);
        } else if (typeis(header, T_AAAA) && datalen == 16) {
          if (!dns_packet_copy(buf, len, pos, addr, 16)) return Next::failure;
          addserver(z, addr, haskey ? k : nullptr);
        }
      }
      pos += datalen;
    }
    return Next::levelreturn;
  }

  const unsigned char *dtype = z->type;
  if (!rqa(z)) return Next::failure;
  for (uint16_t j = 0; j < numanswers; ++j) {
    pos = recordheader(buf, len, pos, &t1, header);
    if (!pos) return Next::failure;
    uint16_t datalen = get16(header + 8);
    if (dns_domain_equal(t1, d) && typeis(header + 2, C_IN) && typematch(header, dtype)) {
      if (!response_rstart(t1, header, ttlget(header + 4, 604800))) return Next::failure;
      if (!copyrecord(buf, len, pos, header, datalen)) return Next::failure;
      response_rfinish(RESPONSE_ANSWER);
    }
    pos += datalen;
  }
  for (uint16_t j = 0; j < numauthority; ++j) {
    pos = recordheader(buf, len, pos, &t1, header);
    if (!pos) return Next::failure;
    uint16_t datalen = get16(header + 8);
    if (dns_domain_equal(t1, d) && typeis(header + 2, C_IN) && typeis(header, T_NS)) {
      if (!response_rstart(t1, header, ttlget(header + 4, 604800))) return Next::failure;
      if (!copyrecord(buf, len, pos, header, datalen)) return Next::failure;
      response_rfinish(RESPONSE_AUTHORITY);
    }
    pos += datalen;
  }
  return Next::answer;
}

// Processes the reply that the transmission of the current level accepted.
Next havepacket(query *z) {
  if (++z->loop >= QUERY_MAXLOOP) return Next::failure;

  const unsigned char *buf = z->transmit.packet;
  int64_t len = z->transmit.packetlen;
  uint32_t level = z->level;
  int64_t si = z->transmit.serverindex;
  if (si < 0 || si > 15) return Next::failure;
  unsigned char *server = z->servers[level] + 16 * si;
  unsigned char keykind = z->keys[level][KEYENTRY * si];
  const unsigned char *d = z->qname[level];
  const unsigned char *dtype = curtype(z);
  const unsigned char *zn = z->zone[level];

  if (xsocket_type(server) == 4)
    ++tx4;
  else
    ++tx6;

  unsigned char header[12];
  unsigned char misc[10];
  int64_t pos = dns_packet_copy(buf, len, 0, header, 12);
  if (pos) pos = dns_packet_skipname(buf, len, pos);
  if (pos) pos = dns_packet_copy(buf, len, pos, misc, 4);
  if (!pos) return Next::failure;
  int64_t posanswer = pos;
  unsigned char rcode = header[3] & 15;
  uint16_t numanswers = get16(header + 6);
  uint16_t numauthority = get16(header + 8);
  uint16_t numglue = get16(header + 10);

  bool flagout = false, flagcname = false, flagreferral = false, flagsoa = false;
  unsigned char flagns = 0;
  uint32_t cnamettl = 0, soattl = 0;

  for (uint16_t j = 0; j < numanswers; ++j) {
    pos = recordheader(buf, len, pos, &t1, misc);
    if (!pos) return Next::failure;
    if (dns_domain_equal(t1, d) && typeis(misc + 2, C_IN)) {
      if (typematch(misc, dtype)) {
        flagout = true;
      } else if (typeis(misc, T_CNAME)) {
        if (!dns_packet_getname(buf, len, pos, &cname)) return Next::failure;
        cnamettl = ttlget(misc + 4, 604800);
        flagcname = true;
      }
      if (typeis(dtype, T_ANY) && typeis(misc, T_NS)) flagns = 1;
    }
    pos += get16(misc + 8);
  }
  int64_t posauthority = pos;

  for (uint16_t j = 0; j < numauthority; ++j) {
    pos = recordheader(buf, len, pos, &t1, misc);
    if (!pos) return Next::failure;
    if (typeis(misc, T_SOA)) {
      flagsoa = true;
      soattl = ttlget(misc + 4, 3600);
    } else if (typeis(misc, T_NS)) {
      flagreferral = true;
      if (!dns_domain_copy(&referral, t1)) return Next::failure;
      if (dns_domain_equal(t1, d)) flagns = 1;
    }
    pos += get16(misc + 8);
  }

  if (rcode == 0 && !flagout && !flagcname && !flagsoa && flagreferral &&
      (dns_domain_equal(referral, zn) || !dns_domain_suffix(referral, zn))) {
    log_lame(server, zn, referral);
    byte_zero(server, 16);
    return Next::nsstep;
  }

  int64_t n = static_cast<int64_t>(numanswers) + numauthority + numglue;
  if (n > len / 11) return Next::failure;
  releaserecords();
  if (n) {
    records = static_cast<int64_t *>(alloc(static_cast<uint64_t>(n) * sizeof(int64_t)));
    if (!records) return Next::failure;
  }
  // Every record is read in full before the first set is stored: a reply
  // that is malformed anywhere stores nothing.
  pos = posanswer;
  for (int64_t j = 0; j < n; ++j) {
    records[j] = pos;
    pos = readrecord(buf, len, pos);
    if (!pos) return Next::failure;
  }
  sortrecords(buf, len, records, n);

  for (int64_t i = 0; i < n;) {
    pos = recordheader(buf, len, records[i], &t1, misc);
    if (!pos) return Next::failure;
    unsigned char rtype[2] = {misc[0], misc[1]};
    uint32_t ttl = ttlget(misc + 4, 604800);
    if (!typeis(misc + 2, C_IN)) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    for (; j < n; ++j) {
      unsigned char h[10];
      if (!recordheader(buf, len, records[j], &t2, h)) return Next::failure;
      if (!dns_domain_equal(t1, t2) || !typeis(h, rtype) || !typeis(h + 2, C_IN)) break;
    }
    if (dns_domain_suffix(t1, zn) && roots_same(t1, zn) && !typeis(rtype, T_ANY) &&
        !typeis(rtype, T_AXFR)) {
      if (!storeset(z, buf, len, i, j, rtype, ttl, posauthority, server, keykind, flagns))
        return Next::failure;
    }
    i = j;
  }
  releaserecords();

  if (flagcname) return follow_cname(z, cnamettl);

  if (rcode == 3) {
    log_nxdomain(server, d, soattl);
    cachegeneric(T_NXDOMAIN, d, save_buf, 0, soattl, 0);
    return Next::nxdomain;
  }

  if (!flagout && flagsoa) {
    if (!typeis(dtype, T_ANY) && !typeis(dtype, T_AXFR) && !typeis(dtype, T_CNAME)) {
      save_start();
      save_finish(dtype, d, soattl, 0);
      log_nodata(server, d, dtype, soattl);
      if (level && typeis(dtype, T_A)) {
        z->useaaaa[level] = 1;
        return Next::lookup;
      }
    }
    log_stats();
    return answerstep(z, buf, len, posanswer, numanswers, numauthority);
  }

  log_stats();
  if (flagout || flagsoa || !flagreferral)
    return answerstep(z, buf, len, posanswer, numanswers, numauthority);

  if (!dns_domain_suffix(d, referral)) return Next::failure;
  if (flagforwardonly) {
    log_ignore_referral(server, zn, referral);
    byte_zero(server, 16);
    return Next::nsstep;
  }
  z->zone[level] = z->qname[level] + dns_domain_suffixpos(d, referral);
  clearlevel(z, level);
  int taken = 0;
  pos = posauthority;
  for (uint16_t j = 0; j < numauthority; ++j) {
    pos = recordheader(buf, len, pos, &t1, misc);
    if (!pos) return Next::failure;
    uint16_t datalen = get16(misc + 8);
    if (taken < QUERY_MAXNS && dns_domain_equal(t1, referral) && typeis(misc, T_NS) &&
        typeis(misc + 2, C_IN)) {
      if (!dns_packet_getname(buf, len, pos, &z->nsnames[level][taken])) return Next::failure;
      ++taken;
    }
    pos += datalen;
  }
  return Next::nsstep;
}

int doit(query *z, int mode) {
  int cause = errno;
  errno = EIO;
  Next next;
  if (mode == -1) {
    const unsigned char *dtype = curtype(z);
    const unsigned char *d = z->qname[z->level];
    int64_t klen = makekey(T_PRIVATE, d);
    key[klen] = dtype[0];
    key[klen + 1] = dtype[1];
    cache_set(key, static_cast<uint64_t>(klen + 2), save_buf, 0, SERVFAIL_TTL, 0);
    // The line names what made the transmission fail (a time-out, a
    // refusal), not the engine's default code.
    errno = cause;
    log_servfail(d);
    errno = EIO;
    next = Next::servfail;
  } else if (mode == 1) {
    next = havepacket(z);
  } else {
    next = Next::lookup;
  }

  for (;;) {
    switch (next) {
      case Next::lookup:
        next = lookuppass(z);
        break;
      case Next::nsstep:
        next = nsstep(z);
        break;
      case Next::wait:
        return 0;
      case Next::answer:
        cleanup(z);
        return 1;
      case Next::failure:
        cleanup(z);
        releaserecords();
        return -1;
      case Next::levelreturn:
        dns_domain_free(&z->qname[z->level]);
        releasensnames(z, z->level);
        z->level -= 1;
        next = Next::nsstep;
        break;
      case Next::servfail:
      case Next::nxdomain:
        if (z->level) {
          next = Next::levelreturn;
          break;
        }
        if (!rqa(z)) {
          next = Next::failure;
          break;
        }
        if (next == Next::servfail)
          response_servfail();
        else
          response_nxdomain();
        next = Next::answer;
        break;
    }
  }
}

}  // namespace

void query_init(const unsigned char *sk) {
  byte_copy(secretkey, 32, sk);
  crypto_scalarmult_curve25519_base(publickey, secretkey);
  log_dnscurvekey(publickey);
}

void query_purge() {
  purge(secretkey, 32);
  purge(publickey, 32);
}

void query_forwardonly() { flagforwardonly = 1; }
void query_tcponly() { flagtcponly = 1; }
void query_ipv4only() { flagipv4only = 1; }

void query_minttl(int64_t ttl) {
  if (ttl < 0) ttl = 0;
  if (ttl > 300) ttl = 300;
  minttl = static_cast<uint32_t>(ttl);
}

void query_remoteport(const unsigned char *port) {
  remoteport[0] = port[0];
  remoteport[1] = port[1];
}

void query_dnscurvetype(const char *text) {
  if (!text) return;
  if (text[0] == '1') {
    flagdnscurvetype1 = 0;
    flagdnscurvetype2 = 1;
  } else if (text[0] == '2') {
    flagdnscurvetype1 = 1;
    flagdnscurvetype2 = 1;
  } else {
    flagdnscurvetype1 = 0;
    flagdnscurvetype2 = 0;
  }
}

int query_start(query *z, const unsigned char *dn, const unsigned char *type,
                const unsigned char *class_, const unsigned char *localip) {
  if (typeis(type, T_AXFR)) {
    errno = EPERM;
    return -1;
  }
  cleanup(z);
  z->loop = 0;
  z->level = 0;
  if (!dns_domain_copy(&z->qname[0], dn)) return -1;
  z->type[0] = type[0];
  z->type[1] = type[1];
  z->class_[0] = class_[0];
  z->class_[1] = class_[1];
  byte_copy(z->outgoing, 32, localip);
  z->useaaaa[0] = 0;
  return doit(z, 0);
}

void query_io(query *z, struct pollfd *x, int64_t *deadline) {
  dns_transmit_io(&z->transmit, x, deadline);
}

int query_get(query *z, struct pollfd *x, int64_t stamp) {
  // An abandoned or finished record has no question to advance.
  if (z->level >= QUERY_MAXLEVEL || !z->qname[z->level]) {
    errno = EIO;
    return -1;
  }
  int r = dns_transmit_get(&z->transmit, x, stamp);
  if (r == 1 || r == -1) return doit(z, r);
  return 0;
}

void query_abandon(query *z) {
  cleanup(z);
  for (int j = 0; j < QUERY_MAXLEVEL; ++j) z->zone[j] = nullptr;
}

int query_testing_reply(query *z, const unsigned char *packet, int64_t len) {
  dns_transmit_free(&z->transmit);
  if (len < 0) len = 0;
  auto *copy = static_cast<unsigned char *>(alloc(static_cast<uint64_t>(len)));
  if (!copy) return -1;
  byte_copy(copy, len, packet);
  z->transmit.packet = copy;
  z->transmit.packetlen = len;
  z->transmit.serverindex = 0;
  return doit(z, 1);
}
