// Allocator tests. The allocator's state (arena, ceiling, registry) is
// process-wide, so the scenarios that depend on exact state run in a fresh
// copy of this test binary: the child is started with VORNEX_ALLOC_SCENARIO
// set, runs the scenario from a static initializer before any other code
// has allocated, and exits with 0 (pass), 77 (skip) or 1 (fail).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/alloc.h"
#include "lib/purge.h"

#if defined(__SANITIZE_ADDRESS__)
#define VX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_ASAN 1
#endif
#endif
#ifdef VX_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kSkip = 77;

#define CHECK(cond)                                                          \
  do {                                                                       \
    if (!(cond)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                   \
      _exit(1);                                                              \
    }                                                                        \
  } while (0)

bool allzero(const unsigned char *p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

uint64_t header_size(const void *payload) {
  const auto *h = static_cast<const unsigned char *>(payload) - 16;
  uint64_t v = 0;
  for (int k = 7; k >= 0; --k) v = v << 8 | h[k];
  return v;
}

// Copies bytes of a block that has just been released to the C heap, for
// checking that the allocator wiped it first.
void peek_released(const unsigned char *p, uint64_t n, unsigned char *copy) {
#ifdef VX_ASAN
  __asan_unpoison_memory_region(p, n);
#endif
  for (uint64_t i = 0; i < n; ++i) copy[i] = p[i];
#ifdef VX_ASAN
  __asan_poison_memory_region(p, n);
#endif
}

// Fresh process: the arena is whole and the ceiling undetermined.
void scenario_arena() {
  auto *p0 = static_cast<unsigned char *>(alloc(0));
  CHECK(p0 != nullptr);
  CHECK(reinterpret_cast<uintptr_t>(p0) % 16 == 0);
  CHECK(allzero(p0, 16));
  unsigned char *arena = p0 + 16 - 8192;  // blocks are carved from the top

  errno = 0;
  CHECK(alloc(4000000001ULL) == nullptr);
  CHECK(errno == ENOMEM);
  // No single request above 3999999983 bytes fits under the 4000000000 ceiling.
  errno = 0;
  CHECK(alloc(3999999984ULL) == nullptr);
  CHECK(errno == ENOMEM);

  // The failures left the arena untouched; sizes round up to the next
  // multiple of 16 strictly above the request.
  auto *p1 = static_cast<unsigned char *>(alloc(15));
  CHECK(p1 == p0 - 16);
  auto *p2 = static_cast<unsigned char *>(alloc(16));
  CHECK(p2 == p1 - 32);
  std::memset(p1, 0xaa, 16);

  // Spend the rest of the arena exactly: 8192 - 64 bytes remain.
  auto *p3 = static_cast<unsigned char *>(alloc(8192 - 64 - 1));
  CHECK(p3 == arena);
  CHECK(allzero(p3, 8192 - 64));

  // Arena pointers are never reclaimed or wiped by alloc_free.
  alloc_free(p1);
  alloc_free(p3);
  CHECK(p1[0] == 0xaa && p1[15] == 0xaa);

  // Unknown and null pointers are ignored.
  alloc_free(nullptr);
  int local = 0;
  alloc_free(&local);

  // The arena is spent: even a tiny request goes to the heap now.
  auto *h1 = static_cast<unsigned char *>(alloc(1));
  CHECK(h1 != nullptr);
  CHECK(!(h1 >= arena && h1 < arena + 8192));
  CHECK(reinterpret_cast<uintptr_t>(h1) % 16 == 0);
  CHECK(header_size(h1) == 32);
  CHECK(allzero(h1 - 8, 8));  // second header word
  CHECK(allzero(h1, 16));
  alloc_free(h1 + 16);  // inside a block but not a block: ignored
  h1[0] = 1;

  // A released heap block is wiped before the C heap gets it back. A guard
  // block keeps it from merging with the heap's top; the C heap may reuse the
  // first payload bytes for its own links, so those are not examined.
  constexpr uint64_t kSize = 200;
  auto *h2 = static_cast<unsigned char *>(alloc(kSize));
  auto *guard = static_cast<unsigned char *>(alloc(kSize));
  CHECK(h2 && guard);
  CHECK(header_size(h2) == 224);
  std::memset(h2, 0x5c, kSize);
  alloc_free(h2);
  unsigned char copy[224];
  peek_released(h2 - 16, 224, copy);
  CHECK(allzero(copy + 32, 224 - 32));

  // Freeing again is harmless: the pointer is no longer known.
  alloc_free(h2);

  // alloc_freeall releases every heap block and wipes the arena.
  std::memset(p2, 0x77, 32);
  alloc_freeall();
  CHECK(allzero(arena, 8192));
  alloc_free(h1);     // already released: must be ignored
  alloc_free(guard);  // likewise
  auto *h3 = static_cast<unsigned char *>(alloc(40));
  CHECK(h3 != nullptr);
  CHECK(!(h3 >= arena && h3 < arena + 8192));
  CHECK(allzero(h3, 48));
  alloc_free(h3);
}

void setsoft(rlim_t v) {
  struct rlimit r;
  CHECK(getrlimit(RLIMIT_DATA, &r) == 0);
  r.rlim_cur = v;
  CHECK(setrlimit(RLIMIT_DATA, &r) == 0);
}

// Fresh process: the ceiling is taken from RLIMIT_DATA at the first heap
// allocation and kept, even when the limit is raised afterwards.
void scenario_ceiling() {
  constexpr uint64_t kMiB = 1 << 20;
  struct rlimit r;
  CHECK(getrlimit(RLIMIT_DATA, &r) == 0);
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < 16 * kMiB) _exit(kSkip);
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur < 16 * kMiB) _exit(kSkip);
  rlim_t original = r.rlim_cur;

  setsoft(16 * kMiB);
  errno = 0;
  CHECK(alloc(20 * kMiB) == nullptr);
  CHECK(errno == ENOMEM);
  setsoft(original);  // the C heap could serve more from here on

  void *a = alloc(8 * kMiB);
  CHECK(a != nullptr);
  errno = 0;
  CHECK(alloc(8 * kMiB) == nullptr);  // 2 * (8 MiB + 32) > 16 MiB
  CHECK(errno == ENOMEM);
  void *b = alloc(7 * kMiB);  // still under the ceiling
  CHECK(b != nullptr);
  alloc_free(a);
  a = alloc(8 * kMiB);  // the freed bytes count again
  CHECK(a != nullptr);
  alloc_free(a);
  alloc_free(b);
  a = alloc(16 * kMiB - 32);  // raised size + header exactly at the ceiling
  CHECK(a != nullptr);
  CHECK(header_size(a) == 16 * kMiB);
  alloc_free(a);
  CHECK(alloc(16 * kMiB - 16) == nullptr);
}

struct Runner {
  Runner() {
    const char *s = std::getenv("VORNEX_ALLOC_SCENARIO");
    if (!s) return;
    std::string name = s;
    if (name == "arena") scenario_arena();
    else if (name == "ceiling") scenario_ceiling();
    else _exit(2);
    _exit(0);
  }
} runner;

int run_scenario(const char *name) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("VORNEX_ALLOC_SCENARIO", name, 1);
    char self[] = "/proc/self/exe";
    char *argv[] = {self, nullptr};
    execv(self, argv);
    _exit(3);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (!WIFEXITED(status)) return 1000 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

TEST(Alloc, ArenaThenHeapInFreshProcess) { EXPECT_EQ(run_scenario("arena"), 0); }

TEST(Alloc, CeilingFromResourceLimitInFreshProcess) {
  int rc = run_scenario("ceiling");
  if (rc == kSkip) GTEST_SKIP() << "RLIMIT_DATA is already below 16 MiB";
  EXPECT_EQ(rc, 0);
}

// Requests above the arena always take the heap path, whatever the state.
TEST(Alloc, ManyHeapBlocksAreDistinctZeroAndFreeInAnyOrder) {
  std::vector<unsigned char *> blocks;
  std::set<unsigned char *> seen;
  for (int i = 0; i < 200; ++i) {
    auto *p = static_cast<unsigned char *>(alloc(8193 + static_cast<uint64_t>(i)));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    ASSERT_TRUE(allzero(p, 8193 + static_cast<uint64_t>(i)));
    ASSERT_TRUE(seen.insert(p).second);
    EXPECT_EQ(header_size(p), (8193 + static_cast<uint64_t>(i)) / 16 * 16 + 32);
    std::memset(p, i & 0xff, 8193 + static_cast<uint64_t>(i));
    blocks.push_back(p);
  }
  // Free every third, then the rest from the end; each block keeps its own
  // content until it is freed.
  for (size_t i = 0; i < blocks.size(); i += 3) {
    alloc_free(blocks[i]);
    blocks[i] = nullptr;
  }
  for (size_t i = blocks.size(); i-- > 0;) {
    if (!blocks[i]) continue;
    EXPECT_EQ(blocks[i][8192], static_cast<unsigned char>(i & 0xff));
    alloc_free(blocks[i]);
  }
}

TEST(Alloc, OversizedRequestFails) {
  errno = 0;
  EXPECT_EQ(alloc(4000000001ULL), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(alloc(UINT64_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(Purge, ZeroesExactlyTheRange) {
  unsigned char b[32];
  std::memset(b, 0xff, sizeof b);
  purge(b + 4, 20);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(b[i], (i >= 4 && i < 24) ? 0 : 0xff) << i;
  purge(b, 0);
  purge(b, -5);
  EXPECT_EQ(b[0], 0xff);
}

}  // namespace
