/*
 * Drives one client question through resolution. query_start, query_get and the testing hooks hand
 * the record to doit, which runs a state machine over Next values until the answer is complete,
 * the question fails, or a transmission must be waited for. Each lookup pass tries local answers,
 * then the cache, then zone choice. Levels above 0 resolve the names of name servers, and a
 * finished or failed level hands control back to the level below for its name-server step. The
 * helpers here build lowered cache keys in the shared key buffer, fill server lists with their
 * curve keys, and release what a record holds as its deepest, nsheld and aliased marks allow.
 */
#include "query/query.h"

#include <sodium.h>

#include <cerrno>

#include "answers/response.h"
#include "cache/cache.h"
#include "dns/dns_domain.h"
#include "lib/alloc.h"
#include "lib/base32decode.h"
#include "lib/byte.h"
#include "lib/case.h"
#include "lib/purge.h"
#include "log/log.h"
#include "query/query_internal.h"

namespace query_internal {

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

// Filled by makekey and parentgluekey and read at once by the cache call; the next key built
// overwrites it, so a key must be used before another is made.
unsigned char key[2 + 255 + 2];

// Example: type A ({0,1}) and a 17-byte wire name give a 19-byte key. Lowering makes cache hits
// ignore letter case; a name longer than 255 bytes is cut to 255.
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

// Clamps a cached TTL to what a response may carry: -5 gives 0, 1000000 gives 604800, and 3600
// stays 3600.
uint32_t remaining(int64_t ttl) {
  if (ttl < 0) return 0;
  if (ttl > 604800) return 604800;
  return static_cast<uint32_t>(ttl);
}

// Most slots of a record are empty: test before calling out.
inline void release(unsigned char **d) {
  if (*d) dns_domain_free(d);
}

void releasensnames(query *z, uint32_t level) {
  for (int j = 0; j < QUERY_MAXNS; ++j) release(&z->nsnames[level][j]);
}

// Frees only what the marks say may be held, then clears the marks, so a second call finds nothing
// to free. Level j's qname is released for every level up to deepest, but its name-server names
// only when bit j of nsheld is set.
void cleanup(query *z) {
  dns_transmit_free(&z->transmit);
  if (z->aliased)
    for (int j = 0; j < QUERY_MAXALIAS; ++j) release(&z->alias[j]);
  for (uint32_t j = 0; j < QUERY_MAXLEVEL && j <= z->deepest; ++j) {
    release(&z->qname[j]);
    if (z->nsheld >> j & 1) releasensnames(z, j);
  }
  z->deepest = 0;
  z->nsheld = 0;
  z->aliased = 0;
}

void clearlevel(query *z, uint32_t level) {
  // 256 bytes are 16 address slots of 16 bytes; 528 are 16 key entries of KEYENTRY (33) bytes.
  byte_zero(z->servers[level], 256);
  byte_zero(z->keys[level], 528);
  z->keysready[level] = 0;
  z->haskeys[level] = 0;
  releasensnames(z, level);
}

// The level's servers are chosen anew: nothing of them has been asked yet.
void newzone(query *z, uint32_t level) {
  clearlevel(z, level);
  z->nsheld |= 1u << level;  // its name-server names are about to be taken
  byte_zero(z->asked[level], 256);
}

// Returns makekey's length plus 2; the key buffer keeps room for these two bytes even after a
// 255-byte name.
int64_t parentgluekey(const unsigned char *zone) {
  int64_t klen = makekey(T_NXDOMAIN, zone);
  key[klen] = PARENTGLUE_TAG[0];
  key[klen + 1] = PARENTGLUE_TAG[1];
  return klen + 2;
}

// The answer preamble: question for the name the client asked, then the
// CNAME chain in the order it was followed.
bool rqa(query *z) {
  // Aliases are kept newest first, since follow_cname shifts older ones up, so the highest set
  // slot holds the client's own name. With two aliases: question for alias[1], CNAME alias[1] to
  // alias[0], then alias[0] to qname[0].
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
    // A 54-byte label is the 3-byte prefix plus 51 digits; OR-ing with 0x20 lowers ASCII letters,
    // so the prefix matches in any case. A label whose digits do not decode is passed over and the
    // search goes on.
    if (c == 54 && (dn[0] | 0x20) == 'u' && (dn[1] | 0x20) == 'z' && dn[2] == '5' &&
        base32decode(out, 32, reinterpret_cast<const char *>(dn + 3), 51))
      return 1;
    dn += c;
  }
}

// Enters an address (with its key, if any) into the list of the level below.
void addserver(query *z, const unsigned char *addr, const unsigned char *k) {
  addserverto(z, z->level - 1, addr, k);
}

// Takes the first all-zero slot of the 16; when none is free, the address is not entered. Entering
// an address clears keysready, so the level's shared keys are computed again. A keyed entry gets
// kind 1 plus flagdnscurvetype1. Unless flagdnscurvetype2 is set, the same address and key also go
// into the next free slot with kind 2, so by default a keyed server is listed in both kinds.
void addserverto(query *z, uint32_t L, const unsigned char *addr, const unsigned char *k) {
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

// At level 0, the current name becomes alias[0] and older aliases move up a slot; when all 16
// slots are in use, the question fails. qname[0] is nulled so the copy makes a fresh name while
// alias[0] keeps the old one. At a higher level, the name server's name is simply replaced by the
// target.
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
    z->aliased = 1;
  }
  if (!dns_domain_copy(&z->qname[z->level], cname)) return Next::failure;
  return Next::lookup;
}

}  // namespace query_internal

using namespace query_internal;

namespace {

// Seconds a failed name and type stay marked, so cachelookup fails repeated questions at once
// instead of going upstream again.
constexpr uint32_t SERVFAIL_TTL = 10;
const unsigned char nodata[1] = {0};

Next lookuppass(query *z) {
  // The counter is reset only by query_start, so it bounds every pass of the question, across
  // levels and CNAME steps, at 500.
  if (++z->loop >= QUERY_MAXLOOP) return Next::failure;
  const unsigned char *dtype = curtype(z);
  const unsigned char *d = z->qname[z->level];
  Next next;
  if (localanswers(z, d, dtype, &next)) return next;
  if (cachelookup(z, d, dtype, &next)) return next;
  return zonechoice(z, d);
}

// Every server of the current level has failed (`cause` says how). The
// parent's glue may still serve; otherwise the failure is remembered.
Next transmissionfailed(query *z, int cause) {
  // When parentfallback returns true, the name-server step runs again instead of failing the
  // level.
  if (parentfallback(z)) return Next::nsstep;
  const unsigned char *dtype = curtype(z);
  const unsigned char *d = z->qname[z->level];
  // Marker key: T_PRIVATE, the lowered name, then the pass type (e.g. {0,1} for a name server's A
  // lookup), the layout cachelookup reads back.
  int64_t klen = makekey(T_PRIVATE, d);
  key[klen] = dtype[0];
  key[klen + 1] = dtype[1];
  cache_set(key, static_cast<uint64_t>(klen + 2), nodata, 0, SERVFAIL_TTL, 0);
  // The line names what made the transmission fail (a time-out, a
  // refusal), not the engine's default code.
  errno = cause;
  log_servfail(d);
  errno = EIO;
  return Next::servfail;
}

int doit(query *z, int mode) {
  // The transmission's errno is saved before EIO becomes the default for any failure below.
  int cause = errno;
  errno = EIO;
  Next next;
  // Mode follows dns_transmit_get: -1 means every server failed, 1 a packet arrived, and 0 starts
  // a fresh question.
  if (mode == -1) {
    next = transmissionfailed(z, cause);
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
        // The level's name and its name-server names are dropped, and the level below resumes its
        // name-server step.
        dns_domain_free(&z->qname[z->level]);
        releasensnames(z, z->level);
        z->level -= 1;
        next = Next::nsstep;
        break;
      case Next::servfail:
      case Next::nxdomain:
        // A failure while resolving a name server's address only gives that level up; the client
        // sees the error only at level 0, after its question and CNAME chain.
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
  // The public key is the curve25519 product of the secret with the base point; it is logged.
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

// Clamped to 0..300 seconds: 600 gives 300, -1 gives 0.
void query_minttl(int64_t ttl) {
  if (ttl < 0) ttl = 0;
  if (ttl > 300) ttl = 300;
  minttl = static_cast<uint32_t>(ttl);
}

void query_remoteport(const unsigned char *port) {
  remoteport[0] = port[0];
  remoteport[1] = port[1];
}

// '1' keeps only kind-1 key entries, '2' only kind-2 ones, any other text both (see addserverto);
// null leaves the setting unchanged.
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
  // Zone transfers are refused with EPERM before the record is touched.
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
  // 32 bytes are copied from localip, so the caller must supply that many.
  byte_copy(z->outgoing, 32, localip);
  z->useaaaa[0] = 0;
  z->fellback[0] = 0;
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
  // 0 means the transmission is still under way; for 1 and -1, errno reaches doit as the failure
  // cause.
  if (r == 1 || r == -1) return doit(z, r);
  return 0;
}

void query_abandon(query *z) {
  cleanup(z);
  for (int j = 0; j < QUERY_MAXLEVEL; ++j) z->zone[j] = nullptr;
}

int query_testing_reply(query *z, const unsigned char *packet, int64_t len) {
  dns_transmit_free(&z->transmit);
  // A negative length is treated as an empty packet.
  if (len < 0) len = 0;
  auto *copy = static_cast<unsigned char *>(alloc(static_cast<uint64_t>(len)));
  if (!copy) return -1;
  byte_copy(copy, len, packet);
  z->transmit.packet = copy;
  z->transmit.packetlen = len;
  z->transmit.serverindex = 0;
  return doit(z, 1);
}

int query_testing_failure(query *z, int err) {
  dns_transmit_free(&z->transmit);
  // doit reads errno as the failure cause, so it is set just before.
  errno = err;
  return doit(z, -1);
}
