#include "dns/dns_packet.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dns/dns_domain.h"
#include "dns/wire_names.h"

namespace {

using wire::Bytes;
using wire::labels;
using wire::u;

Bytes ptr(int target) {
  return Bytes{static_cast<char>(0xc0 | (target >> 8)), static_cast<char>(target & 0xff)};
}

int64_t len(const Bytes &b) { return static_cast<int64_t>(b.size()); }

// A 12-byte header followed by the given bytes.
Bytes packet(const Bytes &body) { return Bytes(12, '\x01') + body; }

struct GetResult {
  int64_t pos;
  Bytes name;
};

GetResult getname(const Bytes &p, int64_t pos) {
  unsigned char *d = nullptr;
  errno = 0;
  int64_t r = dns_packet_getname(u(p), len(p), pos, &d);
  if (!r) {
    EXPECT_EQ(errno, EPROTO);
    EXPECT_EQ(d, nullptr);
    return {0, ""};
  }
  Bytes name(reinterpret_cast<const char *>(d), static_cast<size_t>(dns_domain_length(d)));
  dns_domain_free(&d);
  return {r, name};
}

TEST(DnsPacket, Copy) {
  const Bytes p = "abcdef";
  unsigned char out[8] = {};
  EXPECT_EQ(dns_packet_copy(u(p), len(p), 2, out, 3), 5);
  EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), 3), "cde");
  EXPECT_EQ(dns_packet_copy(u(p), len(p), 3, out, 3), 6);
  EXPECT_EQ(dns_packet_copy(u(p), len(p), 100, out, 0), 100);
  EXPECT_EQ(dns_packet_copy(u(p), len(p), 6, out, -1), 6);
  struct Case {
    int64_t pos, n;
  } bad[] = {{4, 3}, {6, 1}, {100, 1}, {-1, 2}};
  for (const auto &c : bad) {
    errno = 0;
    EXPECT_EQ(dns_packet_copy(u(p), len(p), c.pos, out, c.n), 0) << c.pos << " " << c.n;
    EXPECT_EQ(errno, EPROTO);
  }
}

TEST(DnsPacket, SkipName) {
  const Bytes www = labels({"www", "example", "com"});
  struct Case {
    Bytes body;
    int64_t pos;  // from the start of the body
    int64_t result;  // relative to the body, -1 for failure
  } cases[] = {
      {www, 0, 17},
      {www + "tail", 0, 17},
      {labels({}), 0, 1},
      {"\003www" + ptr(0), 0, 6},
      // The pointer is not followed, whatever its target.
      {ptr(0x3fff), 0, 2},
      {ptr(12), 0, 2},
      {"\003www" + Bytes(1, '\xc0'), 0, -1},
      {"\003www", 0, -1},
      {"\003ww", 0, -1},
      {"\x40" "a", 0, -1},
      {"\xbf" "a", 0, -1},
      {"", 0, -1},
      {www, 17, -1},
      {www, 4, 17},
  };
  for (const auto &c : cases) {
    Bytes p = packet(c.body);
    errno = 0;
    int64_t r = dns_packet_skipname(u(p), len(p), 12 + c.pos);
    if (c.result < 0) {
      EXPECT_EQ(r, 0) << testing::PrintToString(c.body);
      EXPECT_EQ(errno, EPROTO);
    } else {
      EXPECT_EQ(r, 12 + c.result) << testing::PrintToString(c.body);
    }
  }
  for (int b = 64; b < 192; ++b) {
    Bytes p = packet(Bytes(1, static_cast<char>(b)) + Bytes(200, '\0'));
    EXPECT_EQ(dns_packet_skipname(u(p), len(p), 12), 0) << b;
  }
  EXPECT_EQ(dns_packet_skipname(u(Bytes("\0", 1)), 1, -5), 0);
}

TEST(DnsPacket, GetName) {
  const Bytes www = labels({"www", "Example", "com"});
  const Bytes mail = "\004mail" + ptr(16);  // -> Example.com of www at offset 12
  struct Case {
    Bytes body;
    int64_t pos;  // absolute
    int64_t result;  // absolute, 0 for failure
    Bytes name;
  } cases[] = {
      {www, 12, 29, www},
      {labels({}), 12, 13, labels({})},
      // The position after a name ending in a pointer is just after the pointer.
      {www + mail, 29, 36, labels({"mail", "Example", "com"})},
      {www + mail + "\003ftp" + ptr(29), 36, 42, labels({"ftp", "mail", "Example", "com"})},
      {www + ptr(12), 29, 31, www},
      // Pointers may point ahead.
      {ptr(14) + labels({"ahead"}), 12, 14, labels({"ahead"})},
      // A pointer may land on the header.
      {ptr(0), 12, 0, ""},
      {ptr(12), 12, 0, ""},                       // points to itself
      {ptr(14) + ptr(12), 12, 0, ""},              // ring of two pointers
      {ptr(20), 12, 0, ""},                        // beyond the packet
      {ptr(0x3fff), 12, 0, ""},                    // far beyond the packet
      {"\003www" + Bytes(1, '\xc0'), 12, 0, ""},    // second byte missing
      {Bytes(1, '\xc0'), 12, 0, ""},
      {"\003www", 12, 0, ""},                      // no terminating zero
      {"\003ww", 12, 0, ""},
      {"\003www" + ptr(12), 12, 0, ""},            // ring carrying a label
      {"", 12, 0, ""},
      {www, 29, 0, ""},
      {www, -1, 0, ""},
  };
  for (const auto &c : cases) {
    Bytes p = packet(c.body);
    GetResult r = getname(p, c.pos);
    EXPECT_EQ(r.pos, c.result) << testing::PrintToString(c.body);
    EXPECT_EQ(r.name, c.name) << testing::PrintToString(c.body);
  }
}

TEST(DnsPacket, HeaderBytesAsPointerTarget) {
  // Header bytes 0x01 read as labels: 01 01, 01 01, ... ends up past the header
  // at a zero byte; a target is any offset inside the packet.
  Bytes p = Bytes(11, '\x01') + Bytes(1, '\0') + ptr(1);
  GetResult r = getname(p, 12);
  EXPECT_EQ(r.pos, 14);
  EXPECT_EQ(r.name, labels({"\001", "\001", "\001", "\001", "\001"}));
}

TEST(DnsPacket, LabelLengthsFrom64To191Fail) {
  for (int b = 64; b < 192; ++b) {
    Bytes body = Bytes(1, static_cast<char>(b)) + Bytes(200, 'a') + Bytes(1, '\0');
    EXPECT_EQ(getname(packet(body), 12).pos, 0) << b;
    // Also as the byte found at a pointer's target.
    EXPECT_EQ(getname(packet(ptr(14) + body), 12).pos, 0) << b;
  }
}

TEST(DnsPacket, NameLengthLimit) {
  const Bytes l63(63, 'x');
  const Bytes n255 = labels({l63, l63, l63, Bytes(61, 'y')});
  const Bytes n256 = labels({l63, l63, l63, Bytes(62, 'y')});
  ASSERT_EQ(n255.size(), 255u);
  EXPECT_EQ(getname(packet(n255), 12).pos, 12 + 255);
  EXPECT_EQ(getname(packet(n255), 12).name, n255);
  EXPECT_EQ(getname(packet(n256), 12).pos, 0);
  EXPECT_EQ(dns_packet_skipname(u(packet(n256)), len(packet(n256)), 12), 12 + 256);

  // Over 255 bytes only through compression: 4 x 63 bytes joined by pointers.
  Bytes body;
  for (int i = 0; i < 4; ++i) body += "\077" + l63 + ptr(12 + 66 * (i + 1));
  body += Bytes(1, '\0');
  EXPECT_EQ(getname(packet(body), 12).pos, 0);
  // Three of them fit.
  Bytes three;
  for (int i = 0; i < 3; ++i) three += "\077" + l63 + ptr(12 + 66 * (i + 1));
  three += Bytes(1, '\0');
  EXPECT_EQ(getname(packet(three), 12).pos, 12 + 66);
  EXPECT_EQ(getname(packet(three), 12).name, labels({l63, l63, l63}));
}

TEST(DnsPacket, PointerChainStepLimit) {
  // k pointers, each to the next, then the root: 1 + k steps.
  auto chain = [](int k) {
    Bytes body;
    for (int i = 0; i < k; ++i) body += ptr(12 + 2 * (i + 1));
    body += Bytes(1, '\0');
    return packet(body);
  };
  EXPECT_EQ(getname(chain(998), 12).pos, 14);
  EXPECT_EQ(getname(chain(999), 12).pos, 0);
  EXPECT_EQ(getname(chain(5000), 12).pos, 0);
}

TEST(DnsPacket, FailureKeepsTheOldName) {
  unsigned char *d = nullptr;
  Bytes good = packet(labels({"keep"}));
  ASSERT_EQ(dns_packet_getname(u(good), len(good), 12, &d), 18);
  Bytes bad = packet(ptr(12));
  EXPECT_EQ(dns_packet_getname(u(bad), len(bad), 12, &d), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Bytes(reinterpret_cast<char *>(d), 6), labels({"keep"}));
  dns_domain_free(&d);
}

}  // namespace
