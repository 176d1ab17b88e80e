/*
 * Processes an upstream reply for the current query level and chooses the resolver's next step.
 * havepacket first scans the answer and authority sections to set flags: an answer of the asked
 * type, a CNAME, an SOA, or a referral. It then rejects lame referrals, reads every record, and
 * heap-sorts the positions so each RRset is one run. Each set under the current zone is cached
 * through storeset, which fills the shared save buffer through save_start, save_data and
 * save_finish, called in that order. The reply then ends in a CNAME follow, an NXDOMAIN, cached
 * no-data, the answer step, or a move into the referred zone with its NS names and parent-side
 * glue saved. The scratch state (records, referral, save_buf and the names t1, t2, t3) is shared
 * by all these functions, so no two replies may be processed at once.
 */
#include <cstdint>

#include "answers/response.h"
#include "answers/roots.h"
#include "cache/cache.h"
#include "dns/dns_domain.h"
#include "dns/dns_packet.h"
#include "lib/alloc.h"
#include "lib/byte.h"
#include "lib/strtoip.h"
#include "lib/case.h"
#include "lib/xsocket.h"
#include "log/log.h"
#include "query/query_internal.h"

namespace query_internal {
namespace {

// Capacity of save_buf. A set whose stored form would exceed it is not cached at all.
constexpr int64_t SAVE_MAX = 8192;

// Scratch of response processing.
unsigned char *referral = nullptr;
// Offsets of every record of the reply. havepacket allocates it for each reply, and releaserecords
// frees it.
int64_t *records = nullptr;
unsigned char save_buf[SAVE_MAX];
int64_t save_len = 0;
// Cleared by save_data on overflow, and only reset by save_start. Once cleared, save_finish does
// nothing for the set.
int save_ok = 1;

uint32_t get32(const unsigned char *p) {
  // Big-endian read of four bytes.
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// TTL of an upstream record: raised to minttl, capped, and 0 when absurd.
uint32_t ttlget(const unsigned char *p, uint32_t cap) {
  uint32_t t = get32(p);
  // The floor is applied before the limit check. With cap 604800, a raw 700000 gives 604800, and a
  // raw 2000000000 gives 0.
  if (t < minttl) t = minttl;
  if (t >= 1000000001U) return 0;
  return t < cap ? t : cap;
}

void cachegeneric(const unsigned char *type, const unsigned char *d, const unsigned char *data,
                  uint64_t datalen, uint32_t ttl, unsigned char flag) {
  // Names longer than 255 wire bytes are never cached. makekey builds the key from type and name
  // into key and returns its length.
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
  // Written as a subtraction so the sum cannot overflow. With save_len 8000 and len 200, 200 >
  // 192, so the whole set is dropped rather than truncated.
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

// Orders records by type and class, owner length, owner (letters folded),
// then position: every RRset becomes one run starting at its first record.
bool smaller(const unsigned char *buf, int64_t len, int64_t pos1, int64_t pos2) {
  unsigned char h1[4], h2[4];
  // When either header cannot be read, the reply order decides, so the sort still terminates.
  int64_t p1 = dns_packet_getname(buf, len, pos1, &t2);
  int64_t p2 = dns_packet_getname(buf, len, pos2, &t3);
  if (!p1 || !p2) return pos1 < pos2;
  if (!dns_packet_copy(buf, len, p1, h1, 4)) return pos1 < pos2;
  if (!dns_packet_copy(buf, len, p2, h2, 4)) return pos1 < pos2;
  // The 4 bytes after the owner are type then class, big-endian, so byte order sorts by type
  // first.
  int r = byte_diff(h1, 4, h2);
  if (r) return r < 0;
  int64_t l1 = dns_domain_length(t2), l2 = dns_domain_length(t3);
  // Shorter owners come first, and only owners of equal length are compared letter by letter.
  if (l1 != l2) return l1 < l2;
  r = case_diffb(t2, l1, t3);
  if (r) return r < 0;
  // Position as the last key makes the order total, so records of one set stay in reply order even
  // though heap sort is not stable.
  return pos1 < pos2;
}

void sortrecords(const unsigned char *buf, int64_t len, int64_t *a, int64_t n) {
  // Heap sort: in place, n log n comparisons whatever the input.
  auto sift = [&](int64_t root, int64_t end) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= end) return;
      // Moves to the larger child so the parent ends up the largest of the three.
      if (child + 1 < end && smaller(buf, len, a[child], a[child + 1])) ++child;
      if (!smaller(buf, len, a[root], a[child])) return;
      int64_t t = a[root];
      a[root] = a[child];
      a[child] = t;
      root = child;
    }
  };
  // Builds a max-heap. Each step then moves the largest remaining record to the end, giving
  // ascending order.
  for (int64_t i = n / 2 - 1; i >= 0; --i) sift(i, n);
  for (int64_t end = n - 1; end > 0; --end) {
    int64_t t = a[0];
    a[0] = a[end];
    a[end] = t;
    sift(0, end);
  }
}

// Reads the owner and the fixed part of the record at pos; the position of
// its data, or 0.
int64_t recordheader(const unsigned char *buf, int64_t len, int64_t pos, unsigned char **owner,
                     unsigned char *header) {
  // With no owner wanted, the name is only skipped and t1/t2 stay untouched.
  pos = owner ? dns_packet_getname(buf, len, pos, owner) : dns_packet_skipname(buf, len, pos);
  if (!pos) return 0;
  // The 10 fixed bytes are type, class, TTL and data length. The result is the offset of the data.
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
  // The data must lie wholly inside the packet.
  if (datalen > len - pos) return 0;
  int64_t p = pos;
  // Names inside the data are parsed only to prove they are readable. Their values in t2/t3 are
  // discarded.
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
  // The next record starts datalen bytes after the data, whatever length the compressed names
  // parsed to.
  return pos + datalen;
}

// Caches the RRset of records[i..j) owned by t1, of type `rtype`.
bool storeset(query *z, const unsigned char *buf, int64_t len, int64_t i, int64_t j,
              const unsigned char *rtype, uint32_t ttl, int64_t posauthority,
              const unsigned char *server, unsigned char keykind, unsigned char flagns) {
  const unsigned char *zn = z->zone[z->level];
  unsigned char header[10];
  save_start();

  // Every SOA of the set must parse, but only those in the answer section are logged and saved.
  // Each is stored as the 20 fixed bytes followed by the two names.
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
      // Records in the authority or glue sections have offsets at or past posauthority.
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
    // Only the last CNAME of the set in reply order is stored.
    int64_t pos = recordheader(buf, len, records[j - 1], nullptr, header);
    if (!pos) return false;
    if (!dns_packet_getname(buf, len, pos, &t2)) return false;
    log_rrcname(server, t1, t2, ttl, keykind);
    cachegeneric(T_CNAME, t1, t2, static_cast<uint64_t>(dns_domain_length(t2)), ttl, 0);
    return true;
  }

  bool isns = typeis(rtype, T_NS);
  // When the zone's own NS set comes from the authority or glue sections, and a cached set with
  // flag 1 has a smaller TTL, the TTL is taken from remaining applied to the cached one.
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
      // A or AAAA records of the wrong length are skipped without failing the reply.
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
      // Other types are stored as the 2-byte length then the raw data, so a cached entry can be
      // split record by record.
      save_data(header + 8, 2);
      save_data(buf + pos, datalen);
    }
  }

  // An NS set gets flag 1 only when it belongs to the level's zone. A and AAAA sets carry the
  // flagns that havepacket computed.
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
    // Names are expanded through getname, so compression pointers into the reply never reach the
    // answer.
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

  // Below level 0 the name asked is a name server's. Its A and AAAA answers are handed to
  // addserver as 16-byte addresses, with the key findkey gives for the name.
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
          // An IPv4 address is stored as the 12-byte ip4mapped prefix followed by its 4 bytes.
          byte_copy(addr, 12, ip4mapped);
          if (!dns_packet_copy(buf, len, pos, addr + 12, 4)) return Next::failure;
          addserver(z, addr, haskey ? k : nullptr);
        } else if (typeis(header, T_AAAA) && datalen == 16) {
          if (!dns_packet_copy(buf, len, pos, addr, 16)) return Next::failure;
          addserver(z, addr, haskey ? k : nullptr);
        }
      }
      // recordheader returned the data offset, so adding datalen reaches the next record.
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
      // Answer TTLs are capped at one week, 604800 seconds.
      if (!response_rstart(t1, header, ttlget(header + 4, 604800))) return Next::failure;
      if (!copyrecord(buf, len, pos, header, datalen)) return Next::failure;
      response_rfinish(RESPONSE_ANSWER);
    }
    pos += datalen;
  }
  // NS records for the asked name in the authority section are passed on as authority.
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

// Keeps what a referral says about the new zone's name servers on the
// parent side (PARENTGLUE_TAG): their A and AAAA records in the reply that
// the walk above cached, at most 16 of each kind per name server, for as
// long as the shortest of those records and of the NS records lives.
void saveparentglue(const query *z, const unsigned char *buf, int64_t len, int64_t pos,
                    int64_t n, const unsigned char *zn, int taken, uint32_t ttl) {
  uint32_t level = z->level;
  // For each NS name there are up to 16 IPv4 and 16 IPv6 addresses, with their counts.
  unsigned char addr4[QUERY_MAXNS][16][4];
  unsigned char addr6[QUERY_MAXNS][16][16];
  unsigned char count4[QUERY_MAXNS] = {}, count6[QUERY_MAXNS] = {};
  bool any = false;
  unsigned char header[10];
  for (int64_t j = 0; j < n; ++j) {
    int64_t data = recordheader(buf, len, pos, &t1, header);
    if (!data) return;
    uint16_t datalen = get16(header + 8);
    pos = data + datalen;
    bool a = typeis(header, T_A) && datalen == 4;
    if (!(a || (typeis(header, T_AAAA) && datalen == 16)) || !typeis(header + 2, C_IN)) continue;
    // Same test as the one havepacket uses before caching. zn is the zone the referral came from.
    if (!dns_domain_suffix(t1, zn) || !roots_same(t1, zn)) continue;
    for (int i = 0; i < taken; ++i) {
      if (!dns_domain_equal(t1, z->nsnames[level][i])) continue;
      unsigned char &count = a ? count4[i] : count6[i];
      if (count < 16) {
        unsigned char *to = a ? addr4[i][count] : addr6[i][count];
        if (!dns_packet_copy(buf, len, data, to, datalen)) return;
        ++count;
        any = true;
        uint32_t t = ttlget(header + 4, 604800);
        if (t < ttl) ttl = t;
      }
      // Only the first NS slot with a matching name receives the address.
      break;
    }
  }
  if (!any) return;
  save_start();
  // Layout read by parentfallback: name, IPv4 count, its addresses, IPv6 count, its addresses.
  // Names without addresses are left out.
  for (int i = 0; i < taken; ++i) {
    if (!count4[i] && !count6[i]) continue;
    save_data(z->nsnames[level][i], dns_domain_length(z->nsnames[level][i]));
    save_data(&count4[i], 1);
    save_data(addr4[i][0], 4 * count4[i]);
    save_data(&count6[i], 1);
    save_data(addr6[i][0], 16 * count6[i]);
  }
  if (!save_ok) return;
  // Keyed by z->zone[level], which havepacket has already set to the referred zone.
  int64_t klen = parentgluekey(z->zone[level]);
  cache_set(key, static_cast<uint64_t>(klen), save_buf, static_cast<uint64_t>(save_len), ttl, 0);
}

}  // namespace

void releaserecords() {
  alloc_free(records);
  // Nulling lets havepacket release before each allocation without freeing the same block twice.
  records = nullptr;
}

// Processes the reply that the transmission of the current level accepted.
Next havepacket(query *z) {
  // Bounds the number of replies one query may process.
  if (++z->loop >= QUERY_MAXLOOP) return Next::failure;

  const unsigned char *buf = z->transmit.packet;
  int64_t len = z->transmit.packetlen;
  uint32_t level = z->level;
  int64_t si = z->transmit.serverindex;
  // The index must name one of the 16 server slots of the level.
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
  // 12-byte header, then the question name is skipped and its type and class are read.
  int64_t pos = dns_packet_copy(buf, len, 0, header, 12);
  if (pos) pos = dns_packet_skipname(buf, len, pos);
  if (pos) pos = dns_packet_copy(buf, len, pos, misc, 4);
  if (!pos) return Next::failure;
  int64_t posanswer = pos;
  // The rcode is the low 4 bits of the fourth header byte.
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
        // The CNAME target is kept in cname for follow_cname.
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
      // referral ends as the owner of the last NS record in the authority section.
      if (!dns_domain_copy(&referral, t1)) return Next::failure;
      if (dns_domain_equal(t1, d)) flagns = 1;
    }
    pos += get16(misc + 8);
  }

  // Nothing but a referral to the zone asked, or to one outside it: the
  // server is lame, unless it answers authoritatively with the zone's own
  // NS set, as some servers do instead of giving the SOA of an empty answer.
  bool nodata = false;
  if (rcode == 0 && !flagout && !flagcname && !flagsoa && flagreferral &&
      (dns_domain_equal(referral, zn) || !dns_domain_suffix(referral, zn))) {
    // Bit 0x04 of the third header byte is the authoritative-answer flag.
    if (!(header[2] & 0x04) || !dns_domain_equal(referral, zn)) {
      log_lame(server, zn, referral);
      // A zeroed address slot counts as empty, so this server is not asked again for the level.
      byte_zero(server, 16);
      return Next::nsstep;
    }
    nodata = true;
  }

  int64_t n = static_cast<int64_t>(numanswers) + numauthority + numglue;
  // A record takes at least 11 bytes (root owner plus 10 fixed), so larger counts cannot fit. For
  // len 512 the limit is 46.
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
    // Records outside class IN are stepped over one at a time, never stored.
    if (!typeis(misc + 2, C_IN)) {
      ++i;
      continue;
    }
    int64_t j = i + 1;
    // A run extends while owner, type and class IN match the first record.
    for (; j < n; ++j) {
      unsigned char h[10];
      if (!recordheader(buf, len, records[j], &t2, h)) return Next::failure;
      if (!dns_domain_equal(t1, t2) || !typeis(h, rtype) || !typeis(h + 2, C_IN)) break;
    }
    // Only sets under the current zone with the same roots are cached. ANY and AXFR sets never
    // are.
    if (dns_domain_suffix(t1, zn) && roots_same(t1, zn) && !typeis(rtype, T_ANY) &&
        !typeis(rtype, T_AXFR)) {
      if (!storeset(z, buf, len, i, j, rtype, ttl, posauthority, server, keykind, flagns))
        return Next::failure;
    }
    i = j;
  }
  releaserecords();

  // A CNAME takes precedence over both NXDOMAIN and no-data.
  if (flagcname) return follow_cname(z, cnamettl);

  if (rcode == 3) {
    log_nxdomain(server, d, soattl);
    // Cached with empty data, for the SOA TTL or for 0 when no SOA was seen.
    cachegeneric(T_NXDOMAIN, d, save_buf, 0, soattl, 0);
    return Next::nxdomain;
  }

  // Without an SOA an empty answer has no TTL: it is not cached.
  if (!flagout && (flagsoa || nodata)) {
    if (!typeis(dtype, T_ANY) && !typeis(dtype, T_AXFR) && !typeis(dtype, T_CNAME)) {
      save_start();
      // An empty entry under the asked type records no-data.
      save_finish(dtype, d, soattl, 0);
      log_nodata(server, d, dtype, soattl);
      // A name server with no A records is looked up again for AAAA.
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

  // A referral must enclose the asked name.
  if (!dns_domain_suffix(d, referral)) return Next::failure;
  if (flagforwardonly) {
    log_ignore_referral(server, zn, referral);
    byte_zero(server, 16);
    return Next::nsstep;
  }
  // The new zone points into the level's qname, at the offset where the referral's name starts.
  z->zone[level] = z->qname[level] + dns_domain_suffixpos(d, referral);
  newzone(z, level);
  int taken = 0;
  uint32_t nsttl = 604800;
  pos = posauthority;
  for (uint16_t j = 0; j < numauthority; ++j) {
    pos = recordheader(buf, len, pos, &t1, misc);
    if (!pos) return Next::failure;
    uint16_t datalen = get16(misc + 8);
    // Up to QUERY_MAXNS NS names of the referred zone are kept. nsttl becomes the smallest of
    // their TTLs.
    if (taken < QUERY_MAXNS && dns_domain_equal(t1, referral) && typeis(misc, T_NS) &&
        typeis(misc + 2, C_IN)) {
      if (!dns_packet_getname(buf, len, pos, &z->nsnames[level][taken])) return Next::failure;
      ++taken;
      uint32_t ttl = ttlget(misc + 4, 604800);
      if (ttl < nsttl) nsttl = ttl;
    }
    pos += datalen;
  }
  // Starting at posanswer with all n records scans the glue section too.
  saveparentglue(z, buf, len, posanswer, n, zn, taken, nsttl);
  return Next::nsstep;
}

}  // namespace query_internal
