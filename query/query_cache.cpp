/*
 * Answers a lookup pass from cached data when it can. cachelookup checks, in order: a name-error
 * marker, a servfail marker for the name and pass type, a CNAME, the NS, PTR, MX and SOA sets, the
 * A and AAAA sets, and finally any other type stored as length-prefixed records. At level 0, a hit
 * is written into the response after the question and CNAME chain from rqa. At higher levels,
 * address sets become server entries for the level below through glue. The scratch names t2, t3
 * and cname and the key buffer are shared with the rest of the engine.
 */
#include <cstdint>
#include <initializer_list>

#include "answers/response.h"
#include "cache/cache.h"
#include "dns/dns_packet.h"
#include "dns/dns_sortip.h"
#include "lib/byte.h"
#include "lib/strtoip.h"
#include "log/log.h"
#include "query/query_internal.h"

namespace query_internal {
namespace {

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
    // A failed copy or name read returns position 0, so a truncated item stops the loop and the
    // records already written stay.
    if (misclen && !(pos = dns_packet_copy(data, n, pos, misc, misclen))) break;
    if (!(pos = dns_packet_getname(data, n, pos, &t2))) break;
    if (soa && !(pos = dns_packet_getname(data, n, pos, &t3))) break;
    if (!response_rstart(d, rtype, ttl)) return false;
    if (mx && !response_addbytes(misc, 2)) return false;
    if (!response_addname(t2)) return false;
    // Cached SOA data holds its 20 bytes of numbers before the names, but the wire form wants the
    // names first.
    if (soa && !(response_addname(t3) && response_addbytes(misc, 20))) return false;
    response_rfinish(section);
  }
  return true;
}

// A or AAAA answer at level 0 from a cached set; false: go upstream.
Next cachedaddresses(query *z, const unsigned char *d, const unsigned char *rtype,
                     unsigned char *data, uint64_t len, int64_t ttl, unsigned char flag,
                     bool *abandon) {
  // Only A or AAAA reach here, so any other type means 16-byte entries; a trailing partial entry
  // is ignored, e.g. 10 bytes of A data give 2 addresses.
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
  // A set flag means the answer must also carry the zone's cached NS set in the authority section.
  // Without one, or with an empty one for an ANY question, the caller passes this type over.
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
  // A key found in the server's name applies to each address entered for it.
  bool haskey = findkey(d, k);
  unsigned char addr[16];
  if (typeis(rtype, T_A)) {
    int64_t n = static_cast<int64_t>(len) / 4;
    dns_sortip4(data, n * 4);
    log_cachedanswer(d, T_A);
    for (int64_t i = 0; i < n; ++i) {
      // IPv4 addresses go in as 16-byte mapped form: the ip4mapped prefix, then the 4 address
      // bytes.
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

}  // namespace

// Cache consultation. Returns true with *next set when the cache decided
// the pass; false when the zone choice must follow.
bool cachelookup(query *z, const unsigned char *d, const unsigned char *dtype, Next *next) {
  const unsigned char *cached;
  uint64_t len;
  int64_t ttl;
  unsigned char flag;
  bool any = typeis(dtype, T_ANY);

  // A name error covers every type, so it is checked first.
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
    // Only an empty entry is a servfail marker, as written by transmissionfailed.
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
    // A CNAME or ANY question is answered with the CNAME itself; other types follow it to its
    // target.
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
    // An empty cached set answers a specific type with the question alone; for ANY, it is passed
    // over so other types can answer.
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
    if (!cached) {
      // A name server known only by its IPv6 addresses: they serve as they
      // do once its A set is known to be empty.
      if (z->level && typeis(rtype, T_A) && !flagipv4only) {
        cached = cacheget(T_AAAA, d, &len, &ttl, nullptr);
        if (cached && len) {
          glue(z, d, T_AAAA, const_cast<unsigned char *>(cached), len);
          *next = Next::levelreturn;
          return true;
        }
      }
      continue;
    }
    auto *data = const_cast<unsigned char *>(cached);
    if (z->level) {
      if (!len) {
        // An empty A set switches the level to AAAA lookups, since curtype follows useaaaa; an
        // empty AAAA set leaves the server without addresses, so the level is given up.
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
        // Both families are entered when both are cached, so knowing the A set does not hide the
        // server's IPv6 addresses.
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

  // Types handled above never use the generic layout, so a miss on them goes on to zone choice.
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
    // Generic data is a run of 2-byte lengths, each followed by that many bytes: {0,3,a,b,c} gives
    // one 3-byte record. A length reaching past the end leaves *next as failure.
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

}  // namespace query_internal
