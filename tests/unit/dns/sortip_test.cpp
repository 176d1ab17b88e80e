/*
 * Checks the three server-list shufflers. dns_sortipkey reorders 16-byte address slots together
 * with their 33-byte key entries (a kind byte, then 32 key bytes): kind 1 comes first, then kind
 * 2, then kind 0, then empty slots, with an IPv6 server leading its group. dns_sortip moves the
 * IPv6 entries of a list of 16-byte addresses to the front and shuffles the rest, and dns_sortip4
 * shuffles 4-byte entries. Randomness is checked by repetition: every order must appear, and for
 * three entries a chi-square bound tests uniformity. Lengths too short for two entries, and
 * trailing partial entries, must leave their bytes untouched.
 */
#include "dns/dns_sortip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

namespace {

using Addr = std::array<unsigned char, 16>;

// IPv4-mapped form ::ffff:10.0.0.last. Bytes 10 and 11 being 0xff is what ipv6() below tests.
Addr v4(unsigned char last) { return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, last}; }
// 2001:db8::last, so byte 10 is 0 and the entry counts as IPv6.
Addr v6(unsigned char last) { return {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}; }

// Mirrors the layout dns_sortipkey takes: list holds 16 slots of 16 address bytes, and keys holds
// 16 entries of 33 bytes.
struct Slots {
  unsigned char list[256] = {};
  unsigned char keys[16 * 33] = {};
  // Slot i gets address a and kind k; the key bytes carry the address' last
  // byte so that each key entry can be matched with its address afterwards.
  void set(int i, const Addr &a, unsigned char kind) {
    std::memcpy(list + 16 * i, a.data(), 16);
    keys[33 * i] = kind;
    std::memset(keys + 33 * i + 1, a[15], 32);
  }
  unsigned char kind(int i) const { return keys[33 * i]; }
  // A slot is empty when all 16 of its address bytes are zero.
  bool empty(int i) const {
    static const unsigned char zero[16] = {};
    return std::memcmp(list + 16 * i, zero, 16) == 0;
  }
  // Byte 10 of a mapped IPv4 address is 0xff. Any other value, including the zero of an empty
  // slot, reads as IPv6.
  bool ipv6(int i) const { return list[16 * i + 10] != 0xff; }
  // Each key byte was set to its address's last byte, so this fails if any key entry moved without
  // its address.
  void expect_keys_beside_addresses() const {
    for (int i = 0; i < 16; ++i)
      for (int k = 1; k <= 32; ++k) ASSERT_EQ(keys[33 * i + k], list[16 * i + 15]) << i;
  }
};

// Expected result: the two kind-1 servers in slots 0-1, then the single kind 2 (v4(6), so slot 2
// ends in 6), then the three kind-0 servers in slots 3-5, then ten empty slots. The server in slot
// 9 checks that servers behind empty slots are gathered too.
TEST(SortIpKey, GroupsStreamlinedTxtPlainEmpty) {
  std::set<std::array<unsigned char, 16>> orders;
  for (int round = 0; round < 200; ++round) {
    Slots s;
    s.set(0, v4(1), 0);
    s.set(1, v4(2), 0);
    s.set(2, v4(3), 0);
    s.set(3, v4(4), 1);
    s.set(9, v4(10), 1);
    s.set(5, v4(6), 2);
    dns_sortipkey(s.list, s.keys, 256);
    s.expect_keys_beside_addresses();
    EXPECT_EQ(s.kind(0), 1);
    EXPECT_EQ(s.kind(1), 1);
    EXPECT_EQ(s.kind(2), 2);
    EXPECT_EQ(s.list[16 * 2 + 15], 6);
    // The last bytes of all 16 slots identify one shuffle, so distinct shuffles give distinct
    // entries in orders.
    std::array<unsigned char, 16> order;
    for (int i = 0; i < 16; ++i) order[i] = s.list[16 * i + 15];
    for (int i = 3; i <= 5; ++i) {
      EXPECT_EQ(s.kind(i), 0);
      EXPECT_FALSE(s.empty(i));
    }
    for (int i = 6; i < 16; ++i) EXPECT_TRUE(s.empty(i)) << i;
    orders.insert(order);
  }
  // 2 orders of the streamlined pair times 6 of the plain trio.
  EXPECT_EQ(orders.size(), 12u);
}

// Each group holds one IPv6 server, and in every one of 100 rounds it must lead its group: v6(2)
// at slot 0, v6(5) at slot 3 and v6(8) at slot 5.
TEST(SortIpKey, IPv6ServerLeadsItsGroup) {
  for (int round = 0; round < 100; ++round) {
    Slots s;
    s.set(0, v4(1), 1);
    s.set(1, v6(2), 1);
    s.set(2, v4(3), 1);
    s.set(3, v4(4), 2);
    s.set(4, v6(5), 2);
    s.set(5, v4(6), 0);
    s.set(6, v4(7), 0);
    s.set(7, v6(8), 0);
    dns_sortipkey(s.list, s.keys, 256);
    s.expect_keys_beside_addresses();
    EXPECT_EQ(s.list[15], 2);
    EXPECT_EQ(s.list[16 * 3 + 15], 5);
    EXPECT_EQ(s.list[16 * 5 + 15], 8);
  }
}

// Length 15 holds no whole slot and length 16 holds one, so neither call may change a byte of the
// addresses or the keys.
TEST(SortIpKey, ShortLists) {
  Slots s;
  s.set(0, v4(1), 0);
  s.set(1, v4(2), 1);
  Slots before = s;
  dns_sortipkey(s.list, s.keys, 15);
  EXPECT_EQ(std::memcmp(s.list, before.list, 256), 0);
  EXPECT_EQ(std::memcmp(s.keys, before.keys, sizeof s.keys), 0);
  dns_sortipkey(s.list, s.keys, 16);  // one slot: grouping only, nothing moves
  EXPECT_EQ(std::memcmp(s.list, before.list, 256), 0);
  EXPECT_EQ(std::memcmp(s.keys, before.keys, sizeof s.keys), 0);
}

// Entry 3 is the only IPv6 address. The 87 bytes give five entries plus seven bytes that form no
// entry.
TEST(SortIp, OneIPv6AddressAlwaysFirst) {
  std::set<int> seen_second;
  for (int round = 0; round < 200; ++round) {
    unsigned char list[16 * 5 + 7];
    for (int i = 0; i < 5; ++i) {
      Addr a = i == 3 ? v6(9) : v4(static_cast<unsigned char>(i + 1));
      std::memcpy(list + 16 * i, a.data(), 16);
    }
    std::memset(list + 80, 0x55, 7);  // trailing partial entry stays put
    dns_sortip(list, sizeof list);
    Addr first;
    std::memcpy(first.data(), list, 16);
    EXPECT_EQ(first, v6(9));
    for (int i = 80; i < 87; ++i) EXPECT_EQ(list[i], 0x55);
    std::set<int> rest;
    for (int i = 1; i < 5; ++i) rest.insert(list[16 * i + 15]);
    EXPECT_EQ(rest, (std::set<int>{1, 2, 3, 5}));
    // Records which IPv4 address lands second; all four must appear over 200 rounds.
    seen_second.insert(list[31]);
  }
  EXPECT_EQ(seen_second.size(), 4u);  // the IPv4 addresses are still shuffled
}

// An all-zero entry has byte 10 equal to zero, so it is treated as IPv6 and moved ahead of v4(1).
TEST(SortIp, ZeroEntryCountsAsIPv6AndShortListsStay) {
  unsigned char list[32];
  Addr a = v4(1);
  std::memcpy(list, a.data(), 16);
  std::memset(list + 16, 0, 16);
  dns_sortip(list, 32);
  const unsigned char zero[16] = {};
  EXPECT_EQ(std::memcmp(list, zero, 16), 0);

  // A single 16-byte entry and a negative length both leave the bytes as they were.
  Addr one = v6(1);
  dns_sortip(one.data(), 16);
  EXPECT_EQ(one, v6(1));
  dns_sortip(one.data(), -1);
  EXPECT_EQ(one, v6(1));
}

// Fisher-Yates over 3 entries: each of the 6 orders about equally often.
TEST(SortIp4, ThreeEntriesGiveAllOrdersUniformly) {
  constexpr int rounds = 6000;
  std::map<std::array<unsigned char, 3>, int> counts;
  for (int i = 0; i < rounds; ++i) {
    unsigned char list[12] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
    dns_sortip4(list, 12);
    counts[{list[0], list[4], list[8]}]++;
  }
  ASSERT_EQ(counts.size(), 6u);
  // Chi-square statistic over the six orders, each expected rounds / 6 = 1000 times.
  double expected = rounds / 6.0, chi2 = 0;
  for (const auto &[order, n] : counts) {
    std::array<unsigned char, 3> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::array<unsigned char, 3>{1, 2, 3}));
    chi2 += (n - expected) * (n - expected) / expected;
  }
  // 5 degrees of freedom: 25.7 is exceeded with probability 1e-4.
  EXPECT_LT(chi2, 25.7);
}

TEST(SortIpKey, ServersScatteredAmongEmptySlotsComeFirstInEveryOrderUniformly) {
  // Three plain servers in slots 2, 7 and 13, the rest empty: each of the
  // six orders is as likely as any other, and the empty slots come last.
  constexpr int rounds = 6000;
  std::map<std::vector<unsigned char>, int> counts;
  for (int i = 0; i < rounds; ++i) {
    // keys stays all zero, so every slot has kind 0 and only emptiness separates the servers from
    // the rest.
    unsigned char list[256] = {}, keys[528] = {};
    for (unsigned char k : {2, 7, 13}) {
      // Marks the slot as IPv4-mapped with last byte k, so the three servers can be told apart in
      // the result.
      list[16 * k + 10] = list[16 * k + 11] = 0xff;
      list[16 * k + 15] = k;
    }
    dns_sortipkey(list, keys, 256);
    // Byte 11 of a server slot is 0xff, so a zero there in slots 3-15 means only empty slots
    // follow the three servers.
    for (int k = 3; k < 16; ++k) ASSERT_EQ(list[16 * k + 11], 0);
    counts[{list[15], list[31], list[47]}]++;
  }
  ASSERT_EQ(counts.size(), 6u);
  double expected = rounds / 6.0, chi2 = 0;
  for (const auto &[order, n] : counts) chi2 += (n - expected) * (n - expected) / expected;
  EXPECT_LT(chi2, 25.7);  // 5 degrees of freedom, exceeded with probability 1e-4
}

// Four bytes is one entry and seven bytes is one entry plus three spare bytes, so neither call may
// change the list.
TEST(SortIp4, ShortListsStay) {
  unsigned char list[7] = {1, 2, 3, 4, 5, 6, 7};
  dns_sortip4(list, 4);
  dns_sortip4(list, 7);
  EXPECT_EQ(std::memcmp(list, "\1\2\3\4\5\6\7", 7), 0);
  int swapped = 0;
  for (int i = 0; i < 400; ++i) {
    // Two 4-byte entries plus a ninth byte that must stay 9. The swap should happen in about half
    // of 400 rounds, so 120 to 280 is a wide band.
    unsigned char two[9] = {1, 1, 1, 1, 2, 2, 2, 2, 9};
    dns_sortip4(two, 9);
    EXPECT_EQ(two[8], 9);
    swapped += two[0] == 2;
  }
  EXPECT_GT(swapped, 120);
  EXPECT_LT(swapped, 280);
}

}  // namespace
