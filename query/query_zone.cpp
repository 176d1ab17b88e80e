#include <sodium.h>

#include <cstdint>
#include <initializer_list>

#include "answers/roots.h"
#include "cache/cache.h"
#include "dns/dns_domain.h"
#include "dns/dns_packet.h"
#include "dns/dns_sortip.h"
#include "dns/dns_transmit.h"
#include "lib/byte.h"
#include "lib/strtoip.h"
#include "lib/xsocket.h"
#include "log/log.h"
#include "query/query_internal.h"

namespace query_internal {
namespace {

constexpr uint32_t SHAREDKEY_TTL = 655360;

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

bool noservers(const query *z, uint32_t level) {
  static const unsigned char zero256[256] = {0};
  return byte_isequal(z->servers[level], 256, zero256);
}

bool wasasked(const query *z, uint32_t level, const unsigned char *addr) {
  for (int i = 0; i < 16; ++i)
    if (byte_isequal(z->asked[level] + 16 * i, 16, addr)) return true;
  return false;
}

// Adds the addresses about to be asked to those asked for the level.
void noteasked(query *z, uint32_t level) {
  static const unsigned char zero16[16] = {0};
  for (int i = 0; i < 16; ++i) {
    const unsigned char *addr = z->servers[level] + 16 * i;
    if (byte_isequal(addr, 16, zero16) || wasasked(z, level, addr)) continue;
    for (int j = 0; j < 16; ++j) {
      unsigned char *slot = z->asked[level] + 16 * j;
      if (!byte_isequal(slot, 16, zero16)) continue;
      byte_copy(slot, 16, addr);
      break;
    }
  }
}

}  // namespace

// When every address of the level has failed, or none was found, the
// level's servers are taken from the parent's referral for its zone, as
// long as that is cached: the addresses that were not asked yet, once per
// level. true when the level has servers again. The deepest level never
// looks its name servers up, and their glue must not take it further.
bool parentfallback(query *z) {
  uint32_t level = z->level;
  const unsigned char *zn = z->zone[level];
  if (level + 1 >= QUERY_MAXLEVEL || z->fellback[level] || flagforwardonly || !zn) return false;
  if (dns_domain_length(zn) > 255) return false;
  uint64_t len;
  int64_t ttl;
  const unsigned char *data = cache_get(key, parentgluekey(zn), &len, &ttl, nullptr);
  if (!data || !len) return false;
  clearlevel(z, level);
  int64_t pos = 0, n = static_cast<int64_t>(len);
  while (pos < n) {
    pos = dns_packet_getname(data, n, pos, &t1);
    if (!pos) break;
    unsigned char k[32];
    bool haskey = findkey(t1, k);
    for (const unsigned char *rtype : {T_A, T_AAAA}) {
      unsigned char count;
      pos = dns_packet_copy(data, n, pos, &count, 1);
      if (!pos) break;
      int64_t width = typeis(rtype, T_A) ? 4 : 16;
      bool used = false;
      for (unsigned char i = 0; i < count && pos; ++i) {
        unsigned char addr[16];
        byte_copy(addr, 12, ip4mapped);
        pos = dns_packet_copy(data, n, pos, addr + 16 - width, width);
        if (!pos) break;
        if (flagipv4only && xsocket_type(addr) == 6) continue;
        if (wasasked(z, level, addr)) continue;
        addserverto(z, level, addr, haskey ? k : nullptr);
        used = true;
      }
      if (used) log_cachedanswer(t1, rtype);
      if (!pos) break;
    }
    if (!pos) break;
  }
  if (noservers(z, level)) return false;
  z->fellback[level] = 1;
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
      byte_zero(z->asked[level], 256);
      z->zone[level] = const_cast<unsigned char *>(zn);
      return Next::nsstep;
    }
    if (!flagforwardonly && level <= 1 && dns_domain_length(zn) <= 254) {
      uint64_t len;
      int64_t ttl;
      const unsigned char *cached = cacheget(T_NS, zn, &len, &ttl, nullptr);
      if (cached && len) {
        z->zone[level] = const_cast<unsigned char *>(zn);
        newzone(z, level);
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

Next nsstep(query *z) {
  uint32_t level = z->level;
  for (int j = 0; j < QUERY_MAXNS; ++j) {
    if (!z->nsnames[level][j]) continue;
    if (level + 1 < QUERY_MAXLEVEL) {
      if (!dns_domain_copy(&z->qname[level + 1], z->nsnames[level][j])) return Next::failure;
      dns_domain_free(&z->nsnames[level][j]);
      z->level = level + 1;
      if (z->deepest < level + 1) z->deepest = level + 1;
      z->useaaaa[level + 1] = 0;
      z->fellback[level + 1] = 0;
      return Next::lookup;
    }
    dns_domain_free(&z->nsnames[level][j]);
  }
  // A server whose key admits no shared key is dropped first, so a level
  // left without servers that way fails like any other empty level.
  sharedkeys(z, level);
  while (noservers(z, level)) {
    if (!parentfallback(z)) {
      log_servfail(z->qname[level]);
      return Next::servfail;
    }
    sharedkeys(z, level);
  }
  noteasked(z, level);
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

}  // namespace query_internal
