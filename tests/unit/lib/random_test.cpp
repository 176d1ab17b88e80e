/*
 * Tests the random helpers: randombytes reading the kernel device, randomstream producing bytes
 * and 64-bit words, and randommod drawing values below a bound. Checks look at coverage and rough
 * balance rather than exact values, with limits loose enough that correct code fails only by
 * extremely unlikely chance. One test walks /proc/self/fd to show that the device descriptor stays
 * open after use and is marked close-on-exec.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/randombytes.h"
#include "lib/randommod.h"
#include "lib/randomstream.h"

namespace {

TEST(Randombytes, SourceName) {
  EXPECT_STREQ(randombytes_internal_source(), "kernel-devurandom");
}

TEST(Randombytes, FillsEveryByteAcrossReadChunks) {
  // Larger than one read: the tail must be filled too.
  const size_t n = 1048576 + 4096;
  // The 16 extra zero bytes past n act as a guard against overrun.
  std::vector<unsigned char> a(n + 16, 0), b(n + 16, 0);
  randombytes_internal_void_voidstar_longlong(a.data(), static_cast<int64_t>(n));
  randombytes_internal_void_voidstar_longlong(b.data(), static_cast<int64_t>(n));
  auto nonzero = [](auto first, auto last) {
    return std::any_of(first, last, [](unsigned char c) { return c != 0; });
  };
  // Some nonzero byte must occur in the first and in the last 64 bytes; 64 zero bytes by chance
  // has probability 2^-512.
  EXPECT_TRUE(nonzero(a.begin(), a.begin() + 64));
  EXPECT_TRUE(nonzero(a.begin() + n - 64, a.begin() + n));
  EXPECT_FALSE(nonzero(a.begin() + n, a.end()));  // nothing past the end
  // Two separate calls must give different output.
  EXPECT_NE(std::memcmp(a.data(), b.data(), n), 0);
}

TEST(Randombytes, NothingRequestedWritesNothing) {
  std::array<unsigned char, 8> buf{};
  buf.fill(0x5a);
  randombytes_internal_void_voidstar_longlong(buf.data(), 0);
  // A negative count also writes nothing.
  randombytes_internal_void_voidstar_longlong(buf.data(), -5);
  for (unsigned char c : buf) EXPECT_EQ(c, 0x5a);
}

TEST(Randombytes, DeviceIsKeptOpenCloseOnExec) {
  unsigned char x[4];
  // One call makes sure the device has been opened before the scan.
  randombytes_internal_void_voidstar_longlong(x, sizeof x);
  int found = 0;
  DIR *d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    // Skips the . and .. entries.
    if (e->d_name[0] == '.') continue;
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    char target[256] = {};
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target) != "/dev/urandom") continue;
    int fd = std::atoi(e->d_name);
    // The directory stream's own descriptor is skipped.
    if (fd == dirfd(d)) continue;
    ++found;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  closedir(d);
  // Exactly one descriptor, so the device is opened once and reused, not left open once per call.
  EXPECT_EQ(found, 1);
}

TEST(Randomstream, FillsEveryByteAcrossRefillsAndNeverRepeats) {
  // Several refills of the generator, in odd-sized pieces.
  std::vector<unsigned char> a(5000, 0), b(5000, 0);
  // 37-byte pieces; the last is 5000 - 37 * 135 = 5 bytes.
  for (size_t off = 0; off < a.size(); off += 37)
    randomstream_bytes(a.data() + off, static_cast<int64_t>(std::min<size_t>(37, a.size() - off)));
  randomstream_bytes(b.data(), static_cast<int64_t>(b.size()));
  EXPECT_NE(a, b);
  // No run of 16 zero bytes anywhere (2^-128 per place by chance).
  for (const auto *v : {&a, &b})
    for (size_t i = 0; i + 16 <= v->size(); i += 16)
      EXPECT_TRUE(std::any_of(v->begin() + i, v->begin() + i + 16, [](unsigned char c) { return c; }));
  // Zero and negative lengths are only called here; nothing checks the buffer afterwards.
  randomstream_bytes(a.data(), 0);
  randomstream_bytes(a.data(), -3);
  // Every bit position is set about half the time.
  int ones[64] = {};
  // 2000 draws give an expected 1000 ones per bit with a standard deviation near 22, so 800 and
  // 1200 are about nine deviations away.
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = randomstream_u64();
    for (int k = 0; k < 64; ++k) ones[k] += static_cast<int>(v >> k & 1);
  }
  for (int k = 0; k < 64; ++k) {
    EXPECT_GT(ones[k], 800) << k;
    EXPECT_LT(ones[k], 1200) << k;
  }
}

TEST(Randommod, SmallBounds) {
  // Any bound of 1 or below, down to INT64_MIN, yields 0.
  for (int64_t n : {int64_t{1}, int64_t{0}, int64_t{-1}, int64_t{-1000}, INT64_MIN})
    EXPECT_EQ(randommod(n), 0) << n;
  bool seen[2] = {false, false};
  for (int i = 0; i < 200; ++i) {
    int64_t r = randommod(2);
    ASSERT_TRUE(r == 0 || r == 1) << r;
    // r is already checked to be 0 or 1, so the index stays in range.
    seen[r] = true;
  }
  EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(Randommod, SevenStaysInRangeAndCoversIt) {
  int count[7] = {};
  for (int i = 0; i < 7000; ++i) {
    int64_t r = randommod(7);
    ASSERT_GE(r, 0);
    ASSERT_LT(r, 7);
    ++count[r];
  }
  // Expected 1000 each; 700 is more than nine standard deviations away.
  for (int c : count) EXPECT_GT(c, 700);
}

TEST(Randommod, LargeBoundsStayInRangeAndReachTheTop) {
  // Port choice and beyond, up to the largest signed value.
  for (int64_t n : {int64_t{64510}, int64_t{1} << 40, (int64_t{1} << 56) + 3, INT64_MAX}) {
    SCOPED_TRACE(n);
    // Counts draws in the upper half; the expected count is 200 of 400 with a deviation of 10, so
    // 100 to 300 rejects a generator that never reaches the top of a large range.
    int high = 0;
    for (int i = 0; i < 400; ++i) {
      int64_t r = randommod(n);
      ASSERT_GE(r, 0);
      ASSERT_LT(r, n);
      if (r >= n / 2) ++high;
    }
    EXPECT_GT(high, 100);
    EXPECT_LT(high, 300);
  }
}

}  // namespace
