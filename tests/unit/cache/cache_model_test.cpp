// Long randomised runs of cache_set and cache_get on small caches, checked
// against a plain model of what was stored.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cachetest.h"

using namespace cachetest;

namespace {

struct Stored {
  Bytes key, data;
  int64_t expiry;
  unsigned char flag;
  uint64_t length;  // entry bytes in the area
  uint32_t slot;
};

class Model {
 public:
  explicit Model(uint32_t ring) : ring_(ring) {}

  void add(Stored s) {
    maxentry_ = std::max(maxentry_, s.length);
    stored_.push_back(std::move(s));
  }

  // Index of the newest entry stored under the key, or -1.
  int64_t newest(const Bytes &key) const {
    for (int64_t i = static_cast<int64_t>(stored_.size()) - 1; i >= 0; --i)
      if (stored_[i].key == key) return i;
    return -1;
  }

  // Whether the entry must still be in the area and reachable: the entries
  // written since (itself included) plus the largest possible wrap gap fit in
  // the ring, and fewer than 101 newer entries share its chain.
  bool must_be_present(int64_t i) const {
    uint64_t bytes = maxentry_;
    int newer_in_chain = 0;
    for (size_t j = static_cast<size_t>(i); j < stored_.size(); ++j) {
      bytes += stored_[j].length;
      if (j > static_cast<size_t>(i) && stored_[j].slot == stored_[i].slot) ++newer_in_chain;
    }
    return bytes <= ring_ && newer_in_chain < 100;
  }

  const std::vector<Stored> &stored() const { return stored_; }

 private:
  uint32_t ring_;
  uint64_t maxentry_ = 0;
  std::vector<Stored> stored_;
};

void run(uint32_t size, uint32_t seed, int ops) {
  SCOPED_TRACE("size " + std::to_string(size) + " seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };

  int64_t now = 1700000000;
  cache_testing_clock(now);
  ASSERT_EQ(cache_init(size), 1);
  cache_testing_state st = state();
  const uint32_t ring = st.size - st.hsize;
  Model model(ring);

  std::vector<Bytes> keys;
  while (keys.size() < 40) {
    Bytes k(pick(25), '\0');
    for (char &c : k) c = static_cast<char>(pick(4) == 0 ? pick(256) : 'a' + pick(3));
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  }

  int hits = 0, misses = 0, expired = 0;
  for (int op = 0; op < ops; ++op) {
    now += static_cast<int64_t>(pick(3));
    cache_testing_clock(now);
    const Bytes &key = keys[pick(keys.size())];

    if (pick(2) == 0) {
      Bytes data(pick(4) == 0 ? pick(ring + 20) : pick(ring / 8 + 1), '\0');
      for (char &c : data) c = static_cast<char>(pick(256));
      int64_t ttl;
      switch (pick(10)) {
        case 0: ttl = -static_cast<int64_t>(pick(3)); break;
        case 1: ttl = 604800 + static_cast<int64_t>(pick(1000000)); break;
        default: ttl = 1 + static_cast<int64_t>(pick(30));
      }
      auto flag = static_cast<unsigned char>(pick(0xa5));  // never the helper's sentinel
      uint64_t length = 20 + key.size() + data.size();
      uint64_t motion = cache_motion;
      set(key, data, ttl, flag);
      bool accepted = ttl > 0 && length <= ring;
      ASSERT_EQ(cache_motion, motion + (accepted ? length : 0));
      if (accepted)
        model.add({key, data, now + std::min<int64_t>(ttl, 604800), flag, length,
                   slot_of(st, key)});
    } else {
      uint64_t h = cache_hit, m = cache_miss;
      Got g = get(key);
      int64_t n = model.newest(key);
      if (g.hit) {
        ++hits;
        ASSERT_GE(n, 0) << "returned data never stored";
        const Stored &s = model.stored()[n];
        ASSERT_EQ(g.data, s.data) << "not the newest data stored under the key";
        ASSERT_EQ(g.flag, s.flag);
        ASSERT_EQ(g.ttl, std::min<int64_t>(s.expiry - now, 604800));
        ASSERT_GT(g.ttl, 0);
        ASSERT_EQ(cache_hit, h + 1);
        ASSERT_EQ(cache_miss, m);
      } else if (g.flag >= 0) {
        ++expired;
        ASSERT_GE(n, 0);
        const Stored &s = model.stored()[n];
        ASSERT_EQ(g.flag, s.flag);
        ASSERT_LE(s.expiry, now);
        ASSERT_EQ(g.ttl, 0);
        ASSERT_EQ(cache_hit, h);
        ASSERT_EQ(cache_miss, m);
      } else {
        ++misses;
        ASSERT_FALSE(n >= 0 && model.must_be_present(n)) << "entry lost while it should fit";
        ASSERT_EQ(cache_miss, m + 1);
        ASSERT_EQ(cache_hit, h);
      }
    }

    // The live entries are exactly the newest stored ones, in order.
    ::testing::AssertionResult ok = ::testing::AssertionSuccess();
    std::vector<Entry> live = check_area(&ok);
    ASSERT_TRUE(ok) << "after op " << op;
    const auto &all = model.stored();
    ASSERT_LE(live.size(), all.size());
    for (size_t i = 0; i < live.size(); ++i)
      ASSERT_EQ(live[i].key, all[all.size() - live.size() + i].key) << "eviction out of order";
  }
  // The run must have exercised every outcome.
  EXPECT_GT(hits, 0);
  EXPECT_GT(misses, 0);
  EXPECT_GT(expired, 0);
}

TEST(CacheModel, RandomOperationsMatchModel) {
  for (uint32_t size : {100u, 600u, 1500u, 5000u})
    for (uint32_t seed : {1u, 2u, 3u}) run(size, seed, 4000);
  cache_testing_clock(-1);
}

}  // namespace
