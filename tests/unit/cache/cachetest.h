/*
 * Tests see the cache only through cache_set, cache_get and the snapshot from cache_testing_get,
 * and check_area reads that snapshot's area byte by byte. The first hsize bytes are 4-byte chain
 * heads. Entries follow in two ranges: [oldest, unused) holds the older ones and [hsize, writer)
 * the newer. Each entry is a 20-byte header whose words at offsets 4 and 8 give the key and data
 * lengths, followed by the key and then the data. check_area collects entries from both ranges
 * first and then walks every chain against them.
 */
#pragma once
// Helpers shared by the cache tests: byte strings, the slot of a key, and a
// full structural check of the area (ring ranges and every chain).

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cache/cache.h"

namespace cachetest {

using Bytes = std::string;

// Four bytes, little-endian: 01 02 00 00 reads as 0x0201, which is 513.
inline uint32_t le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Seven bytes, little-endian, folded from p[6] downwards so that p[0] ends up as the lowest byte.
inline uint64_t le56(const unsigned char *p) {
  uint64_t u = 0;
  for (int i = 6; i >= 0; --i) u = (u << 8) | p[i];
  return u;
}

inline cache_testing_state state() {
  cache_testing_state st;
  cache_testing_get(&st);
  return st;
}

// Takes the low 32 bits of the key's SipHash-2-4 under the snapshot's hash key and masks them with
// hsize - 4. For an hsize of 1024 the mask is 1020, which keeps a multiple of 4 below hsize: the
// byte offset of a chain head.
inline uint32_t slot_of(const cache_testing_state &st, const Bytes &key) {
  unsigned char h[8];
  crypto_shorthash_siphash24(h, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                             st.hashkey);
  return le32(h) & (st.hsize - 4);
}

inline void set(const Bytes &key, const Bytes &data, int64_t ttl, unsigned char flag = 0) {
  cache_set(key.data(), key.size(), data.data(), data.size(), ttl, flag);
}

struct Got {
  bool hit = false;
  Bytes data;
  int64_t ttl = -1;
  int flag = -1;  // -1: no flag delivered
};

inline Got get(const Bytes &key) {
  Got g;
  uint64_t dlen = 0;
  // Any flag byte that cache_get leaves untouched reads back as this sentinel and is reported as
  // flag -1; ttl likewise keeps -1 unless cache_get writes it.
  unsigned char flag = 0xa5;
  unsigned char *p = cache_get(key.data(), static_cast<int64_t>(key.size()), &dlen, &g.ttl, &flag);
  // The sentinel can collide with a stored flag; tests that care use other flags.
  if (flag != 0xa5) g.flag = flag;
  // A null pointer is a miss; on a hit, dlen bytes are copied out before the next cache call.
  if (p) {
    g.hit = true;
    g.data.assign(reinterpret_cast<const char *>(p), dlen);
  }
  return g;
}

struct Entry {
  uint32_t pos;
  Bytes key;
};

// Verifies the ring invariant and the chains; returns the live entries,
// oldest first.
inline std::vector<Entry> check_area(::testing::AssertionResult *ok) {
  // Records the reason and returns the empty list, so each check can leave the function with a
  // single return.
  auto fail = [&](const std::string &why) {
    *ok = ::testing::AssertionFailure() << why;
    return std::vector<Entry>{};
  };
  *ok = ::testing::AssertionSuccess();
  cache_testing_state st = state();
  if (!st.area) return fail("no area");
  if (!(st.hsize <= st.writer && st.writer <= st.oldest && st.oldest <= st.unused &&
        st.unused <= st.size))
    return fail("ring invariant broken: hsize " + std::to_string(st.hsize) + " writer " +
                std::to_string(st.writer) + " oldest " + std::to_string(st.oldest) + " unused " +
                std::to_string(st.unused) + " size " + std::to_string(st.size));
  // An empty upper range is accepted only when both of its bounds equal size.
  if (st.oldest == st.unused && st.oldest != st.size) return fail("empty upper range not at size");

  std::vector<Entry> live;
  // Entries are appended upper range first, so a position's index in live is its age rank, and
  // lower numbers are older.
  std::map<uint32_t, size_t> index;  // position -> age rank
  // Steps from one entry to the next starting at from. It fails if a header or a body would cross
  // to, and succeeds only when the last entry ends exactly on to. An entry at 100 with key length
  // 3 and data length 5 ends at 128.
  auto walk = [&](uint32_t from, uint32_t to) {
    uint32_t pos = from;
    while (pos < to) {
      // Widened to 64 bits so that pos + 20 cannot wrap near the top of the 32-bit range.
      if (uint64_t(pos) + 20 > to) return false;
      uint64_t k = le32(st.area + pos + 4), d = le32(st.area + pos + 8);
      uint64_t end = pos + 20 + k + d;
      if (end > to) return false;
      index[pos] = live.size();
      live.push_back({pos, Bytes(reinterpret_cast<const char *>(st.area + pos + 20), k)});
      pos = static_cast<uint32_t>(end);
    }
    return pos == to;
  };
  if (!walk(st.oldest, st.unused)) return fail("upper range does not end on an entry boundary");
  if (!walk(st.hsize, st.writer)) return fail("lower range does not end at writer");

  size_t chained = 0;
  // Each chain starts at a 4-byte head. An entry's first word holds the next position XORed with
  // the previous one, and for the first entry the previous one is the head's own offset. From head
  // 8, an entry at 2000 whose word is 8 ^ 3000 leads to 3000; a next position of 0 ends the chain.
  for (uint32_t s = 0; s < st.hsize; s += 4) {
    uint32_t prev = s, cur = le32(st.area + s);
    // Ranks must fall strictly along a chain, newest first; SIZE_MAX lets the first entry through.
    size_t lastrank = SIZE_MAX;
    while (cur) {
      auto it = index.find(cur);
      if (it == index.end()) return fail("chain leads to a position that holds no live entry");
      if (slot_of(st, live[it->second].key) != s) return fail("entry chained in the wrong slot");
      if (it->second >= lastrank) return fail("chain not ordered newest first");
      lastrank = it->second;
      // More steps than there are live entries can only come from a cycle.
      if (++chained > live.size()) return fail("chain loops");
      uint32_t next = le32(st.area + cur) ^ prev;
      prev = cur;
      cur = next;
    }
  }
  // Every chained entry is live, sits in its own slot and appears once in its chain, so equal
  // counts mean every live entry is chained exactly once.
  if (chained != live.size()) return fail("live entries missing from the chains");
  return live;
}

// Wraps check_area for use in EXPECT_TRUE and drops the entry list.
inline ::testing::AssertionResult area_ok() {
  ::testing::AssertionResult ok = ::testing::AssertionSuccess();
  check_area(&ok);
  return ok;
}

}  // namespace cachetest
