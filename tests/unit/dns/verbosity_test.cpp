/*
 * Checks the DNS trace functions by capturing stderr while each is called on a hand-built
 * dns_transmit, and comparing the exact text with expected lines. Record supplies the query, and
 * LevelGuard sets the verbosity level for one scope. trace_all calls every trace function once in
 * a fixed order, so the expected output at each level is a concatenation in that same order. The
 * last test checks the text given for query types.
 */
#include "dns/dns_verbosity.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dns/dns_transmit.h"
#include "stderr_capture.h"

namespace {

// "\3a.b" style name a.b, type A, two servers: 10.0.0.1 and 2001:db8::5.
struct Record {
  Record() {
    // Zeroing first leaves every field the tests don't set at zero, such as serverindex (first
    // server) and keys (no DNSCurve marks).
    std::memset(&d, 0, sizeof d);
    static const unsigned char name[] = "\1a\1b";
    d.name = name;
    d.qtype[1] = 1;
    const unsigned char v4[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
    const unsigned char v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    std::memcpy(servers, v4, 16);
    std::memcpy(servers + 16, v6, 16);
    d.servers = servers;
    // Port is two big-endian bytes: {0, 53} prints as 53.
    d.port[1] = 53;
  }
  dns_transmit d;
  // Room for 16 server slots of 16 bytes; only the first two are filled.
  unsigned char servers[256] = {};
};

struct LevelGuard {
  explicit LevelGuard(int level) { dns_verbosity_setflag(level); }
  // Restores level 1, at which trace_all prints nothing.
  ~LevelGuard() { dns_verbosity_setflag(1); }
};

// Every trace call once, with a timeout as the failure cause.
std::string trace_all(int level) {
  LevelGuard guard(level);
  Record r;
  StderrCapture cap;
  // The flag picks the protocol text: 0 prints UDP, 1 prints TCP.
  dns_verbosity_querysent(&r.d, 0);
  errno = ETIMEDOUT;
  dns_verbosity_queryfailed(&r.d, 1);
  // The failure text ("timed out") comes from errno, and the call must leave errno as it found it.
  EXPECT_EQ(errno, ETIMEDOUT);
  // For queryfailedtc and queryok, state picks the protocol: 0 prints UDP, 5 prints TCP.
  r.d.state = 0;
  dns_verbosity_queryfailedtc(&r.d);
  r.d.state = 5;
  dns_verbosity_queryok(&r.d);
  const unsigned char hex[] = {0x00, 0xab, 0x7f};
  dns_verbosity_writehex("DNSCurve nonce: ", hex, 3);
  // An empty name prints as the root, ".".
  dns_verbosity_writedomain("DNSCurve txt: ", reinterpret_cast<const unsigned char *>(""));
  return cap.text();
}

TEST(Verbosity, LinesByLevel) {
  const std::string sent = "dns: info: DNS query: a.b A UDP 10.0.0.1 53: sent\n";
  const std::string failed = "dns: info: DNS query: a.b A TCP 10.0.0.1 53: failed: timed out\n";
  const std::string tc = "dns: info: DNS query: a.b A UDP 10.0.0.1 53: failed: truncated\n";
  const std::string ok = "dns: info: DNS query: a.b A TCP 10.0.0.1 53: received\n";
  const std::string hex = "dns: info: DNSCurve nonce: 00ab7f\n";
  const std::string dom = "dns: info: DNSCurve txt: .\n";
  // Levels 0 and 1 print nothing, level 2 prints only the two failures, and level 3 or above
  // prints every line.
  EXPECT_EQ(trace_all(0), "");
  EXPECT_EQ(trace_all(1), "");
  EXPECT_EQ(trace_all(2), failed + tc);
  EXPECT_EQ(trace_all(3), sent + failed + tc + ok + hex + dom);
  EXPECT_EQ(trace_all(7), sent + failed + tc + ok + hex + dom);
}

TEST(Verbosity, HeadNamesFormServerAndPort) {
  LevelGuard guard(3);
  Record r;
  unsigned char keys[16 * 33] = {};
  // Byte 0 of key slot 1 (offset 1*33) marks server 1, so its lines read "DNSCurve query".
  keys[33] = 2;  // slot 1 is a DNSCurve TXT server
  r.d.keys = keys;
  r.d.port[0] = 0x14;
  // 0x14 * 256 + 0xe9 = 5353.
  r.d.port[1] = 0xe9;  // 5353
  r.d.qtype[1] = 28;
  static const unsigned char root[] = "";
  StderrCapture cap;
  r.d.serverindex = 0;
  dns_verbosity_querysent(&r.d, 1);
  r.d.serverindex = 1;
  // serverindex 1 selects both the second address and its key slot.
  dns_verbosity_querysent(&r.d, 0);
  r.d.name = root;
  // EAGAIN is printed as "temporary failure".
  errno = EAGAIN;
  dns_verbosity_queryfailed(&r.d, 0);
  dns_verbosity_setmessage("trace: ");
  dns_verbosity_queryok(&r.d);
  // Restores the default prefix for later tests.
  dns_verbosity_setmessage("dns: info: ");
  EXPECT_EQ(cap.text(),
            "dns: info: DNS query: a.b AAAA TCP 10.0.0.1 5353: sent\n"
            "dns: info: DNSCurve query: a.b AAAA UDP 2001:db8::5 5353: sent\n"
            "dns: info: DNSCurve query: . AAAA UDP 2001:db8::5 5353: failed: temporary failure\n"
            "trace: DNSCurve query: . AAAA UDP 2001:db8::5 5353: received\n");
}

TEST(Verbosity, TypeTexts) {
  const struct {
    int value;
    const char *text;
  } cases[] = {{1, "A"},    {2, "NS"},   {5, "CNAME"}, {6, "SOA"},  {12, "PTR"},
               {15, "MX"},  {16, "TXT"}, {28, "AAAA"}, {33, "SRV"}, {255, "ANY"},
               {99, "99"},  {0, "0"},    {252, "252"}, {65535, "65535"}, {256 + 1, "257"}};
  for (const auto &c : cases) {
    // Type is two big-endian bytes; for example 257 becomes {1, 1}, and a type with no name prints
    // as its decimal value.
    unsigned char t[2] = {static_cast<unsigned char>(c.value >> 8),
                          static_cast<unsigned char>(c.value)};
    char buf[NUMTOSTR_LEN];
    EXPECT_STREQ(qtypetostr(buf, t), c.text) << c.value;
  }
}

}  // namespace
