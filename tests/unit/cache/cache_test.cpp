/*
 * Tests cache_init, cache_set and cache_get, mostly through the set/get helpers, under a fixed
 * test clock. Each entry takes 20 bytes plus its key and data. The ring is the area after the
 * hsize-byte slot table, and writer, oldest and unused track positions in it. The tests cover
 * sizing, ttl bounds, the hit, miss and motion counters, key and data limits, shadowing, eviction
 * order as the writer wraps, the chain-walk cap, rekeying, and status 111 on a damaged area.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cachetest.h"

using namespace cachetest;

namespace {

constexpr int64_t kNow = 1700000000;

class Cache : public ::testing::Test {
 protected:
  void SetUp() override { cache_testing_clock(kNow); }
  void TearDown() override { cache_testing_clock(-1); }
  // ASSERT in a void helper returns only from the helper, and the calling test goes on.
  static void init(int64_t n) { ASSERT_EQ(cache_init(n), 1); }
};

// Distinct keys whose slot is the same as the first one's.
std::vector<Bytes> colliding_keys(size_t count) {
  // slot_of uses the hash key in this snapshot, so the keys are valid only until the next
  // cache_init rekeys.
  cache_testing_state st = state();
  std::vector<Bytes> keys;
  uint32_t want = 0;
  for (uint32_t i = 0; keys.size() < count; ++i) {
    Bytes k = "k";
    k += std::to_string(i);
    uint32_t s = slot_of(st, k);
    if (keys.empty()) want = s;
    if (s == want) keys.push_back(k);
  }
  return keys;
}

TEST_F(Cache, SizingAndFreshState) {
  struct Case {
    int64_t n;
    uint32_t size, hsize;
  };
  for (Case c : {Case{-5, 100, 4}, Case{0, 100, 4}, Case{100, 100, 4}, Case{127, 127, 4},
                 Case{128, 128, 8}, Case{2000, 2000, 64}, Case{10000000, 10000000, 524288}}) {
    init(c.n);
    cache_testing_state st = state();
    EXPECT_EQ(st.size, c.size) << c.n;
    EXPECT_EQ(st.hsize, c.hsize) << c.n;
    EXPECT_EQ(st.writer, st.hsize);
    EXPECT_EQ(st.oldest, st.size);
    EXPECT_EQ(st.unused, st.size);
  }
}

TEST_F(Cache, TtlBoundsAndCounters) {
  init(10000);
  uint64_t motion = cache_motion, hits = cache_hit, misses = cache_miss;
  // A ttl of zero or less stores nothing and adds no motion; the lookup then counts as a miss.
  for (int64_t ttl : {int64_t{0}, int64_t{-1}, INT64_MIN}) set("zero", "data", ttl);
  EXPECT_EQ(cache_motion, motion);
  EXPECT_FALSE(get("zero").hit);
  EXPECT_EQ(cache_miss, misses + 1);

  struct Case {
    int64_t ttl, reported;
  };
  for (Case c : {Case{1, 1}, Case{604800, 604800}, Case{604801, 604800},
                 Case{10000000, 604800}, Case{INT64_MAX, 604800}}) {
    Bytes key = "t" + std::to_string(c.ttl);
    set(key, "abc", c.ttl, 9);
    // Motion grows by 20 + key + data, so key "t1" with "abc" adds 25 bytes.
    motion += 20 + key.size() + 3;
    Got g = get(key);
    ASSERT_TRUE(g.hit) << c.ttl;
    EXPECT_EQ(g.ttl, c.reported) << c.ttl;
    EXPECT_EQ(g.data, "abc");
    EXPECT_EQ(g.flag, 9);
  }
  EXPECT_EQ(cache_motion, motion);
  EXPECT_EQ(cache_hit, hits + 5);
}

TEST_F(Cache, KeyLengthLimit) {
  init(100000);
  Bytes k1000(1000, 'a'), k1001(1001, 'a');
  set(k1000, "long", 100);
  uint64_t motion = cache_motion;
  set(k1001, "longer", 100);
  // A 1001-byte key is refused without motion.
  EXPECT_EQ(cache_motion, motion);
  EXPECT_EQ(get(k1000).data, "long");

  uint64_t hits = cache_hit, misses = cache_miss;
  EXPECT_FALSE(get(k1001).hit);
  uint64_t dlen;
  int64_t ttl;
  // A negative key length returns null and touches neither counter, unlike the miss for k1001
  // above.
  EXPECT_EQ(cache_get("x", -1, &dlen, &ttl, nullptr), nullptr);
  EXPECT_EQ(cache_hit, hits);
  EXPECT_EQ(cache_miss, misses);
}

TEST_F(Cache, DataLengthLimitAndEmptyData) {
  init(3000000);
  Bytes big(1000000, 'd');
  set("big", big, 100);
  set("bigger", big + "d", 100);
  EXPECT_EQ(get("big").data, big);
  // The data limit is 1000000 bytes; one byte more is refused.
  EXPECT_FALSE(get("bigger").hit);

  set("empty", "", 100);
  uint64_t dlen = 77;
  int64_t ttl;
  // Empty data still hits: the pointer is non-null and dlen is set to 0.
  EXPECT_NE(cache_get("empty", 5, &dlen, &ttl, nullptr), nullptr);
  EXPECT_EQ(dlen, 0u);

  // An entry larger than the whole ring is refused without evicting the rest.
  init(500000);
  set("small", "kept", 100);
  set("big", big, 100);
  EXPECT_FALSE(get("big").hit);
  EXPECT_EQ(get("small").data, "kept");
}

TEST_F(Cache, NewerEntryShadowsOlderUntilDropped) {
  init(100);  // one slot, 96-byte ring
  set("k", "A", 100);               // 22 bytes at 4
  set("k", "B", 100);               // 22 bytes at 26
  set("f1", Bytes(26, 'x'), 100);   // 48 bytes at 48, ring now full
  // Only 4 bytes are left at the end of the ring, fewer than the next 22-byte entry needs, so the
  // next entry wraps to offset 4.
  EXPECT_EQ(get("k").data, "B");
  set("f2", "", 100);               // 22 bytes: wraps, drops only "A"
  EXPECT_EQ(get("k").data, "B");
  EXPECT_TRUE(area_ok());
  set("f3", "", 100);               // drops "B"
  uint64_t misses = cache_miss;
  EXPECT_FALSE(get("k").hit);
  EXPECT_EQ(cache_miss, misses + 1);
  EXPECT_TRUE(get("f1").hit);
  EXPECT_TRUE(area_ok());
}

// The newer entry hides the older one. Once it expires, get reports its flag with ttl 0 and counts
// neither a hit nor a miss.
TEST_F(Cache, ExpiredEntryGivesFlagButNoCount) {
  init(10000);
  set("k", "old", 1000, 3);
  set("k", "new", 10, 7);
  cache_testing_clock(kNow + 9);
  Got g = get("k");
  EXPECT_EQ(g.data, "new");
  EXPECT_EQ(g.ttl, 1);

  cache_testing_clock(kNow + 10);
  uint64_t hits = cache_hit, misses = cache_miss;
  g = get("k");
  EXPECT_FALSE(g.hit);  // the older, still valid entry is not consulted
  EXPECT_EQ(g.flag, 7);
  EXPECT_EQ(g.ttl, 0);
  EXPECT_EQ(cache_hit, hits);
  EXPECT_EQ(cache_miss, misses);
}

TEST_F(Cache, MinimumSizeHasOneChain) {
  init(100);
  EXPECT_EQ(state().hsize, 4u);
  set(Bytes(40, 'k'), Bytes(37, 'd'), 100);  // 97 bytes
  // 97 bytes exceeds the 96-byte ring, so the entry is refused and the writer stays at 4.
  EXPECT_EQ(state().writer, 4u);
  set(Bytes(40, 'k'), Bytes(36, 'd'), 100);  // 96 bytes: exactly the ring
  EXPECT_EQ(get(Bytes(40, 'k')).data, Bytes(36, 'd'));
  std::vector<Bytes> keys = {"a", "b", "c", "d"};
  // Four 23-byte entries, 92 bytes in all, must evict the 96-byte entry while all four stay
  // readable.
  for (const Bytes &k : keys) set(k, "xx", 100);  // 4 x 23 bytes
  for (const Bytes &k : keys) EXPECT_EQ(get(k).data, "xx") << k;
  EXPECT_FALSE(get(Bytes(40, 'k')).hit);
  EXPECT_TRUE(area_ok());
}

TEST_F(Cache, ChainWalkStopsAfter101Entries) {
  init(4000);
  // All 102 keys share one slot, so each set pushes the older ones further down one chain.
  std::vector<Bytes> keys = colliding_keys(102);
  for (const Bytes &k : keys) set(k, "", 100);
  ASSERT_TRUE(area_ok());
  uint64_t misses = cache_miss;
  EXPECT_TRUE(get(keys[1]).hit);  // 101st newest
  EXPECT_FALSE(get(keys[0]).hit);  // 102nd newest
  EXPECT_EQ(cache_miss, misses + 1);
}

TEST_F(Cache, WrapAroundKeepsNewestEntries) {
  // Each entry is 20 + 7 + 18 = 45 bytes. The ring is 2000 - 64 = 1936 bytes, so 43 entries take
  // 1935, and the 44th evicts the oldest.
  init(2000);  // 1936-byte ring: 43 entries of 45 bytes, 1 byte of gap
  constexpr int kFit = 43;
  auto key = [](int i) { return "key" + std::to_string(1000 + i); };  // 7 bytes
  auto data = [](int i) { return std::to_string(100000000 + i) + "........."; };  // 18 bytes
  int wraps = 0;
  uint32_t lastwriter = state().writer;
  for (int i = 0; i < 5 * kFit; ++i) {
    set(key(i), data(i), 100);
    if (state().writer < lastwriter) ++wraps;
    lastwriter = state().writer;
    for (int j = std::max(0, i - kFit + 1); j <= i; ++j) ASSERT_EQ(get(key(j)).data, data(j)) << i;
    if (i >= kFit) {
      ASSERT_FALSE(get(key(i - kFit)).hit) << i;
    }
    ASSERT_TRUE(area_ok()) << i;
  }
  // 215 sets of 45 bytes pass through the 1936-byte ring at least four times.
  EXPECT_GE(wraps, 4);
}

TEST_F(Cache, SecondInitEmptiesAndRekeys) {
  init(10000);
  unsigned char key1[16];
  std::memcpy(key1, state().hashkey, 16);
  set("k", "v", 100);
  init(10000);
  // A second init draws a new hash key, so slots computed before it no longer apply.
  EXPECT_NE(std::memcmp(key1, state().hashkey, 16), 0);
  EXPECT_FALSE(get("k").hit);
  EXPECT_EQ(state().writer, state().hsize);
}

// A corrupt area ends the process with status 111 instead of reading or
// writing outside it.
TEST_F(Cache, CorruptAreaIsFatal) {
  struct Case {
    const char *name;
    std::function<void(cache_testing_state &)> damage;
    std::function<void()> action;
  };
  auto lookup = [] { (void)get("victim"); };
  auto evict = [] {
    // A hundred 50-byte fillers in a 1000-byte cache force eviction of the victim, which follows
    // its damaged link.
    for (int i = 0; i < 100; ++i) set("filler" + std::to_string(i), Bytes(50, 'f'), 100);
  };
  // The first entry written lands at the fresh writer position, hsize.
  auto victim = [](cache_testing_state &st) { return st.hsize; };  // first entry
  std::vector<Case> cases = {
      {"slot beyond the area",
       [](cache_testing_state &st) {
         // A slot pointing 2 bytes before the end of the area leaves no room for an entry header
         // there.
         uint32_t s = slot_of(st, "victim"), bad = st.size - 2;
         std::memcpy(st.area + s, &bad, 4);
       },
       lookup},
      {"key length beyond the area",
       [&](cache_testing_state &st) { std::memset(st.area + victim(st) + 4, 0xff, 4); }, lookup},
      {"data length beyond the area",
       [&](cache_testing_state &st) { std::memset(st.area + victim(st) + 8, 0x7f, 4); }, lookup},
      {"link of the oldest entry beyond the area",
       [&](cache_testing_state &st) { std::memset(st.area + victim(st), 0xff, 4); }, evict},
  };
  for (const Case &c : cases) {
    init(1000);
    set("victim", "data", 100);
    set("other", "data", 100);
    // The damage and the action run only in the child process that EXPECT_EXIT starts, so the
    // parent's cache is re-initialised intact for the next case.
    EXPECT_EXIT(
        {
          cache_testing_state st = state();
          c.damage(st);
          c.action();
          _exit(0);
        },
        ::testing::ExitedWithCode(111), "")
        << c.name;
  }
}

}  // namespace
