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
void **ptr = nullptr;
int64_t ptrlen = 0;
int64_t ptralloc = 0;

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

void release(int64_t i) {
  unsigned char *payload = static_cast<unsigned char *>(ptr[i]);
  ptr[i] = ptr[ptrlen - 1];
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
  if (ptralloc < ptrlen + 1) {
    int64_t c = ptralloc;
    while (c < ptrlen + 1) c = 2 * c + 1;
    void **np = static_cast<void **>(std::malloc(static_cast<size_t>(c) * sizeof(void *)));
    if (!np) {
      allocated -= b;
      std::free(block);
      errno = ENOMEM;
      return nullptr;
    }
    for (int64_t i = 0; i < ptrlen; ++i) np[i] = ptr[i];
    std::free(ptr);
    ptr = np;
    ptralloc = c;
  }
  ptr[ptrlen++] = block + 16;
  return block + 16;
}

void alloc_free(void *p) {
  if (!p || inarena(p)) return;
  // Newest first: most blocks are short-lived names.
  for (int64_t i = ptrlen - 1; i >= 0; --i) {
    if (ptr[i] == p) {
      release(i);
      return;
    }
  }
}

void alloc_freeall() {
  while (ptrlen > 0) release(0);
  std::free(ptr);
  ptr = nullptr;
  ptrlen = 0;
  ptralloc = 0;
  purge(realspace, kArena);
}
