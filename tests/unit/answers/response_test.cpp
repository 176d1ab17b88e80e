/*
 * Tests for the DNS reply builder, which writes into the global buffer response and length
 * response_len. Every test starts with response_query, which resets the buffer to a fresh header
 * plus question. The helpers below then append records through response_rstart, response_addbytes
 * or response_addname, and response_rfinish. Results are checked against hand-built wire bytes,
 * and, where python3 with dnspython is installed, against dnspython's text rendering. Most cases
 * check name compression, room limits, count carries, truncation and TTL hiding.
 */
#include "answers/response.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dns/dns_packet.h"
#include "dns/wire_names.h"
#include "dnspython.h"

namespace {

using wire::Bytes;
using wire::u;
using dnspython::hex;

// Type and class codes as two big-endian bytes, passed by pointer to the response functions.
const unsigned char kA[2] = {0, 1};
const unsigned char kNs[2] = {0, 2};
const unsigned char kSoa[2] = {0, 6};
const unsigned char kNull[2] = {0, 10};
const unsigned char kMx[2] = {0, 15};
const unsigned char kAaaa[2] = {0, 28};
const unsigned char kIn[2] = {0, 1};

// Wire form from dotted text, split on plain dots only.
Bytes name(const std::string &dotted) {
  Bytes w;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    w += static_cast<char>(dot - start);
    w += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  w += '\0';
  return w;
}

// A view of the builder's current output as Bytes; tests call it again after each write to see the
// latest state.
Bytes packet() { return Bytes(reinterpret_cast<const char *>(response), static_cast<size_t>(response_len)); }

// ASSERT_TRUE inside a void helper only returns from the helper; the failure is still recorded
// against the test.
void query(const std::string &q, const unsigned char type[2] = kA) {
  ASSERT_TRUE(response_query(u(name(q)), type, kIn));
}

// One record with raw rdata; response_rfinish closes it and bumps the count of the given section,
// as byte 7 of the header shows for answers.
void record(const std::string &owner, const unsigned char type[2], uint32_t ttl, const Bytes &data,
            int64_t section = RESPONSE_ANSWER) {
  ASSERT_TRUE(response_rstart(u(name(owner)), type, ttl));
  ASSERT_TRUE(response_addbytes(data.data(), static_cast<int64_t>(data.size())));
  response_rfinish(section);
}

// The rdata is a single name written with response_addname, so it may be replaced by a pointer to
// an earlier name.
void namerecord(const std::string &owner, const unsigned char type[2], uint32_t ttl,
                const std::string &target, int64_t section = RESPONSE_ANSWER) {
  ASSERT_TRUE(response_rstart(u(name(owner)), type, ttl));
  ASSERT_TRUE(response_addname(u(name(target))));
  response_rfinish(section);
}

// TTLs of all records, read with the packet readers.
std::vector<uint32_t> ttls(const Bytes &p) {
  const auto *b = u(p);
  int64_t len = static_cast<int64_t>(p.size());
  int64_t count = 0;
  // ANCOUNT, NSCOUNT and ARCOUNT sit at header bytes 6 to 11 and are summed so every section is
  // walked.
  for (int i = 6; i < 12; i += 2) count += b[i] * 256 + b[i + 1];
  // Skips the question name, then its 4 bytes of type and class.
  int64_t pos = dns_packet_skipname(b, len, 12) + 4;
  std::vector<uint32_t> out;
  for (int64_t i = 0; i < count; ++i) {
    pos = dns_packet_skipname(b, len, pos);
    if (!pos) break;
    unsigned char h[10];
    pos = dns_packet_copy(b, len, pos, h, 10);
    if (!pos) break;
    // The TTL is bytes 4 to 7 of the 10-byte fixed part; bytes 8 and 9 give RDLENGTH, skipped
    // next.
    out.push_back((uint32_t{h[4]} << 24) | (uint32_t{h[5]} << 16) | (uint32_t{h[6]} << 8) | h[7]);
    pos += h[8] * 256 + h[9];
  }
  return out;
}

bool have_dnspython() { return dnspython::available(); }

// Lines come as "header id flags qd an ns ar", with the ID in decimal and the flags in hex, then
// one line per question or record.
std::vector<std::string> dnspython(const Bytes &wire) { return dnspython::parse(wire); }

TEST(Response, OwnerPointsAtTheQuestion) {
  query("www.example.com");
  // The owner differs only in case, yet becomes pointer c00c to the question at 12; header flags
  // 8180 and TTL 3600 = 0x0e10.
  record("WWW.Example.COM", kA, 3600, "\x01\x02\x03\x04");
  const Bytes expect = Bytes("\x00\x00\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12) +
                       name("www.example.com") + Bytes("\x00\x01\x00\x01", 4) +
                       Bytes("\xc0\x0c\x00\x01\x00\x01\x00\x00\x0e\x10\x00\x04\x01\x02\x03\x04", 16);
  EXPECT_EQ(hex(packet()), hex(expect));
}

TEST(Response, CnameTargetCompression) {
  query("www.example.com");
  ASSERT_TRUE(response_cname(u(name("www.example.com")), u(name("ftp.example.com")), 300));
  // Owner: pointer to the question; target: "ftp" then a pointer to example.com at 16.
  const Bytes rr = Bytes("\xc0\x0c\x00\x05\x00\x01\x00\x00\x01\x2c\x00\x06", 12) + "\003ftp" +
                   Bytes("\xc0\x10", 2);
  // The question ends at 33, so this record starts there; RDLENGTH 6 is 4 bytes of "\003ftp" plus
  // a 2-byte pointer.
  EXPECT_EQ(hex(packet().substr(33)), hex(rr));
  EXPECT_EQ(packet()[7], 1);
  // A later name compresses against a suffix recorded from rdata.
  namerecord("ftp.example.com", kNs, 5, "a.ftp.example.com");
  EXPECT_EQ(hex(packet().substr(51, 2)), "c02d");  // owner -> ftp.example.com at 45
  EXPECT_EQ(hex(packet().substr(63)), "0161c02d");
}

TEST(Response, CrossCheckWithDnspython) {
  if (!have_dnspython()) GTEST_SKIP() << "no /usr/bin/python3 with dnspython";
  query("www.example.com");
  ASSERT_TRUE(response_cname(u(name("www.example.com")), u(name("web.example.com")), 300));
  record("web.example.com", kA, 60, Bytes("\xc0\x00\x02\x01", 4));
  record("web.example.com", kA, 60, Bytes("\xc0\x00\x02\x02", 4));
  ASSERT_TRUE(response_rstart(u(name("example.com")), kMx, 120));
  ASSERT_TRUE(response_addbytes("\x00\x0a", 2));
  ASSERT_TRUE(response_addname(u(name("mail.example.com"))));
  response_rfinish(RESPONSE_ANSWER);
  ASSERT_TRUE(response_rstart(u(name("example.com")), kSoa, 900));
  ASSERT_TRUE(response_addname(u(name("ns1.example.com"))));
  ASSERT_TRUE(response_addname(u(name("hostmaster.example.com"))));
  // The five 32-bit SOA fields, shown decoded in the expected dnspython line.
  const unsigned char soa[20] = {0x78, 0xa3, 0xf1, 0x75, 0, 0, 0x0e, 0x10, 0, 0,
                                 0x02, 0x58, 0, 1, 0x51, 0x80, 0, 0, 0x01, 0x2c};
  ASSERT_TRUE(response_addbytes(soa, 20));
  response_rfinish(RESPONSE_ANSWER);
  namerecord("example.com", kNs, 86400, "ns1.example.com", RESPONSE_AUTHORITY);
  namerecord("Example.com", kNs, 86400, "ns2.other.net", RESPONSE_AUTHORITY);
  record("example.com", kAaaa, 5, Bytes("\x20\x01\x0d\xb8", 4) + Bytes(11, '\0') + "\x01",
         RESPONSE_AUTHORITY);
  // The ID can be set after the records are written; 0x1234 appears as 4660 in the header line.
  const unsigned char id[2] = {0x12, 0x34};
  response_id(id);

  const std::vector<std::string> expect = {
      "header 4660 8180 1 5 3 0",
      "question www.example.com. IN A",
      "answer www.example.com. 300 IN CNAME web.example.com.",
      "answer web.example.com. 60 IN A 192.0.2.1",
      "answer web.example.com. 60 IN A 192.0.2.2",
      "answer example.com. 120 IN MX 10 mail.example.com.",
      "answer example.com. 900 IN SOA ns1.example.com. hostmaster.example.com. 2024010101 3600 "
      "600 86400 300",
      "authority example.com. 86400 IN NS ns1.example.com.",
      // The owner Example.com was compressed to the question's example.com.
      "authority example.com. 86400 IN NS ns2.other.net.",
      "authority example.com. 5 IN AAAA 2001:db8::1",
  };
  EXPECT_EQ(dnspython(packet()), expect);
  // Every repeated name was compressed.
  EXPECT_EQ(response_len, 33 + 18 + 16 + 16 + 21 + 51 + 14 + 27 + 28);
}

TEST(Response, NamesAtOrBeyond16384AreNoTargets) {
  query("q.test", kNull);
  // Filler so that the next owner name starts at 16383, the last usable offset.
  ASSERT_EQ(response_len, 24);
  // Question 24 bytes, then pointer owner 2, fixed part 10 and 16347 data bytes: 24 + 12 + 16347 =
  // 16383.
  record("q.test", kNull, 1, Bytes(16383 - 36, 'f'));
  ASSERT_EQ(response_len, 16383);
  record("a.low", kNull, 1, "");      // a.low at 16383, low at 16385
  record("b.high", kNull, 1, "");     // beyond: nothing remembered
  int64_t at = response_len;
  record("a.low", kNull, 1, "");
  EXPECT_EQ(hex(packet().substr(at, 2)), "ffff");  // 0xc000 + 16383
  at = response_len;
  record("b.high", kNull, 1, "");
  EXPECT_EQ(packet().substr(at, 8), name("b.high"));
  at = response_len;
  // x.low is written whole because low sits at 16385, past the 16383 that a 14-bit pointer can
  // reach.
  record("x.low", kNull, 1, "");
  EXPECT_EQ(packet().substr(at, 7), name("x.low"));
  at = response_len;
  // Names before 16384 still serve as targets: z.q.test is "\1z" then a pointer to q.test at 12.
  record("z.q.test", kNull, 1, "");
  EXPECT_EQ(hex(packet().substr(at, 4)), "017ac00c");

  if (!have_dnspython()) GTEST_SKIP() << "no /usr/bin/python3 with dnspython";
  std::vector<std::string> lines = dnspython(packet());
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "header 0 8180 1 7 0 0");
  const char *owners[] = {"a.low.", "b.high.", "a.low.", "b.high.", "x.low.", "z.q.test."};
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(lines[3 + i], std::string("answer ") + owners[i] + " 1 IN NULL \\# 0");
}

TEST(Response, The101stNameIsWrittenWhole) {
  // The question is 20 bytes; each record takes a 2-byte owner pointer, 10 header bytes and its
  // target, 4 bytes for n1 to n9 and 5 for n10 to n99.
  query("n0", kNs);  // one remembered name
  for (int i = 1; i <= 99; ++i) {
    std::string target = "n";
    target += std::to_string(i);
    namerecord("n0", kNs, 60, target);
  }
  // The table is full: n100 is written in full each time, older names still compress.
  namerecord("n0", kNs, 60, "n100");
  // \4n100\0 is 6 bytes, the tail of the packet when the name is not compressed.
  EXPECT_EQ(packet().substr(response_len - 6), name("n100"));
  namerecord("n0", kNs, 60, "n100");
  EXPECT_EQ(packet().substr(response_len - 6), name("n100"));
  // n99 was remembered earlier, so its target shrinks to a pointer to the first copy.
  namerecord("n0", kNs, 60, "n99");
  // n99's rdata was written at 20 + 9 * 16 + 89 * 17 + 12 = 0x699.
  EXPECT_EQ(hex(packet().substr(response_len - 14)), "c00c000200010000003c0002c699");

  if (!have_dnspython()) GTEST_SKIP() << "no /usr/bin/python3 with dnspython";
  std::vector<std::string> lines = dnspython(packet());
  ASSERT_EQ(lines.size(), 104u);
  EXPECT_EQ(lines[0], "header 0 8180 1 102 0 0");
  for (int i = 1; i <= 99; ++i)
    EXPECT_EQ(lines[1 + i], "answer n0. 60 IN NS n" + std::to_string(i) + ".");
  EXPECT_EQ(lines[101], "answer n0. 60 IN NS n100.");
  EXPECT_EQ(lines[102], "answer n0. 60 IN NS n100.");
  EXPECT_EQ(lines[103], "answer n0. 60 IN NS n99.");
}

TEST(Response, TruncateA600ByteAnswer) {
  query("www.example.com");
  const Bytes question = packet();
  for (int i = 0; i < 36; ++i) record("www.example.com", kA, 60, Bytes(4, static_cast<char>(i)));
  namerecord("example.com", kNs, 60, "ns.example.com", RESPONSE_AUTHORITY);
  // 36 A records of 16 bytes after the 33-byte question already give 609 bytes.
  ASSERT_GE(response_len, 600);
  // Truncation drops all records back to the question, sets TC (0x81 becomes 0x83) and clears the
  // counts.
  response_tc();
  EXPECT_EQ(response_len, 33);
  Bytes expect = question;
  expect[2] = static_cast<char>(0x83);
  expect[7] = 0;
  EXPECT_EQ(hex(packet()), hex(expect));
  if (!have_dnspython()) GTEST_SKIP() << "no /usr/bin/python3 with dnspython";
  EXPECT_EQ(dnspython(packet()),
            (std::vector<std::string>{"header 0 8380 1 0 0 0", "question www.example.com. IN A"}));
}

TEST(Response, CountsCarryIntoTheHighByte) {
  query("c.example");
  for (int i = 0; i < 255; ++i) record("c.example", kA, 1, Bytes("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(hex(packet().substr(6, 6)), "00ff00000000");
  // The 256th answer carries ANCOUNT from 00ff to 0100, so both count bytes are maintained.
  record("c.example", kA, 1, Bytes("\x7f\x00\x00\x01", 4));
  EXPECT_EQ(hex(packet().substr(6, 6)), "010000000000");
  namerecord("example", kNs, 1, "ns.example", RESPONSE_AUTHORITY);
  EXPECT_EQ(hex(packet().substr(6, 6)), "010000010000");
  if (!have_dnspython()) GTEST_SKIP() << "no /usr/bin/python3 with dnspython";
  std::vector<std::string> lines = dnspython(packet());
  ASSERT_EQ(lines.size(), 259u);
  EXPECT_EQ(lines[0], "header 0 8180 1 256 1 0");
  EXPECT_EQ(lines[257], "answer c.example. 1 IN A 127.0.0.1");
  EXPECT_EQ(lines[258], "authority example. 1 IN NS ns.example.");
}

TEST(Response, FlagsAndId) {
  query("x");
  response_nxdomain();
  EXPECT_EQ(hex(packet().substr(0, 4)), "00008583");  // AA, RCODE 3
  // A new query clears the flags set by the previous reply.
  query("x");
  response_servfail();
  EXPECT_EQ(hex(packet().substr(0, 4)), "00008182");  // RCODE 2, no AA
  const unsigned char id[2] = {0xab, 0xcd};
  response_id(id);
  EXPECT_EQ(hex(packet().substr(0, 4)), "abcd8182");
  // The header goes back to ID 0 and flags 8180, dropping both the RCODE and the ID set above.
  query("x");
  EXPECT_EQ(hex(packet().substr(0, 4)), "00008180");
}

TEST(Response, RoomIsCheckedBeforeWriting) {
  static const Bytes big(RESPONSE_MAX, 'b');
  query("");
  // The root question is 12 header bytes, 1 name byte and 4 bytes of type and class: 17.
  EXPECT_EQ(response_len, 17);
  EXPECT_FALSE(response_addbytes("", -1));
  // One byte too many: 17 + RESPONSE_MAX - 16 = RESPONSE_MAX + 1. The failed write leaves the
  // length untouched.
  EXPECT_FALSE(response_addbytes(big.data(), RESPONSE_MAX - 16));
  EXPECT_EQ(response_len, 17);
  ASSERT_TRUE(response_addbytes(big.data(), RESPONSE_MAX - 17 - 3));
  // With 3 bytes left, \3abc\0 needs 5 and is refused; \1a\0 needs exactly 3 and fits.
  EXPECT_FALSE(response_addname(u(name("abc"))));
  EXPECT_EQ(response_len, RESPONSE_MAX - 3);
  EXPECT_TRUE(response_addname(u(name("a"))));
  EXPECT_EQ(response_len, RESPONSE_MAX);
  EXPECT_FALSE(response_addname(u(name(""))));
  EXPECT_FALSE(response_addbytes("x", 1));
  EXPECT_TRUE(response_addbytes("", 0));

  // A record header needs the owner and 10 bytes.
  for (int64_t room : {10, 11}) {
    query("");
    ASSERT_TRUE(response_addbytes(big.data(), RESPONSE_MAX - 17 - room));
    // A root owner is 1 byte plus 10 header bytes, so only room 11 suffices; the CNAME adds a
    // 1-byte root target, hence one byte less of filler.
    EXPECT_EQ(response_rstart(u(name("")), kA, 1), room == 11) << room;
    query("");
    ASSERT_TRUE(response_addbytes(big.data(), RESPONSE_MAX - 17 - room - 1));
    EXPECT_EQ(response_cname(u(name("")), u(name("")), 1), room == 11) << room;
  }

  // A name already written still fits as a pointer where it would not in full.
  query("q");
  // 19 bytes of question leave exactly 2 bytes, too few for \1q\0 but enough for the pointer c00c.
  ASSERT_TRUE(response_addbytes(big.data(), RESPONSE_MAX - 19 - 2));
  EXPECT_TRUE(response_addname(u(name("q"))));
  EXPECT_EQ(hex(packet().substr(RESPONSE_MAX - 2)), "c00c");
}

void hidettl_child() {
  // Set before building, so every record written after it carries TTL 0.
  response_hidettl();
  query("www.example.com");
  if (!response_cname(u(name("www.example.com")), u(name("a.example.com")), 300)) exit(2);
  record("a.example.com", kA, 86400, "\x01\x02\x03\x04");
  namerecord("example.com", kNs, 7, "ns.example.com", RESPONSE_AUTHORITY);
  // Exit 2 marks a CNAME that did not fit, 1 TTLs that were not all zero.
  exit(ttls(packet()) == std::vector<uint32_t>{0, 0, 0} ? 0 : 1);
}

TEST(ResponseDeathTest, HideTtlZeroesEveryTtl) {
  query("www.example.com");
  ASSERT_TRUE(response_cname(u(name("www.example.com")), u(name("a.example.com")), 300));
  record("a.example.com", kA, 86400, "\x01\x02\x03\x04");
  namerecord("example.com", kNs, 7, "ns.example.com", RESPONSE_AUTHORITY);
  // Without the flag the TTLs are written as given.
  EXPECT_EQ(ttls(packet()), (std::vector<uint32_t>{300, 86400, 7}));
  // The flag stays set for the life of the process: check it in a child.
  EXPECT_EXIT(hidettl_child(), testing::ExitedWithCode(0), "");
}

}  // namespace
