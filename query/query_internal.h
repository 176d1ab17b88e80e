#pragma once
// The query engine's phases share this header: local answers
// (query_local.cpp), cache consultation (query_cache.cpp), zone choice and
// the start of a transmission (query_zone.cpp) and response processing
// (query_reply.cpp); query.cpp keeps the record's lifecycle, the options and
// the driving loop. Nothing outside query/ includes it.
#include <cstdint>

#include "query/query.h"

namespace query_internal {

inline constexpr unsigned char T_A[2] = {0, 1};
inline constexpr unsigned char T_NS[2] = {0, 2};
inline constexpr unsigned char T_CNAME[2] = {0, 5};
inline constexpr unsigned char T_SOA[2] = {0, 6};
inline constexpr unsigned char T_PTR[2] = {0, 12};
inline constexpr unsigned char T_MX[2] = {0, 15};
inline constexpr unsigned char T_AAAA[2] = {0, 28};
inline constexpr unsigned char T_AXFR[2] = {0, 252};
inline constexpr unsigned char T_ANY[2] = {0, 255};
inline constexpr unsigned char C_IN[2] = {0, 1};
inline constexpr unsigned char T_PRIVATE[2] = {0, 252};   // servfail markers and shared keys
inline constexpr unsigned char T_NXDOMAIN[2] = {0, 255};  // name errors

inline constexpr int KEYENTRY = 33;

// The parent side of a delegation: the addresses that the parent's referral
// gave for the zone's name servers, kept apart from the A and AAAA sets that
// the zone's own servers may replace. Key: the name-error code, the zone
// lowered, then these two bytes (a name-error key ends with its name). Data,
// per name server: its name, a count byte and that many 4-byte addresses,
// a count byte and that many 16-byte addresses.
inline constexpr unsigned char PARENTGLUE_TAG[2] = {0, 2};

// Process-wide options and keys.
extern unsigned char secretkey[32];
extern unsigned char publickey[32];
extern unsigned char flagforwardonly;
extern unsigned char flagtcponly;
extern unsigned char flagipv4only;
extern uint32_t minttl;
extern unsigned char remoteport[2];
extern unsigned char flagdnscurvetype1;
extern unsigned char flagdnscurvetype2;

// Scratch names shared by every pass; one record is advanced at a time.
extern unsigned char *t1;
extern unsigned char *t2;
extern unsigned char *t3;
extern unsigned char *cname;

// Cache key: 2-byte type, then the name lowered; room for a trailing type.
extern unsigned char key[2 + 255 + 2];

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

inline bool typeis(const unsigned char *a, const unsigned char *b) {
  return a[0] == b[0] && a[1] == b[1];
}

inline bool typematch(const unsigned char *rtype, const unsigned char *qtype) {
  return typeis(rtype, qtype) || typeis(qtype, T_ANY);
}

inline uint16_t get16(const unsigned char *p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline bool isroot(const unsigned char *d) { return d[0] == 0; }

// Current type of the pass: the question's at level 0, else A or AAAA.
inline const unsigned char *curtype(const query *z) {
  if (z->level == 0) return z->type;
  return z->useaaaa[z->level] ? T_AAAA : T_A;
}

// Shared helpers (query.cpp).
int64_t makekey(const unsigned char *type, const unsigned char *d);
const unsigned char *cacheget(const unsigned char *type, const unsigned char *d, uint64_t *len,
                              int64_t *ttl, unsigned char *flag);
uint32_t remaining(int64_t ttl);
void releasensnames(query *z, uint32_t level);
void cleanup(query *z);
void clearlevel(query *z, uint32_t level);
void newzone(query *z, uint32_t level);
int64_t parentgluekey(const unsigned char *zone);
bool rqa(query *z);
int findkey(const unsigned char *dn, unsigned char *out);
void addserver(query *z, const unsigned char *addr, const unsigned char *k);
void addserverto(query *z, uint32_t level, const unsigned char *addr, const unsigned char *k);
Next follow_cname(query *z, uint32_t ttl);

// The phases.
bool localanswers(query *z, const unsigned char *d, const unsigned char *dtype, Next *next);
bool cachelookup(query *z, const unsigned char *d, const unsigned char *dtype, Next *next);
Next zonechoice(query *z, const unsigned char *d);
Next nsstep(query *z);
bool parentfallback(query *z);
Next havepacket(query *z);
// Releases the record offsets of the reply being processed, if any.
void releaserecords();

}  // namespace query_internal
