// cache_get hits and misses and cache_set with eviction on the daemon's
// default 10000000-byte cache, filled to capacity with resolver-like keys
// (2-byte type + 10 to 40 byte wire-form name) and 4 to 200 bytes of data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cache/cache.h"

namespace {

constexpr int64_t kCacheSize = 10000000;
constexpr int64_t kTtl = 86400;

struct Item {
  std::string key, data;
};

class Workload {
 public:
  Workload() : rng_(12345) {
    if (cache_init(kCacheSize) != 1) std::abort();
    cache_testing_state st;
    cache_testing_get(&st);
    uint64_t ring = st.size - st.hsize;

    // Fill past two full turns of the ring: the cache is at capacity and
    // every further insertion evicts.
    std::vector<Item> inserted;
    uint64_t written = 0;
    while (written < 2 * ring) {
      inserted.push_back(item());
      const Item &it = inserted.back();
      cache_set(it.key.data(), it.key.size(), it.data.data(), it.data.size(), kTtl, 0);
      written += 20 + it.key.size() + it.data.size();
    }
    // Keys certainly still present: the newest ones whose entries, plus the
    // largest possible wrap gap, fit in the ring.
    uint64_t bytes = 20 + 2 + 40 + 200;
    for (size_t i = inserted.size(); i-- > 0;) {
      bytes += 20 + inserted[i].key.size() + inserted[i].data.size();
      if (bytes > ring) break;
      present.push_back(inserted[i].key);
    }
    for (int i = 0; i < 100000; ++i) absent.push_back(item().key);
    for (int i = 0; i < 200000; ++i) fresh.push_back(item());
  }

  std::vector<std::string> present, absent;
  std::vector<Item> fresh;

 private:
  uint64_t pick(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }

  // A name's wire form of exactly n bytes (n >= 3): labels of 1 to 20
  // lower-case letters or digits, then the root label.
  std::string name(size_t n) {
    std::string out;
    size_t left = n - 1;  // bytes of labels, each with its length byte
    while (left > 0) {
      size_t len = left <= 21 ? left - 1 : pick(1, std::min<size_t>(20, left - 3));
      out.push_back(static_cast<char>(len));
      for (size_t i = 0; i < len; ++i)
        out.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[pick(0, 35)]);
      left -= len + 1;
    }
    out.push_back('\0');
    return out;
  }

  Item item() {
    static constexpr uint16_t types[] = {1, 2, 5, 12, 15, 16, 28};
    uint16_t t = types[pick(0, 6)];
    std::string key{static_cast<char>(t >> 8), static_cast<char>(t & 0xff)};
    key += name(pick(10, 40));
    std::string data(pick(4, 200), '\0');
    for (char &c : data) c = static_cast<char>(pick(0, 255));
    return {key, data};
  }

  std::mt19937_64 rng_;
};

Workload &workload() {
  static Workload w;
  return w;
}

// Looks the keys up round robin; hit tells whether every lookup must hit.
void lookups(benchmark::State &state, const std::vector<std::string> &keys, bool hit) {
  size_t i = 0;
  uint64_t dlen;
  int64_t ttl;
  for (auto _ : state) {
    const std::string &k = keys[i];
    unsigned char *p = cache_get(k.data(), static_cast<int64_t>(k.size()), &dlen, &ttl, nullptr);
    if ((p != nullptr) != hit) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(p);
    if (++i == keys.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["keys"] = static_cast<double>(keys.size());
}

void BM_CacheGetHit(benchmark::State &state) { lookups(state, workload().present, true); }
BENCHMARK(BM_CacheGetHit);

void BM_CacheGetMiss(benchmark::State &state) { lookups(state, workload().absent, false); }
BENCHMARK(BM_CacheGetMiss);

// Runs last: it changes the cache's content.
void BM_CacheSetEvict(benchmark::State &state) {
  const auto &items = workload().fresh;
  size_t i = 0;
  for (auto _ : state) {
    const Item &it = items[i];
    cache_set(it.key.data(), it.key.size(), it.data.data(), it.data.size(), kTtl, 0);
    if (++i == items.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CacheSetEvict);

}  // namespace

BENCHMARK_MAIN();
