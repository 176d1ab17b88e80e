#include <cstdint>

#include "answers/response.h"
#include "dns/dns_domain.h"
#include "lib/byte.h"
#include "lib/strtoip.h"
#include "log/log.h"
#include "query/query_internal.h"

namespace query_internal {
namespace {

const unsigned char LOCALHOST[] = "\011localhost";
const unsigned char LOCALHOST_PTR[] = "\0011\0010\0010\003127\007in-addr\004arpa";

constexpr uint32_t LOCAL_TTL = 655360;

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
      // ':' follows '9' in ASCII, so this range admits only digits and the colon.
      if (b < '0' || b > ':') return false;
      if (n >= 99) return false;
      out[n++] = static_cast<char>(b);
    }
  }
  out[n] = 0;
  return true;
}

// One local record answer (A, AAAA) at level 0, or a server address for the
// level below.
Next localaddress(query *z, const unsigned char *d, const unsigned char *type,
                  const unsigned char *addr) {
  if (z->level) {
    // A name server named by localhost or a literal needs no lookup: its address joins the level
    // below directly.
    addserver(z, addr, nullptr);
    return Next::levelreturn;
  }
  if (!rqa(z)) return Next::failure;
  bool v4 = typeis(type, T_A);
  if (!response_rstart(d, type, LOCAL_TTL)) return Next::failure;
  // An A record carries only the last 4 bytes of the mapped address.
  if (!response_addbytes(v4 ? addr + 12 : addr, v4 ? 4 : 16)) return Next::failure;
  response_rfinish(RESPONSE_ANSWER);
  return Next::answer;
}

}  // namespace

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
  // A localhost question of any type other than A or AAAA (or ANY) falls through to this check and
  // then to the cache.
  if (dns_domain_equal(d, LOCALHOST_PTR)) {
    // At a higher level this name gives no server address, so the level is given up.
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
    // Asking this name also prints the stats line; a type other than PTR gets the question with no
    // records.
    cleanup(z);
    log_stats();
    *next = Next::answer;
    return true;
  }
  return false;
}

}  // namespace query_internal
