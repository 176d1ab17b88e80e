#pragma once
#include <cstdint>

// The resolver's cache: one fixed area holding a hash table of chains in front
// of a first-in-first-out ring of entries. Keys and data are opaque bytes.

// Totals since start: bytes of entries written (headers included), lookups
// that returned data, lookups that found no entry with the key.
extern uint64_t cache_motion;
extern uint64_t cache_hit;
extern uint64_t cache_miss;

// Releases any previous area and starts an empty cache of n bytes (clamped to
// 100..3000000000) under a fresh hash key. 1, or 0 (errno ENOMEM) when the area
// cannot be allocated; the cache then has no area.
[[nodiscard]] int cache_init(int64_t n);

// Stores the entry, shadowing any older one with the same key. Silently stores
// nothing when ttl <= 0, keylen > 1000, datalen > 1000000, the entry is larger
// than the ring, or there is no area. ttl is cut to 604800 seconds.
void cache_set(const void *key, uint64_t keylen, const void *data, uint64_t datalen, int64_t ttl,
               unsigned char flag);

// The data of the newest entry with the key, or null. On a hit *datalen and
// *ttl (remaining seconds, at most 604800) are set. The pointer is valid until
// the next cache_set or cache_init. When an entry with the key is found, its
// flag byte is stored through flag (if not null) even if the entry has
// expired. An entry that has expired gives null and counts neither as a hit
// nor as a miss.
[[nodiscard]] unsigned char *cache_get(const void *key, int64_t keylen, uint64_t *datalen,
                                       int64_t *ttl, unsigned char *flag);

// Writes the cache to "dump/dnsdata" through "dump/dnsdata.tmp" (mode 0600,
// synced, then renamed). 0, or -1 with errno; a failure leaves the previous
// dump alone.
[[nodiscard]] int cache_dump();

// Loads "dump/dnsdata", dropping expired records and those with private keys
// (first bytes 0x00 0xfc or 0x00 0xff). 0 when loaded or when there
// is no dump; -1 with errno when it exists but cannot be opened or mapped.
[[nodiscard]] int cache_load();

// Removes "dump/dnsdata" and ends the process with status 0.
[[noreturn]] void cache_clean();

// For tests only; the daemon never calls these.
struct cache_testing_state {
  unsigned char *area;  // null when there is no area
  uint32_t size;
  uint32_t hsize;
  uint32_t writer;
  uint32_t oldest;
  uint32_t unused;
  unsigned char hashkey[16];
};
void cache_testing_get(cache_testing_state *st);
// t >= 0: the cache's clock reads t seconds from now on; t < 0: the real clock.
void cache_testing_clock(int64_t t);
