#include "cache/cache.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/alloc.h"
#include "lib/buffer.h"
#include "lib/byte.h"
#include "lib/die.h"
#include "lib/open_read.h"
#include "lib/open_trunc.h"
#include "lib/randombytes.h"
#include "lib/seconds.h"

uint64_t cache_motion = 0;
uint64_t cache_hit = 0;
uint64_t cache_miss = 0;

namespace {

constexpr int64_t kMinSize = 100;
constexpr int64_t kMaxSize = 3000000000;
constexpr uint64_t kMaxKey = 1000;
constexpr uint64_t kMaxData = 1000000;
constexpr int64_t kMaxTtl = 604800;
constexpr int kMaxWalk = 101;

// An entry in the area: link word, key length, data length, 7-byte expiry,
// flag, key, data. A dump record is the same without the link word.
enum : uint32_t {
  kLink = 0,
  kKeyLen = 4,
  kDataLen = 8,
  kExpiry = 12,
  kFlag = 19,
  kEntryHeader = 20,
  kRecordHeader = kEntryHeader - 4,
};
static_assert(kFlag + 1 == kEntryHeader);
static_assert(kMaxKey + kMaxData + kEntryHeader < UINT32_MAX);
static_assert(static_cast<uint64_t>(kMaxSize) < UINT32_MAX);

constexpr char kDump[] = "dump/dnsdata";
constexpr char kDumpTmp[] = "dump/dnsdata.tmp";
constexpr int64_t kDumpBuffer = 8096;

unsigned char *x = nullptr;
uint32_t size = 0;
uint32_t hsize = 0;
uint32_t writer = 0;
uint32_t oldest = 0;
uint32_t unused = 0;
unsigned char hashkey[16];
int64_t fixedclock = -1;

[[noreturn]] void corrupt() { die_9(111, nullptr); }

int64_t now() { return fixedclock >= 0 ? fixedclock : seconds(); }

uint32_t unpack4(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void pack4(unsigned char *p, uint32_t u) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

uint64_t unpack7(const unsigned char *p) {
  uint64_t u = 0;
  for (int i = 6; i >= 0; --i) u = (u << 8) | p[i];
  return u;
}

void pack7(unsigned char *p, uint64_t u) {
  for (int i = 0; i < 7; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// Words of the area, each access checked against its end.
uint32_t get4(uint64_t pos) {
  if (pos + 4 > size) corrupt();
  return unpack4(x + pos);
}

void set4(uint64_t pos, uint32_t u) {
  if (pos + 4 > size) corrupt();
  pack4(x + pos, u);
}

// Checks that the entry at pos lies wholly inside the ring; returns its end.
uint32_t entry_end(uint64_t pos) {
  if (pos < hsize || pos + kEntryHeader > size) corrupt();
  uint64_t end = pos + kEntryHeader + get4(pos + kKeyLen) + get4(pos + kDataLen);
  if (end > size) corrupt();
  return static_cast<uint32_t>(end);
}

uint32_t slot(const void *key, uint64_t keylen) {
  unsigned char h[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(h, static_cast<const unsigned char *>(key), keylen, hashkey);
  return unpack4(h) & (hsize - 4);
}

// The newest entry with the key among the first 101 of its chain, or 0.
uint32_t find(const void *key, uint32_t keylen) {
  uint32_t prev = slot(key, keylen);
  uint32_t pos = get4(prev);
  for (int i = 0; pos && i < kMaxWalk; ++i) {
    entry_end(pos);
    // Keys are names and types, nothing secret: a plain comparison will do.
    if (get4(pos + kKeyLen) == keylen && __builtin_memcmp(x + pos + kEntryHeader, key, keylen) == 0)
      return pos;
    uint32_t next = get4(pos + kLink) ^ prev;
    prev = pos;
    pos = next;
  }
  return 0;
}

// Drops the entry at oldest, the last of its chain: its link word names its
// predecessor, which becomes the end of the chain (or the slot becomes empty).
void drop_oldest() {
  uint32_t end = entry_end(oldest);
  uint32_t prev = get4(oldest + kLink);
  set4(prev, get4(prev) ^ oldest);
  oldest = end;
  if (oldest > unused) corrupt();
  if (oldest == unused) oldest = unused = size;
}

int closefail(int fd) {
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

// Servfail markers, shared keys and name errors (types 0x00fc and 0x00ff):
// made by the engine from live answers only, never written to or read from a
// dump, where anyone who can write the file could plant them.
bool privatekey(const unsigned char *key, uint64_t keylen) {
  return keylen >= 2 && key[0] == 0 && (key[1] == 0xfc || key[1] == 0xff);
}

// Puts the records of the entries from pos up to end, leaving out private
// keys and entries shadowed by a newer one with the same key: loaded back,
// those would answer where the cache itself no longer does.
int dump_range(buffer *b, uint32_t pos, uint32_t end) {
  while (pos < end) {
    uint32_t next = entry_end(pos);
    if (next > end) corrupt();
    const unsigned char *key = x + pos + kEntryHeader;
    uint32_t keylen = get4(pos + kKeyLen);
    bool hidden = privatekey(key, keylen);
    uint32_t newest = hidden ? 0 : find(key, keylen);
    if (!hidden && (newest == pos || newest == 0) &&
        buffer_put(b, x + pos + 4, next - pos - 4) == -1)
      return -1;
    pos = next;
  }
  return 0;
}

}  // namespace

int cache_init(int64_t n) {
  randombytes_internal_void_voidstar_longlong(hashkey, sizeof hashkey);
  if (x) {
    alloc_free(x);
    x = nullptr;
  }
  if (n < kMinSize) n = kMinSize;
  if (n > kMaxSize) n = kMaxSize;
  size = static_cast<uint32_t>(n);
  hsize = 4;
  while (hsize <= size / 32) hsize <<= 1;
  x = static_cast<unsigned char *>(alloc(size));
  if (!x) return 0;
  byte_zero(x, size);
  writer = hsize;
  oldest = size;
  unused = size;
  return 1;
}

void cache_set(const void *key, uint64_t keylen, const void *data, uint64_t datalen, int64_t ttl,
               unsigned char flag) {
  if (!x || ttl <= 0 || datalen > kMaxData || keylen > kMaxKey) return;
  if (ttl > kMaxTtl) ttl = kMaxTtl;
  uint32_t e = static_cast<uint32_t>(keylen + datalen + kEntryHeader);
  // An entry larger than the ring can never be stored; return before the
  // room-making below would flush every other entry for nothing.
  if (e > size - hsize) return;

  while (static_cast<uint64_t>(writer) + e > oldest) {
    if (oldest == unused) {
      if (writer <= hsize) return;
      unused = writer;
      oldest = hsize;
      writer = hsize;
    }
    drop_oldest();
  }

  uint32_t s = slot(key, keylen);
  uint32_t h = get4(s);
  if (h) set4(h, get4(h) ^ writer ^ s);

  if (static_cast<uint64_t>(writer) + e > size) corrupt();
  unsigned char *p = x + writer;
  pack4(p + kLink, h ^ s);
  pack4(p + kKeyLen, static_cast<uint32_t>(keylen));
  pack4(p + kDataLen, static_cast<uint32_t>(datalen));
  pack7(p + kExpiry, static_cast<uint64_t>(now() + ttl));
  p[kFlag] = flag;
  byte_copy(p + kEntryHeader, static_cast<int64_t>(keylen), key);
  byte_copy(p + kEntryHeader + keylen, static_cast<int64_t>(datalen), data);

  set4(s, writer);
  writer += e;
  cache_motion += e;
}

unsigned char *cache_get(const void *key, int64_t keylen, uint64_t *datalen, int64_t *ttl,
                         unsigned char *flag) {
  if (!x || keylen < 0 || static_cast<uint64_t>(keylen) > kMaxKey) return nullptr;
  *ttl = 0;
  uint32_t pos = find(key, static_cast<uint32_t>(keylen));
  if (!pos) {
    ++cache_miss;
    return nullptr;
  }
  if (flag) *flag = x[pos + kFlag];
  int64_t r = static_cast<int64_t>(unpack7(x + pos + kExpiry)) - now();
  if (r <= 0) return nullptr;
  *ttl = r < kMaxTtl ? r : kMaxTtl;
  *datalen = get4(pos + kDataLen);
  ++cache_hit;
  return x + pos + kEntryHeader + keylen;
}

int cache_dump() {
  // Without an area there is nothing to save: keep the previous dump.
  if (!x) {
    errno = EINVAL;
    return -1;
  }
  int fd = open_trunc(kDumpTmp);
  if (fd == -1) return -1;
  // Private before anything is written: the cache tells what clients asked.
  if (chmod(kDumpTmp, 0600) == -1) return closefail(fd);

  unsigned char space[kDumpBuffer];
  buffer b;
  buffer_init(&b, buffer_unixwrite, fd, space, sizeof space);
  if (dump_range(&b, oldest, unused) == -1) return closefail(fd);
  if (dump_range(&b, hsize, writer) == -1) return closefail(fd);
  if (buffer_flush(&b) == -1) return closefail(fd);
  if (fsync(fd) == -1) return closefail(fd);
  if (close(fd) == -1) return -1;
  if (rename(kDumpTmp, kDump) == -1) return -1;
  return 0;
}

int cache_load() {
  int fd = open_read(kDump);
  if (fd == -1) return errno == ENOENT ? 0 : -1;
  struct stat st;
  if (fstat(fd, &st) == -1) return closefail(fd);
  if (st.st_size <= 0) {
    close(fd);
    return 0;
  }
  uint64_t len = static_cast<uint64_t>(st.st_size);
  void *map = mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return closefail(fd);
  const unsigned char *file = static_cast<const unsigned char *>(map);

  int64_t t = now();
  uint64_t pos = 0;
  while (pos + kRecordHeader <= len) {
    const unsigned char *r = file + pos;
    uint64_t keylen = unpack4(r);
    uint64_t datalen = unpack4(r + 4);
    uint64_t end = pos + kRecordHeader + keylen + datalen;
    if (end > len) break;
    int64_t remaining = static_cast<int64_t>(unpack7(r + 8)) - t;
    if (remaining > 0 && !privatekey(r + kRecordHeader, keylen))
      cache_set(r + kRecordHeader, keylen, r + kRecordHeader + keylen, datalen, remaining, r[15]);
    pos = end;
  }

  munmap(map, len);
  close(fd);
  return 0;
}

void cache_clean() {
  unlink(kDump);
  die_9(0, nullptr);
}

void cache_testing_get(cache_testing_state *st) {
  st->area = x;
  st->size = size;
  st->hsize = hsize;
  st->writer = writer;
  st->oldest = oldest;
  st->unused = unused;
  byte_copy(st->hashkey, sizeof hashkey, hashkey);
}

void cache_testing_clock(int64_t t) { fixedclock = t; }
