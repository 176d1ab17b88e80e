/*
 * Checks the log functions byte for byte by running each one with descriptor 2 redirected to a
 * temporary file and comparing what was written with an exact expected line. Helpers build the
 * wire-form inputs the functions take: length-prefixed names, 16-byte addresses with IPv4 in
 * mapped form, big-endian two-byte fields, and byte runs paired with their lowercase hex. One
 * table-driven test covers every line kind, another the order of the stats counters, and a third a
 * line longer than the log buffer.
 */
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache.h"

namespace {

// Runs f with descriptor 2 pointed at a temporary file and returns what
// was written there.
std::string capture(const std::function<void()> &f) {
  // EXPECT rather than ASSERT is used throughout because gtest's ASSERT macros only work in
  // functions returning void.
  std::FILE *tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  int fd = fileno(tmp);
  // The original descriptor 2 is saved first so it can be put back after f runs, even though f
  // wrote to the file.
  int saved = dup(2);
  EXPECT_GE(saved, 0);
  EXPECT_EQ(dup2(fd, 2), 2);
  f();
  EXPECT_EQ(dup2(saved, 2), 2);
  close(saved);
  std::string out;
  // Descriptor 2 shared the file's offset while f wrote, so the offset sits at the end and must be
  // rewound before reading back.
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  char buf[4096];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  std::fclose(tmp);
  return out;
}

// Wire form of the given labels.
std::basic_string<unsigned char> name(std::initializer_list<std::string> labels) {
  std::basic_string<unsigned char> dn;
  // Each label becomes one length byte followed by its bytes, and a zero byte ends the name, so an
  // empty list gives the one-byte root name, logged as ".".
  for (const std::string &l : labels) {
    dn.push_back(static_cast<unsigned char>(l.size()));
    dn.append(l.begin(), l.end());
  }
  dn.push_back(0);
  return dn;
}

using Bytes = std::basic_string<unsigned char>;

// IPv4 in its 16-byte mapped form (ten zeros, two 0xff, then the address); the expected lines show
// these logged as a plain dotted quad.
Bytes ip4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

Bytes ip6_1() {  // 2001:db8::1
  Bytes ip(16, 0);
  ip[0] = 0x20;
  ip[1] = 0x01;
  ip[2] = 0x0d;
  ip[3] = 0xb8;
  ip[15] = 1;
  return ip;
}

// Big-endian: be2(0xabcd) gives {0xab, 0xcd}, which the query line prints as 43981 and tcpopen as
// "abcd".
Bytes be2(unsigned v) { return Bytes{static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

Bytes seq(size_t n) {
  Bytes b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(i));
  return b;
}

// Matches seq(n) byte for byte as two lowercase hex digits each, so byte 31 gives "1f"; it is only
// used with n up to 33.
std::string hexseq(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[(i >> 4) & 15]);
    s.push_back(digits[i & 15]);
  }
  return s;
}

struct Case {
  const char *what;
  std::function<void()> call;
  std::string expected;
};

TEST(Log, EveryLineHasItsExactText) {
  const Bytes root = name({});
  const Bytes www = name({"www", "Example", "COM"});
  const Bytes com = name({"com"});
  // The expected text shows uppercase lowered, space and bytes outside the printable range written
  // as '?', and '.' and '\' inside a label left as they are.
  const Bytes odd = name({"A b", std::string("x\xc3y", 3), "a.b\\c", std::string("\x7f\x01~!", 4)});
  const Bytes ns = name({"ns1", "example", "com"});
  const Bytes mbox = name({"hostmaster", "example", "com"});
  const Bytes client = ip4(127, 0, 0, 1);
  const Bytes server = ip4(192, 0, 2, 53);
  const Bytes server6 = ip6_1();
  const Bytes port53 = be2(53);
  const Bytes port_high = be2(0xabcd);
  const Bytes id = be2(4660);
  const Bytes type_a = be2(1);
  const Bytes type_big = be2(65535);
  const Bytes four{10, 0, 255, 1};
  const Bytes pref = be2(10);
  Bytes soa;
  // Five 32-bit values, each big-endian, 20 bytes in all, including the largest and smallest
  // values to show they print unsigned and in order.
  for (uint32_t v : {2024010101u, 7200u, 3600u, 4294967295u, 0u})
    for (int s = 24; s >= 0; s -= 8) soa.push_back(static_cast<unsigned char>(v >> s));
  Bytes key(32, 0);
  // Bytes f0 to ff twice, so the public-key line must show 64 hex digits.
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(0xf0 + (i & 15));

  // 16 server slots of 16 address bytes, and 16 key slots of 33 bytes whose first byte is the
  // kind; slots left all zero are the gaps that tx skips.
  Bytes servers(256, 0), keys(528, 0);
  auto put = [&](int slot, const Bytes &ip, unsigned char kind) {
    std::copy(ip.begin(), ip.end(), servers.begin() + 16 * slot);
    keys[33 * slot] = kind;
  };
  // In the expected tx line kind 1 prints as S, kind 2 as T, and kinds 0 and 7 as R, in slot
  // order.
  put(0, server, 1);
  put(1, server, 2);
  put(5, server6, 0);
  put(15, ip4(198, 51, 100, 7), 7);
  const Bytes noservers(256, 0);

  // Cases that set errno first expect the line to end with that error's text, and errno 0 gives
  // "no error"; a port prints in decimal in query and reject lines but as four hex digits in tcp
  // lines (53 is "0035").
  const std::vector<Case> cases = {
      {"startup", [] { log_startup(); }, "starting\n"},
      {"public key", [&] { log_dnscurvekey(key.data()); },
       "dnscurve public-key f0f1f2f3f4f5f6f7f8f9fafbfcfdfefff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff\n"},
      {"query of root",
       [&] { log_query(1, client.data(), port53.data(), id.data(), root.data(), type_a.data()); },
       "query 1 127.0.0.1:53:4660 1 .\n"},
      {"query lowers and replaces bytes",
       [&] { log_query(18446744073709551615u, server6.data(), port_high.data(), id.data(), odd.data(),
                       type_big.data()); },
       "query 18446744073709551615 2001:db8::1:43981:4660 65535 a?b.x?y.a.b\\c.??~!.\n"},
      {"reject with nothing known",
       [&] { log_queryreject(client.data(), port53.data(), nullptr, nullptr, nullptr,
                             "IP address not allowed"); },
       "reject 127.0.0.1:53:? ? ? IP address not allowed\n"},
      {"reject with question",
       [&] { log_queryreject(client.data(), port_high.data(), id.data(), www.data(), type_a.data(),
                             "too many duplicate queries"); },
       "reject 127.0.0.1:43981:4660 1 www.example.com. too many duplicate queries\n"},
      {"sent", [] { log_querydone(7, 0); }, "sent 7 0\n"},
      {"drop", [] { errno = ETIMEDOUT; log_querydrop(3); }, "drop 3 timed out\n"},
      {"tcpopen port 53", [&] { log_tcpopen(client.data(), port53.data()); }, "tcpopen 127.0.0.1:0035\n"},
      {"tcpopen high port", [&] { log_tcpopen(server6.data(), port_high.data()); },
       "tcpopen 2001:db8::1:abcd\n"},
      {"tcpclose", [&] { errno = EPIPE; log_tcpclose(client.data(), port53.data()); },
       "tcpclose 127.0.0.1:0035 broken pipe\n"},
      {"tcpclose no error", [&] { errno = 0; log_tcpclose(client.data(), port53.data()); },
       "tcpclose 127.0.0.1:0035 no error\n"},
      {"tx with gaps",
       [&] { log_tx(www.data(), type_a.data(), com.data(), servers.data(), keys.data(), 1, 2); },
       "tx 2 1 www.example.com. com. + S192.0.2.53 T192.0.2.53 R2001:db8::1 R198.51.100.7\n"},
      {"tx with no servers",
       [&] { log_tx(www.data(), type_a.data(), root.data(), noservers.data(), keys.data(), 0, 0); },
       "tx 0 1 www.example.com. . -\n"},
      {"cached answer", [&] { log_cachedanswer(www.data(), type_big.data()); },
       "cached 65535 www.example.com.\n"},
      {"cached cname", [&] { log_cachedcname(www.data(), com.data()); },
       "cached cname www.example.com. com.\n"},
      {"cached ns", [&] { log_cachedns(com.data(), ns.data()); }, "cached ns com. ns1.example.com.\n"},
      {"cached nxdomain", [&] { log_cachednxdomain(www.data()); }, "cached nxdomain www.example.com.\n"},
      {"cached servfail", [&] { log_cachedservfail(www.data(), type_a.data()); },
       "cached servfail www.example.com. 1\n"},
      {"nxdomain", [&] { log_nxdomain(server.data(), www.data(), 300); },
       "nxdomain 192.0.2.53 300 www.example.com.\n"},
      {"nodata", [&] { log_nodata(server6.data(), www.data(), type_a.data(), 0); },
       "nodata 2001:db8::1 0 1 www.example.com.\n"},
      {"lame", [&] { log_lame(server.data(), com.data(), root.data()); }, "lame 192.0.2.53 com. .\n"},
      {"ignored referral", [&] { log_ignore_referral(server.data(), root.data(), com.data()); },
       "ignored referral 192.0.2.53 . com.\n"},
      {"servfail", [&] { errno = EPROTO; log_servfail(www.data()); },
       "servfail www.example.com. protocol error\n"},
      {"rr 31 bytes",
       [&] { Bytes d = seq(31); log_rr(server.data(), www.data(), type_big.data(), d.data(), 31, 60, 1); },
       "rr S192.0.2.53 60 65535 www.example.com. " + hexseq(31) + "\n"},
      {"rr 32 bytes",
       [&] { Bytes d = seq(32); log_rr(server.data(), www.data(), type_big.data(), d.data(), 32, 60, 2); },
       "rr T192.0.2.53 60 65535 www.example.com. " + hexseq(32) + "...\n"},
      {"rr 33 bytes",
       [&] { Bytes d = seq(33); log_rr(server.data(), www.data(), type_big.data(), d.data(), 33, 60, 0); },
       "rr R192.0.2.53 60 65535 www.example.com. " + hexseq(32) + "...\n"},
      {"rr empty", [&] { log_rr(server.data(), root.data(), type_a.data(), nullptr, 0, 1, 9); },
       "rr R192.0.2.53 1 1 . \n"},
      {"rr a", [&] { log_rra(server.data(), www.data(), four.data(), 86400, 1); },
       "rr S192.0.2.53 86400 a www.example.com. 10.0.255.1\n"},
      {"rr aaaa v6", [&] { log_rraaaa(server.data(), www.data(), server6.data(), 5, 2); },
       "rr T192.0.2.53 5 aaaa www.example.com. 2001:db8::1\n"},
      {"rr aaaa mapped", [&] { log_rraaaa(server6.data(), www.data(), client.data(), 5, 0); },
       "rr R2001:db8::1 5 aaaa www.example.com. 127.0.0.1\n"},
      {"rr ns", [&] { log_rrns(server.data(), com.data(), ns.data(), 172800, 0); },
       "rr R192.0.2.53 172800 ns com. ns1.example.com.\n"},
      {"rr cname", [&] { log_rrcname(server.data(), www.data(), com.data(), 10, 0); },
       "rr R192.0.2.53 10 cname www.example.com. com.\n"},
      {"rr ptr", [&] { log_rrptr(server.data(), odd.data(), root.data(), 10, 1); },
       "rr S192.0.2.53 10 ptr a?b.x?y.a.b\\c.??~!. .\n"},
      {"rr mx", [&] { log_rrmx(server.data(), com.data(), ns.data(), pref.data(), 10, 2); },
       "rr T192.0.2.53 10 mx com. 10 ns1.example.com.\n"},
      {"rr soa",
       [&] { log_rrsoa(server.data(), com.data(), ns.data(), mbox.data(), soa.data(), 900, 0); },
       "rr R192.0.2.53 900 soa com. ns1.example.com. hostmaster.example.com. 2024010101 7200 3600 "
       "4294967295 0\n"},
  };
  // Each case is captured on its own, so a line missing its newline or holding extra text fails
  // that case alone.
  for (const Case &c : cases) EXPECT_EQ(capture(c.call), c.expected) << c.what;
}

// log_stats prints the eight counters in this fixed order; tx6 is set to the largest 64-bit value
// to show no narrowing.
TEST(Log, StatsPrintsCountersInTheirPositions) {
  log_numqueries = 1;
  cache_motion = 2;
  log_uactive = 3;
  log_tactive = 4;
  cache_hit = 5;
  cache_miss = 6;
  tx4 = 7;
  tx6 = 18446744073709551615u;
  EXPECT_EQ(capture([] { log_stats(); }), "stats 1 2 3 4 5 6 7 18446744073709551615\n");
  // The counters are set back to zero so later code sees them cleared, and the all-zero line is
  // checked too.
  log_numqueries = log_uactive = log_tactive = tx4 = tx6 = 0;
  cache_motion = cache_hit = cache_miss = 0;
  EXPECT_EQ(capture([] { log_stats(); }), "stats 0 0 0 0 0 0 0 0\n");
}

TEST(Log, LongLineLeavesWholeAndNextLineStartsClean) {
  // A name of 255 bytes makes a line longer than the 256-byte buffer.
  std::initializer_list<std::string> labels = {std::string(63, 'A'), std::string(63, 'b'),
                                               std::string(63, 'C'), std::string(61, 'd')};
  const Bytes big = name(labels);
  // Four labels of 63, 63, 63 and 61 bytes, plus four length bytes and the closing zero, make 255
  // bytes.
  ASSERT_EQ(big.size(), 255u);
  const std::string text = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                           std::string(63, 'c') + "." + std::string(61, 'd') + ".";
  // The cname line is 13 + 254 + 1 + 254 + 1 = 523 bytes, over twice the buffer, and it must come
  // out whole, lowered, and followed at once by the sent line on a line of its own.
  EXPECT_EQ(capture([&] {
              log_cachedcname(big.data(), big.data());
              log_querydone(2, 512);
            }),
            "cached cname " + text + " " + text + "\nsent 2 512\n");
}

}  // namespace
