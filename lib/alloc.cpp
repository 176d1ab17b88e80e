#include "lib/alloc.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>

#include "lib/byte.h"
#include "lib/purge.h"

namespace {

constexpr uint64_t kMaxRequest = 4000000000ULL;
constexpr int64_t kArena = 8192;

alignas(16) unsigned char realspace[kArena];
int64_t avail = kArena;
int64_t limit = -1;
uint64_t allocated = 0;

// The registry of heap blocks: an open-addressing hash set of payload
// pointers (a power-of-two table, linear probing; a freed entry leaves a
// tombstone), so that a block is found in constant time whatever the number
// of blocks alive, and a pointer the registry does not know is told apart
// without reading memory around it.
void **ptr = nullptr;
uint64_t ptrsize = 0;  // entries in the table: 0 or a power of two
uint64_t ptrlen = 0;   // live entries
uint64_t ptrused = 0;  // live entries and tombstones
void *const kTomb = &ptrsize;  // never a payload pointer

uint64_t home(const void *p, uint64_t size) {
  uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p) >> 4) * 0x9e3779b97f4a7c15ULL;
  return (h >> 32) & (size - 1);
}

// The slot holding p, or size when p is not registered.
uint64_t lookup(const void *p) {
  if (!ptrsize) return 0;
  for (uint64_t i = home(p, ptrsize), n = 0; n < ptrsize; i = (i + 1) & (ptrsize - 1), ++n) {
    if (ptr[i] == p) return i;
    if (!ptr[i]) break;
  }
  return ptrsize;
}

void put(void **table, uint64_t size, void *p) {
  uint64_t i = home(p, size);
  while (table[i] && table[i] != kTomb) i = (i + 1) & (size - 1);
  table[i] = p;
}

// Room for one more entry: the table at most half full, tombstones counted.
bool reserve() {
  if (2 * (ptrused + 1) <= ptrsize) return true;
  uint64_t size = ptrsize ? ptrsize : 16;
  while (2 * (ptrlen + 1) > size / 2) size *= 2;
  void **table = static_cast<void **>(std::calloc(size, sizeof(void *)));
  if (!table) return false;
  for (uint64_t i = 0; i < ptrsize; ++i)
    if (ptr[i] && ptr[i] != kTomb) put(table, size, ptr[i]);
  std::free(ptr);
  ptr = table;
  ptrsize = size;
  ptrused = ptrlen;
  return true;
}

int64_t ceiling() {
  if (limit >= 0) return limit;
  struct rlimit r;
  uint64_t v = kMaxRequest;
  if (getrlimit(RLIMIT_DATA, &r) == 0) {
    uint64_t soft = r.rlim_cur, hard = r.rlim_max;
    uint64_t m = soft < hard ? soft : hard;
    if (m < v) v = m;
  }
  limit = static_cast<int64_t>(v);
  return limit;
}

bool inarena(const void *p) {
  auto a = reinterpret_cast<uintptr_t>(realspace);
  auto x = reinterpret_cast<uintptr_t>(p);
  return x >= a && x < a + kArena;
}

void release(uint64_t i) {
  unsigned char *payload = static_cast<unsigned char *>(ptr[i]);
  ptr[i] = kTomb;
  --ptrlen;
  unsigned char *block = payload - 16;
  uint64_t size = 0;
  for (int k = 7; k >= 0; --k) size = (size << 8) | block[k];
  allocated -= size;
  purge(block, static_cast<int64_t>(size));
  std::free(block);
}

}  // namespace

void *alloc(uint64_t n) {
  if (n > kMaxRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  uint64_t r = (n / 16 + 1) * 16;
  if (avail >= static_cast<int64_t>(r)) {
    avail -= static_cast<int64_t>(r);
    return realspace + avail;
  }
  uint64_t b = r + 16;
  if (allocated + b > static_cast<uint64_t>(ceiling())) {
    errno = ENOMEM;
    return nullptr;
  }
  unsigned char *block = static_cast<unsigned char *>(std::malloc(b));
  if (!block) {
    errno = ENOMEM;
    return nullptr;
  }
  allocated += b;
  byte_zero(block, static_cast<int64_t>(b));
  for (int k = 0; k < 8; ++k) block[k] = static_cast<unsigned char>(b >> (8 * k));
  if (!reserve()) {
    allocated -= b;
    std::free(block);
    errno = ENOMEM;
    return nullptr;
  }
  put(ptr, ptrsize, block + 16);
  ++ptrlen;
  ++ptrused;
  return block + 16;
}

void alloc_free(void *p) {
  if (!p || inarena(p)) return;
  uint64_t i = lookup(p);
  if (i < ptrsize) release(i);
}

void alloc_freeall() {
  for (uint64_t i = 0; i < ptrsize; ++i)
    if (ptr[i] && ptr[i] != kTomb) release(i);
  std::free(ptr);
  ptr = nullptr;
  ptrsize = 0;
  ptrlen = 0;
  ptrused = 0;
  purge(realspace, kArena);
}
