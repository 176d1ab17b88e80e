// Text forms of addresses, numbers, ports, hex and base32, and env_get.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base32decode.h"
#include "lib/env.h"
#include "lib/hexdecode.h"
#include "lib/hexparse.h"
#include "lib/iptostr.h"
#include "lib/numtostr.h"
#include "lib/portparse.h"
#include "lib/porttostr.h"
#include "lib/strtoip.h"
#include "lib/strtonum.h"

namespace {

using Ip = std::array<unsigned char, 16>;

// Builds a 16-byte address from up to eight 16-bit groups, high byte first. Groups not given stay
// zero, so groups({1}) is 0x00 0x01 followed by fourteen zero bytes, and groups({}) is all zero.
Ip groups(std::initializer_list<unsigned> g) {
  Ip ip{};
  int i = 0;
  for (unsigned v : g) {
    ip[2 * i] = static_cast<unsigned char>(v >> 8);
    ip[2 * i + 1] = static_cast<unsigned char>(v);
    ++i;
  }
  return ip;
}

// Gives the IPv4-mapped form: ten zero bytes, two 0xff bytes, then a, b, c and d. Each octet must
// fit in a byte, because a << 8 | b is split back into bytes by truncation.
Ip v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return groups({0, 0, 0, 0, 0, 0xffff, a << 8 | b, c << 8 | d});
}

// The text is terminated and the rest of the buffer is zero.
void expect_padded(const char *buf, int len) {
  // strlen needs a terminator inside buf. ASSERT_LT checks that it lies before len, and the loop
  // then checks every byte from the terminator to the end, so any leftover 0x55 fill is reported
  // with its index.
  size_t n = std::strlen(buf);
  ASSERT_LT(n, static_cast<size_t>(len));
  for (int i = static_cast<int>(n); i < len; ++i) ASSERT_EQ(buf[i], 0) << i;
}

// The compressed form shortens the first longest run of two or more zero groups to "::". In
// 1:0:0:1:0:0:1:1 the two runs tie, so the first one is shortened. Single zero groups are kept,
// and mapped addresses print dotted in both forms.
TEST(Iptostr, Forms) {
  struct Case {
    Ip ip;
    const char *compressed, *full;
  } cases[] = {
      {v4(127, 0, 0, 1), "127.0.0.1", "127.0.0.1"},
      {v4(192, 168, 0, 1), "192.168.0.1", "192.168.0.1"},
      {v4(0, 0, 0, 0), "0.0.0.0", "0.0.0.0"},
      {v4(255, 255, 255, 255), "255.255.255.255", "255.255.255.255"},
      {groups({0, 0, 0, 0, 0, 0, 0x7f00, 1}), "::7f00:1", "0:0:0:0:0:0:7f00:1"},
      {groups({0, 0, 0, 0, 0, 0, 0, 0}), "::", "0:0:0:0:0:0:0:0"},
      {groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1", "0:0:0:0:0:0:0:1"},
      {groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1", "2001:db8:0:0:0:0:0:1"},
      {groups({1, 0, 1, 0, 0, 0, 0, 1}), "1:0:1::1", "1:0:1:0:0:0:0:1"},
      {groups({1, 0, 0, 1, 0, 0, 1, 1}), "1::1:0:0:1:1", "1:0:0:1:0:0:1:1"},
      {groups({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {groups({0, 1, 0, 0, 0, 0, 0, 0}), "0:1::", "0:1:0:0:0:0:0:0"},
      {groups({0, 0, 0, 0, 0, 0, 1, 0}), "::1:0", "0:0:0:0:0:0:1:0"},
      {groups({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::", "0:0:1:0:0:0:0:0"},
      {groups({0xfe80, 0, 0, 0, 0xabcd, 0xef, 0x1000, 0xffff}), "fe80::abcd:ef:1000:ffff",
       "fe80:0:0:0:abcd:ef:1000:ffff"},
      {groups({0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}), "::fffe:102:304", "0:0:0:0:0:fffe:102:304"},
      {groups({0, 0, 0, 0, 1, 0xffff, 0x0102, 0x0304}), "::1:ffff:102:304",
       "0:0:0:0:1:ffff:102:304"},
      {groups({1, 2, 3, 4, 5, 6, 7, 8}), "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
  };
  for (const Case &c : cases) {
    char buf[IPTOSTR_LEN];
    // Filling with 0x55 makes expect_padded catch any byte left unwritten after the terminator.
    std::memset(buf, 0x55, sizeof buf);
    // With a caller's buffer, the function returns that same buffer.
    EXPECT_EQ(iptostr(buf, c.ip.data()), buf);
    EXPECT_STREQ(buf, c.compressed);
    expect_padded(buf, IPTOSTR_LEN);
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(iptostrx(buf, c.ip.data()), buf);
    EXPECT_STREQ(buf, c.full);
    expect_padded(buf, IPTOSTR_LEN);
  }
  const Ip a = v4(1, 2, 3, 4), b = groups({1});
  char *s1 = iptostr(nullptr, a.data());
  char *s2 = iptostrx(nullptr, b.data());
  EXPECT_NE(s1, s2);
  EXPECT_STREQ(s1, "1.2.3.4");
  EXPECT_STREQ(s2, "1:0:0:0:0:0:0:0");
  EXPECT_EQ(iptostr(nullptr, b.data()), s1);
  EXPECT_STREQ(s1, "1::");
}

// Random addresses rich in zero groups: both forms parse back to the same
// bytes, and the compressed form matches the C library's wherever that one
// does not fall back to a dotted tail.
TEST(Iptostr, RoundTripAndLibraryAgreement) {
  // A fixed seed makes every run test the same addresses.
  std::mt19937 rng(5952);
  for (int n = 0; n < 20000; ++n) {
    Ip ip{};
    for (int g = 0; g < 8; ++g) {
      unsigned v = 0;
      // Half the groups are zero, a quarter are small and a quarter span all 16 bits. This gives
      // zero runs of many lengths, including ties.
      switch (rng() % 4) {
        case 0: case 1: v = 0; break;
        case 2: v = rng() % 16; break;
        default: v = rng() & 0xffff;
      }
      ip[2 * g] = static_cast<unsigned char>(v >> 8);
      ip[2 * g + 1] = static_cast<unsigned char>(v);
    }
    // Every tenth address is replaced by a mapped IPv4 address, to exercise the dotted form.
    if (n % 10 == 0) ip = v4(rng() & 255, rng() & 255, rng() & 255, rng() & 255);
    char s[IPTOSTR_LEN], x[IPTOSTR_LEN];
    iptostr(s, ip.data());
    iptostrx(x, ip.data());
    Ip back{}, backx{};
    ASSERT_EQ(strtoip(back.data(), s), 1) << s;
    ASSERT_EQ(strtoip(backx.data(), x), 1) << x;
    ASSERT_EQ(back, ip) << s;
    ASSERT_EQ(backx, ip) << x;
    bool dotted_tail = true;
    // The library comparison is skipped only when the first ten bytes are all zero. That covers
    // mapped addresses and any others whose library text may end in a dotted quad.
    for (int i = 0; i < 10; ++i) dotted_tail = dotted_tail && ip[i] == 0;
    if (!dotted_tail) {
      char lib[INET6_ADDRSTRLEN];
      ASSERT_NE(inet_ntop(AF_INET6, ip.data(), lib, sizeof lib), nullptr);
      ASSERT_STREQ(s, lib);
    }
  }
}

TEST(Strtoip, Ip4) {
  struct Case {
    const char *text;
    int ok;
    Ip want;
  } cases[] = {
      {"127.0.0.1", 1, v4(127, 0, 0, 1)},
      {"010.1.1.1", 1, v4(10, 1, 1, 1)},
      {"0.0.0.0", 1, v4(0, 0, 0, 0)},
      {"255.255.255.255", 1, v4(255, 255, 255, 255)},
      {"000.001.099.255", 1, v4(0, 1, 99, 255)},
      {"1.2.3", 0, {}},
      {"1.2.3.4.", 0, {}},
      {"1.2.3.256", 0, {}},
      {"0001.2.3.4", 0, {}},
      {"1.2.3.0004", 0, {}},
      {"1..3.4", 0, {}},
      {".1.2.3", 0, {}},
      {"", 0, {}},
      {"1.2.3.4 ", 0, {}},
      {" 1.2.3.4", 0, {}},
      {"1.2.3.-4", 0, {}},
      {"1.2.3.4.5", 0, {}},
      {"1,2.3.4", 0, {}},
      {"::1", 0, {}},
      {"999.1.1.1", 0, {}},
  };
  for (const Case &c : cases) {
    Ip ip;
    // The 0xee fill shows that a successful parse writes all 16 bytes, including the zero and 0xff
    // prefix.
    ip.fill(0xee);
    // Each part accepts up to three decimal digits, and leading zeros do not mean octal: "010"
    // gives 10, while "0001" fails. Exactly four parts are needed, with no whitespace or sign.
    EXPECT_EQ(strtoip4(ip.data(), c.text), c.ok) << c.text;
    if (c.ok) {
EXPECT_EQ(ip, c.want) << c.text;
}
  }
  Ip ip{};
  // A null text fails in every parser.
  EXPECT_EQ(strtoip4(ip.data(), nullptr), 0);
  EXPECT_EQ(strtoip6(ip.data(), nullptr), 0);
  EXPECT_EQ(strtoip(ip.data(), nullptr), 0);
}

// strtoip accepts either form and stores IPv4 mapped. Hex digits may be upper case, and zone
// suffixes and host names are refused.
TEST(Strtoip, Ip6AndEither) {
  struct Case {
    const char *text;
    int ok;
    Ip want;
  } cases[] = {
      {"::1", 1, groups({0, 0, 0, 0, 0, 0, 0, 1})},
      {"fe80::1", 1, groups({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"::", 1, groups({})},
      {"2001:DB8::A", 1, groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 10})},
      {"::ffff:1.2.3.4", 1, v4(1, 2, 3, 4)},
      {"1.2.3.4", 1, v4(1, 2, 3, 4)},
      {"010.0.0.1", 1, v4(10, 0, 0, 1)},
      {"1:2:3:4:5:6:7:8", 1, groups({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7:8:9", 0, {}},
      {"1::2::3", 0, {}},
      {"fe80::1%eth0", 0, {}},
      {"12345::", 0, {}},
      {"1.2.3", 0, {}},
      {"", 0, {}},
      {"localhost", 0, {}},
  };
  for (const Case &c : cases) {
    Ip ip{};
    EXPECT_EQ(strtoip(ip.data(), c.text), c.ok) << c.text;
    if (c.ok) {
EXPECT_EQ(ip, c.want) << c.text;
}
  }
  Ip ip{};
  // strtoip6 refuses a plain dotted quad but takes a dotted tail after the mapped prefix, giving
  // the same bytes as v4(1, 2, 3, 4).
  EXPECT_EQ(strtoip6(ip.data(), "1.2.3.4"), 0);
  EXPECT_EQ(strtoip6(ip.data(), "::ffff:1.2.3.4"), 1);
  EXPECT_EQ(ip, v4(1, 2, 3, 4));
}

// "-9223372036854775808" is 20 characters, so expect_padded requires NUMTOSTR_LEN to be at least
// 21.
TEST(Numtostr, Values) {
  struct Case {
    int64_t n;
    const char *text;
  } cases[] = {
      {0, "0"},     {-1, "-1"},   {1, "1"},     {10, "10"},    {-99, "-99"},  {1000000, "1000000"},
      {INT64_MAX, "9223372036854775807"},        {INT64_MIN, "-9223372036854775808"},
  };
  for (const Case &c : cases) {
    char buf[NUMTOSTR_LEN];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(numtostr(buf, c.n), buf);
    EXPECT_STREQ(buf, c.text);
    expect_padded(buf, NUMTOSTR_LEN);
    // With a null buffer the result goes to internal storage.
    EXPECT_STREQ(numtostr(nullptr, c.n), c.text);
  }
  // The next null-buffer call reuses that storage, so s now reads "-123456".
  char *s = numtostr(nullptr, 5);
  EXPECT_EQ(numtostr(nullptr, -123456), s);
  EXPECT_STREQ(s, "-123456");
}

// Digits after an optional single sign are read until the first non-digit, so "10x" gives 10. Any
// number of leading zeros is allowed, but overflow either way fails, as does text with no digit at
// the start.
TEST(Strtonum, Values) {
  struct Case {
    const char *text;
    int ok;
    int64_t value;
  } cases[] = {
      {"0", 1, 0},
      {"42", 1, 42},
      {"+42", 1, 42},
      {"-42", 1, -42},
      {"10x", 1, 10},
      {"007", 1, 7},
      {"-0", 1, 0},
      {"9223372036854775807", 1, INT64_MAX},
      {"-9223372036854775808", 1, INT64_MIN},
      {"000000000000000000000000009223372036854775807", 1, INT64_MAX},
      {"9223372036854775808", 0, 0},
      {"-9223372036854775809", 0, 0},
      {"18446744073709551615", 0, 0},
      {"18446744073709551616", 0, 0},
      {"-18446744073709551616", 0, 0},
      {"99999999999999999999999", 0, 0},
      {"184467440737095516150", 0, 0},
      {"", 0, 0},
      {"+", 0, 0},
      {"-", 0, 0},
      {"+-1", 0, 0},
      {"--1", 0, 0},
      {" 1", 0, 0},
      {"x1", 0, 0},
      {"-x", 0, 0},
  };
  for (const Case &c : cases) {
    // Presetting 12345 shows that failure writes 0 to out rather than leaving it.
    int64_t out = 12345;
    // errno is cleared so that any EINVAL seen comes from this call.
    errno = 0;
    EXPECT_EQ(strtonum(&out, c.text), c.ok) << c.text;
    EXPECT_EQ(out, c.value) << c.text;
    if (!c.ok) {
EXPECT_EQ(errno, EINVAL) << c.text;
}
  }
  int64_t out = 5;
  errno = 0;
  // Null text fails, zeroes out and sets EINVAL.
  EXPECT_EQ(strtonum(&out, nullptr), 0);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(errno, EINVAL);
}

// One to five decimal digits are accepted with a value up to 65535, so "00053" passes and "000053"
// fails. The value is stored high byte first, and the output is untouched on failure.
TEST(Port, ParseAndText) {
  struct Case {
    const char *text;
    int ok;
    unsigned value;
  } cases[] = {
      {"53", 1, 53},     {"00053", 1, 53},  {"0", 1, 0},        {"65535", 1, 65535},
      {"443", 1, 443},   {"65536", 0, 0},   {"123456", 0, 0},   {"000053", 0, 0},
      {"", 0, 0},        {"+53", 0, 0},     {"53 ", 0, 0},      {" 53", 0, 0},
      {"-1", 0, 0},      {"5a", 0, 0},      {"99999", 0, 0},
  };
  for (const Case &c : cases) {
    // The preset bytes let the failure branch show that nothing was written.
    unsigned char port[2] = {0xaa, 0xbb};
    EXPECT_EQ(portparse(port, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(port[0], c.value >> 8) << c.text;
      EXPECT_EQ(port[1], c.value & 255) << c.text;
    } else {
      EXPECT_EQ(port[0], 0xaa) << c.text;
      EXPECT_EQ(port[1], 0xbb) << c.text;
    }
  }
  unsigned char port[2] = {1, 2};
  EXPECT_EQ(portparse(port, nullptr), 0);

  // 255 and 256 sit on either side of the byte boundary, so both bytes must be read to get the
  // text right.
  const unsigned values[] = {0, 1, 53, 255, 256, 1024, 65535};
  for (unsigned v : values) {
    unsigned char p[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    char buf[PORTTOSTR_LEN];
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(porttostr(buf, p), buf);
    EXPECT_EQ(std::string(buf), std::to_string(v));
    expect_padded(buf, PORTTOSTR_LEN);
    EXPECT_EQ(std::string(porttostr(nullptr, p)), std::to_string(v));
  }
}

// Produces 64 hex characters in 32 pairs. Each pair is the digit i % 16 then a, so with 'a' byte i
// decodes to (i % 16) << 4 | 0xa; byte 3, for example, is 0x3a.
std::string hex64(char a = 'a') {
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s.push_back("0123456789abcdef"[i % 16]);
    s.push_back(a);
  }
  return s;
}

TEST(Hex, Parse) {
  unsigned char out[32];
  std::string good = hex64();
  // The text must be exactly twice the output length in hex digits.
  ASSERT_EQ(hexparse(out, 32, good.c_str()), 1);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], (i % 16) << 4 | 0xa) << i;
  unsigned char upper[32];
  std::string up = hex64('A');
  ASSERT_EQ(hexparse(upper, 32, up.c_str()), 1);
  EXPECT_EQ(std::memcmp(out, upper, 32), 0);

  // Wrong lengths: 63, 65, 62, 66 and 0 characters.
  std::vector<std::string> bad = {good.substr(0, 63), good + "0", good.substr(0, 62),
                                  good + "00", ""};
  // Positions 0, 7, 14 and so on alternate between even and odd, so bad characters are tried in
  // both the high and the low digit of a byte.
  for (size_t i = 0; i < 64; i += 7) {
    std::string s = good;
    s[i] = 'g';
    bad.push_back(s);
    s[i] = ' ';
    bad.push_back(s);
  }
  bad.push_back(good.substr(0, 62) + "0x");
  for (const std::string &s : bad) EXPECT_EQ(hexparse(out, 32, s.c_str()), 0) << s;
  EXPECT_EQ(hexparse(out, 32, nullptr), 0);

  unsigned char one[1];
  EXPECT_EQ(hexparse(one, 1, "fF"), 1);
  EXPECT_EQ(one[0], 0xff);
  // A zero-length output needs empty text; "00" is then too long.
  EXPECT_EQ(hexparse(one, 0, ""), 1);
  EXPECT_EQ(hexparse(one, 0, "00"), 0);
}

// Exactly textlen characters are decoded, and textlen must be even. outlen may exceed textlen / 2
// but not fall short, so "ff" with textlen 0 succeeds and decodes nothing.
TEST(Hex, Decode) {
  struct Case {
    const char *text;
    int64_t textlen, outlen;
    int ok;
    std::vector<unsigned char> want;
  } cases[] = {
      {"0a1B", 4, 2, 1, {0x0a, 0x1b}},
      {"0a1B", 4, 8, 1, {0x0a, 0x1b}},
      {"0a1B", 2, 8, 1, {0x0a}},
      {"0a1", 3, 8, 0, {}},
      {"0a1B", 4, 1, 0, {}},
      {"0g", 2, 1, 0, {}},
      {"", 0, 0, 1, {}},
      {"ff", 0, 0, 1, {}},
      {"ff", 2, 0, 0, {}},
      {"00ff", 4, 2, 1, {0x00, 0xff}},
  };
  for (const Case &c : cases) {
    unsigned char out[8];
    std::memset(out, 0x99, sizeof out);
    EXPECT_EQ(hexdecode(out, c.outlen, c.text, c.textlen), c.ok) << c.text << " " << c.textlen;
    if (c.ok) {
      for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << c.text;
      EXPECT_EQ(out[c.want.size()], 0x99) << c.text;
    }
  }
  unsigned char out[2];
  // A null text fails even when its length is 0.
  EXPECT_EQ(hexdecode(out, 2, nullptr, 0), 0);
}

// Each symbol adds 5 bits, least significant first, and the output must hold ceil(5 * symbols / 8)
// bytes. For "zz" the ten one-bits give 0xff and then 0x03, so outlen 1 fails. For "01", '1' sets
// bit 5, giving 0x20. Upper and lower case are accepted, and a, e, i and o are not symbols.
TEST(Base32, Decode) {
  struct Case {
    std::string text;
    int64_t outlen;
    int ok;
    std::vector<unsigned char> want;
  } cases[] = {
      {"1", 1, 1, {0x01}},
      {"1", 0, 0, {}},
      {"", 0, 1, {}},
      {"z", 1, 1, {31}},
      {"Z", 1, 1, {31}},
      {"b", 1, 1, {10}},
      {"00", 2, 1, {0x00, 0x00}},       // 10 bits: one byte and a zero tail byte
      {"zz", 2, 1, {0xff, 0x03}},
      {"zz", 1, 0, {}},
      {"zzzzzzzz", 5, 1, {0xff, 0xff, 0xff, 0xff, 0xff}},  // 40 bits, no tail
      {"10000000", 5, 1, {0x01, 0, 0, 0, 0}},
      {"01", 2, 1, {0x20, 0x00}},
      {"a", 1, 0, {}},
      {"e", 1, 0, {}},
      {"i", 1, 0, {}},
      {"o", 1, 0, {}},
      {"O", 1, 0, {}},
      {"1\xe9", 2, 0, {}},
      {"1-", 2, 0, {}},
      {std::string("1\0", 2), 2, 0, {}},
  };
  for (const Case &c : cases) {
    unsigned char out[8];
    std::memset(out, 0x99, sizeof out);
    EXPECT_EQ(base32decode(out, c.outlen, c.text.data(), static_cast<int64_t>(c.text.size())),
              c.ok)
        << c.text;
    if (c.ok) {
      for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(out[i], c.want[i]) << c.text << " " << i;
      EXPECT_EQ(out[c.want.size()], 0x99) << c.text;
    }
  }
  unsigned char out[33];
  EXPECT_EQ(base32decode(out, 1, nullptr, 0), 0);
  EXPECT_EQ(base32decode(out, 1, "1", -1), 1);

  // 51 symbols carry 255 bits: 32 bytes, the last from the final 7 bits.
  const std::string alphabet = "0123456789bcdfghjklmnpqrstuvwxyz";
  std::mt19937 rng(32);
  for (int n = 0; n < 200; ++n) {
    unsigned char key[32];
    // The encoder adds 8 bits at a time and emits 5 at a time, so at most 12 bits are ever held in
    // bits. 256 bits give 51 full symbols and one leftover bit, which is the 52nd symbol.
    for (auto &b : key) b = static_cast<unsigned char>(rng());
    // Clearing the top bit makes that leftover bit zero, so dropping the 52nd symbol loses
    // nothing.
    key[31] &= 0x7f;
    // Encode least significant bits first, as the decoder expects.
    std::string text;
    uint32_t bits = 0;
    int nbits = 0;
    for (unsigned char b : key) {
      bits |= static_cast<uint32_t>(b) << nbits;
      nbits += 8;
      while (nbits >= 5) {
        text.push_back(alphabet[bits & 31]);
        bits >>= 5;
        nbits -= 5;
      }
    }
    if (nbits) text.push_back(alphabet[bits & 31]);
    ASSERT_EQ(text.size(), 52u);
    text.pop_back();  // the 52nd symbol only holds the zero top bit
    // Upper-casing random symbols checks that case does not change the result.
    for (char &ch : text)
      if (rng() & 1) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::memset(out, 0x99, sizeof out);
    ASSERT_EQ(base32decode(out, 32, text.data(), 51), 1);
    ASSERT_EQ(std::memcmp(out, key, 32), 0);
    // 51 symbols decode into exactly 32 bytes, so out[32] stays 0x99 and an outlen of 31 fails.
    ASSERT_EQ(out[32], 0x99);
    ASSERT_EQ(base32decode(out, 31, text.data(), 51), 0);
  }
}

// VXTEST_FOOBAR is set before VXTEST_FOO, so a prefix match would find the wrong value. A name is
// matched only in full, which is why VXTEST_FO finds nothing. The value is everything after the
// first '=', and an empty value is "", not null.
TEST(Env, FirstExactNameWins) {
  ASSERT_EQ(setenv("VXTEST_FOOBAR", "1", 1), 0);
  ASSERT_EQ(setenv("VXTEST_FOO", "2", 1), 0);
  ASSERT_EQ(setenv("VXTEST_EMPTY", "", 1), 0);
  ASSERT_EQ(setenv("VXTEST_EQ", "a=b", 1), 0);
  // This makes sure the missing name is really absent.
  unsetenv("VXTEST_MISSING");
  ASSERT_NE(env_get("VXTEST_FOO"), nullptr);
  EXPECT_STREQ(env_get("VXTEST_FOO"), "2");
  EXPECT_STREQ(env_get("VXTEST_FOOBAR"), "1");
  ASSERT_NE(env_get("VXTEST_EMPTY"), nullptr);
  EXPECT_STREQ(env_get("VXTEST_EMPTY"), "");
  EXPECT_STREQ(env_get("VXTEST_EQ"), "a=b");
  EXPECT_EQ(env_get("VXTEST_FO"), nullptr);
  EXPECT_EQ(env_get("VXTEST_MISSING"), nullptr);
  EXPECT_EQ(env_get(nullptr), nullptr);
  // The value is the environment's own storage.
  EXPECT_EQ(env_get("VXTEST_FOO"), std::getenv("VXTEST_FOO"));
  // The variables are removed so that later tests do not see them.
  unsetenv("VXTEST_FOOBAR");
  unsetenv("VXTEST_FOO");
  unsetenv("VXTEST_EMPTY");
  unsetenv("VXTEST_EQ");
}

}  // namespace
