// Nonce generator: prefix bits of byte 0, a counter that only grows, and the
// TEA encryption of that counter (checked by decrypting it here).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "dns/dns_nonce.h"
#include "lib/nanoseconds.h"

// Clock seam: this definition replaces the library's nanoseconds() in the
// test binary (the archive member is then never linked). It reads the real
// clock unless a test pins a reading.
namespace {
std::optional<int64_t> fakeclock;
}

int64_t nanoseconds() {
  if (fakeclock) return *fakeclock;
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

namespace {

using Key = std::array<unsigned char, 16>;
using Nonce = std::array<unsigned char, 12>;

constexpr Key key1 = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                      0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
constexpr Key key2 = {0xa5, 0x5a, 0x0f, 0xf0, 0x11, 0x22, 0x33, 0x44,
                      0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc};
constexpr Key zerokey = {};

struct ClockGuard {
  ClockGuard() = default;
  ClockGuard(const ClockGuard &) = delete;
  ClockGuard &operator=(const ClockGuard &) = delete;
  ~ClockGuard() { fakeclock.reset(); }
};

uint32_t get32le(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reference TEA decryption (32 cycles) of bytes 4-11 of a nonce.
uint64_t counter_of(const Nonce &n, const Key &key) {
  uint32_t y = get32le(n.data() + 4), z = get32le(n.data() + 8);
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) k[i] = get32le(key.data() + 4 * i);
  uint32_t sum = 0x9E3779B9u * 32u;
  for (int i = 0; i < 32; ++i) {
    z -= ((y << 4) + k[2]) ^ (y + sum) ^ ((y >> 5) + k[3]);
    y -= ((z << 4) + k[0]) ^ (z + sum) ^ ((z >> 5) + k[1]);
    sum -= 0x9E3779B9u;
  }
  return static_cast<uint64_t>(z) << 32 | y;
}

Nonce make() {
  Nonce n{};
  dns_nonce(n.data());
  return n;
}

TEST(DnsNonce, TeaReferenceMatchesKnownVector) {
  // Guards the test's own decryption: TEA with the all-zero key encrypts the
  // all-zero block to 0x41ea3a0a 0x94baa940.
  Nonce n{};
  const unsigned char cipher[8] = {0x0a, 0x3a, 0xea, 0x41, 0x40, 0xa9, 0xba, 0x94};
  std::copy(cipher, cipher + 8, n.begin() + 4);
  EXPECT_EQ(counter_of(n, zerokey), 0u);
}

struct PrefixCase {
  const char *text;
  int result;
  unsigned mask;
  unsigned data;
};

// The free bits of byte 0 are random, the others carry the prefix.
TEST(DnsNonce, PrefixFixesTopBitsOfFirstByte) {
  const PrefixCase cases[] = {
      {nullptr, 1, 0xff, 0x00},    {"", 1, 0xff, 0x00},
      {"1", 1, 0x7f, 0x80},        {"0", 1, 0x7f, 0x00},
      {"0110", 1, 0x0f, 0x60},     {"10101010", 1, 0x00, 0xaa},
      {"11111111", 1, 0x00, 0xff}, {"00000000", 1, 0x00, 0x00},
      {"10101010x", 1, 0x00, 0xaa}, {"12", 1, 0x7f, 0x80},
      {"x1", 1, 0xff, 0x00},       {"1011 rest", 1, 0x0f, 0xb0},
      {"0000000", 1, 0x01, 0x00},  {"1111111", 1, 0x01, 0xfe},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    ASSERT_EQ(dns_nonce_init(c.text, key1.data()), c.result);
    unsigned all_and = 0xff, all_or = 0;
    for (int i = 0; i < 256; ++i) {
      Nonce n = make();
      all_and &= n[0];
      all_or |= n[0];
    }
    // Bits that varied are exactly the mask; the fixed bits are the data
    // (a free bit stays constant over 256 draws with probability 2^-255).
    EXPECT_EQ(all_and ^ all_or, c.mask);
    EXPECT_EQ(all_and & ~c.mask & 0xff, c.data);
  }
}

TEST(DnsNonce, NineBitDigitsAreRefusedAndChangeNothing) {
  ClockGuard g;
  fakeclock = 5000;
  ASSERT_EQ(dns_nonce_init("1", key1.data()), 1);
  for (const char *text : {"101010101", "000000000", "1111111110"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(dns_nonce_init(text, key2.data()), 0);
    for (int i = 0; i < 32; ++i) {
      Nonce n = make();
      EXPECT_EQ(n[0] & 0x80, 0x80);  // prefix "1" still in force
      // Key unchanged: the counter still decrypts with key1 into the
      // sequence that the refused call restarted at the clock reading.
      EXPECT_EQ(counter_of(n, key1), 5000u + 1 + i);
    }
  }
}

TEST(DnsNonce, CounterNeverGoesBack) {
  ClockGuard g;
  const uint64_t start = 1700000000000000000ull;
  fakeclock = static_cast<int64_t>(start);
  ASSERT_EQ(dns_nonce_init(nullptr, key1.data()), 1);
  EXPECT_EQ(counter_of(make(), key1), start + 1);
  // Same nanosecond: consecutive values.
  EXPECT_EQ(counter_of(make(), key1), start + 2);
  // Clock set back by an hour, and to zero: the counter keeps counting.
  fakeclock = static_cast<int64_t>(start - 3600000000000ull);
  EXPECT_EQ(counter_of(make(), key1), start + 3);
  fakeclock = 0;
  EXPECT_EQ(counter_of(make(), key1), start + 4);
  // Clock ahead: the counter jumps to it.
  fakeclock = static_cast<int64_t>(start + 1000);
  EXPECT_EQ(counter_of(make(), key1), start + 1001);
  fakeclock = static_cast<int64_t>(start + 1000);
  EXPECT_EQ(counter_of(make(), key1), start + 1002);
}

TEST(DnsNonce, UnreadableClockNeitherWrapsNorResets) {
  ClockGuard g;
  // A clock reading of -1 at start-up must not leave the generator looking
  // uninitialised (the first nonce would replace key and prefix).
  fakeclock = -1;
  ASSERT_EQ(dns_nonce_init("1", key1.data()), 1);
  uint64_t prev = counter_of(make(), key1);
  EXPECT_GT(prev, 0u);
  // Nor may -1 later be taken as the largest unsigned reading.
  fakeclock = 1000;
  prev = counter_of(make(), key1);
  EXPECT_EQ(prev, 1001u);
  fakeclock = -1;
  for (int i = 0; i < 3; ++i) {
    Nonce n = make();
    EXPECT_EQ(n[0] & 0x80, 0x80);
    EXPECT_EQ(counter_of(n, key1), prev + 1);
    prev = counter_of(n, key1);
  }
}

TEST(DnsNonce, ThousandsOfNoncesAreDistinctWithRisingCounters) {
  ASSERT_EQ(dns_nonce_init(nullptr, key2.data()), 1);
  std::set<std::string> seen;
  uint64_t prev = 0;
  for (int i = 0; i < 5000; ++i) {
    Nonce n = make();
    uint64_t c = counter_of(n, key2);
    ASSERT_GT(c, prev);
    prev = c;
    seen.emplace(reinterpret_cast<const char *>(n.data()), n.size());
  }
  EXPECT_EQ(seen.size(), 5000u);
}

TEST(DnsNonce, NullKeyGivesARandomKey) {
  ClockGuard g;
  fakeclock = 777;
  ASSERT_EQ(dns_nonce_init(nullptr, nullptr), 1);
  Nonce n = make();
  EXPECT_NE(counter_of(n, zerokey), 778u);
  EXPECT_NE(counter_of(n, key1), 778u);
}

TEST(DnsNonce, PurgeWipesTheKey) {
  ClockGuard g;
  fakeclock = 42;
  ASSERT_EQ(dns_nonce_init(nullptr, key1.data()), 1);
  EXPECT_EQ(counter_of(make(), key1), 43u);
  dns_nonce_purge();
  // The counter goes on; the key is now all zero.
  EXPECT_EQ(counter_of(make(), zerokey), 44u);
}

}  // namespace
