#include "dns/dns_sortip.h"

#include "lib/byte.h"
#include "lib/randommod.h"
#include "lib/xsocket.h"

namespace {

constexpr int64_t kKeyEntry = 33;
constexpr unsigned char kZero[16] = {};

bool ismapped(const unsigned char *ip) { return xsocket_type(ip) == 4; }

template <int64_t W>
void exchange(unsigned char *base, int64_t i, int64_t j) {
  if (i == j) return;
  unsigned char tmp[W];
  byte_copy(tmp, W, base + W * i);
  byte_copy(base + W * i, W, base + W * j);
  byte_copy(base + W * j, W, tmp);
}

// Fisher-Yates over c entries; each exchange is applied to the address list
// of width W and, when keys is given, to the key entries beside it.
template <int64_t W>
void shuffle(unsigned char *s, unsigned char *keys, int64_t c) {
  for (int64_t k = c; k >= 2; --k) {
    int64_t j = randommod(k);
    exchange<W>(s, j, k - 1);
    if (keys) exchange<kKeyEntry>(keys, j, k - 1);
  }
}

void exchangeslot(unsigned char *s, unsigned char *keys, int64_t i, int64_t j) {
  exchange<16>(s, i, j);
  exchange<kKeyEntry>(keys, i, j);
}

// Moves the slots in from..c-1 that satisfy member to the front of that range,
// then brings the first one of them that is not IPv4-mapped (and passes
// first, when given) to the group's start. Returns the end of the group.
template <typename Member, typename First>
int64_t group(unsigned char *s, unsigned char *keys, int64_t from, int64_t c, Member member,
              First first) {
  int64_t end = from;
  for (int64_t i = from; i < c; ++i)
    if (member(i)) exchangeslot(s, keys, i, end++);
  for (int64_t i = from; i < end; ++i)
    if (!ismapped(s + 16 * i) && first(i)) {
      exchangeslot(s, keys, i, from);
      break;
    }
  return end;
}

}  // namespace

void dns_sortip4(unsigned char *s, int64_t n) {
  if (n < 8) return;
  shuffle<4>(s, nullptr, n / 4);
}

void dns_sortip(unsigned char *s, int64_t n) {
  if (n < 0) return;
  int64_t c = n / 16;
  if (c >= 2) shuffle<16>(s, nullptr, c);
  for (int64_t i = 0; i < c; ++i)
    if (!ismapped(s + 16 * i)) {
      exchange<16>(s, 0, i);
      return;
    }
}

void dns_sortipkey(unsigned char *s, unsigned char *keys, int64_t n) {
  if (n < 16) return;
  int64_t c = n / 16;
  // Slots with neither an address nor a key kind take no part in what
  // follows: moved behind the others first (which keep their order), they
  // cost the shuffle no draws, and every order of the others stays exactly
  // as likely as with all slots shuffled.
  int64_t m = 0;
  for (int64_t i = 0; i < c; ++i)
    if (keys[kKeyEntry * i] || !byte_isequal(s + 16 * i, 16, kZero)) exchangeslot(s, keys, i, m++);
  shuffle<16>(s, keys, m);
  auto kind = [keys](unsigned char k) { return [keys, k](int64_t i) { return keys[kKeyEntry * i] == k; }; };
  auto any = [](int64_t) { return true; };
  int64_t g1 = group(s, keys, 0, c, kind(1), any);
  int64_t g2 = group(s, keys, g1, c, kind(2), any);
  group(s, keys, g2, c, [s](int64_t i) { return !byte_isequal(s + 16 * i, 16, kZero); }, kind(0));
}
