/*
 * Checks the DNS base32 coding. Encodings are labels of at most 50 digits, each behind a length
 * byte, while decoding takes bare digits, so round trips first strip the length bytes with
 * digits_of. The last argument of base32_decode decides whether a partial final byte is kept: five
 * digits are 25 bits, which give three bytes with flag 0 and four with flag 1. Encodings must stop
 * at their computed size and must come out the same when written in place over their own input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dns/dns_base32.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Digits of an encoding with the label length bytes taken out; checks the
// label structure on the way.
std::string digits_of(const Bytes &enc) {
  std::string out;
  size_t pos = 0;
  while (pos < enc.size()) {
    size_t n = enc[pos];
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 50u);
    EXPECT_LE(pos + 1 + n, enc.size());
    if (pos + 1 + n < enc.size()) {
      EXPECT_EQ(n, 50u) << "only the last label may be short";
    }
    out.append(reinterpret_cast<const char *>(enc.data()) + pos + 1, n);
    pos += 1 + n;
  }
  return out;
}

Bytes decode(const std::string &digits, int flag, int64_t *len) {
  // The spare byte covers the partial byte that flag 1 may add. The result is cut to the returned
  // length, so a rejection yields no bytes.
  Bytes out(digits.size() + 1, 0xee);
  *len = base32_decode(out.data(), reinterpret_cast<const unsigned char *>(digits.data()),
                       static_cast<int64_t>(digits.size()), flag);
  out.resize(static_cast<size_t>(*len));
  return out;
}

TEST(Base32, BytesSize) {
  // The digit count is ceil(8n / 5), plus one length byte per 50 digits. 31 bytes make 50 digits
  // and 51 bytes in all; 32 bytes make 52 digits in two labels and 54 bytes in all. Zero and
  // negative counts give 0.
  const std::pair<int64_t, int64_t> cases[] = {{-5, 0},  {0, 0},    {1, 3},    {3, 6},    {31, 51},
                                               {32, 54}, {61, 100}, {62, 102}, {100, 164}};
  for (auto [n, size] : cases) EXPECT_EQ(dns_base32_bytessize(n), size) << n;
}

TEST(Base32, AbcEncodesAsOneLabel) {
  Bytes out(8, 0xee);
  dns_base32_encodebytes(out.data(), bytes("abc").data(), 3);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), bytes("\0051ms66"));
  EXPECT_EQ(out[6], 0xee);  // no terminating zero
  dns_base32_encodebytes(out.data(), bytes("abc").data(), 0);
  EXPECT_EQ(out[0], 5);  // nothing written for no bytes
}

TEST(Base32, EncodingRoundTripsThroughLabelsAndInPlace) {
  std::mt19937 rng(7);
  // Lengths on both sides of 31/32 and 61/62, where an extra label begins.
  for (int64_t n : {1, 2, 5, 30, 31, 32, 33, 61, 62, 63, 200, 300}) {
    SCOPED_TRACE(n);
    Bytes in(static_cast<size_t>(n));
    for (auto &b : in) b = static_cast<unsigned char>(rng());
    int64_t size = dns_base32_bytessize(n);
    Bytes out(static_cast<size_t>(size) + 4, 0xee);
    dns_base32_encodebytes(out.data(), in.data(), n);
    EXPECT_EQ(out[static_cast<size_t>(size)], 0xee);
    out.resize(static_cast<size_t>(size));
    int64_t len;
    EXPECT_EQ(decode(digits_of(out), 0, &len), in);
    // The same input placed where it ends with the encoding's room.
    Bytes buf(static_cast<size_t>(size), 0);
    std::memcpy(buf.data() + (size - n), in.data(), in.size());
    dns_base32_encodebytes(buf.data(), buf.data() + (size - n), n);
    EXPECT_EQ(buf, out);
  }
}

TEST(Base32, KeyLabel) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    unsigned char key[32];
    for (auto &b : key) b = static_cast<unsigned char>(rng());
    // 55 bytes are expected: a length byte, x1a and 51 digits. label[55] guards against a longer
    // write.
    unsigned char label[56];
    label[55] = 0xee;
    dns_base32_encodekey(label, key);
    EXPECT_EQ(label[55], 0xee);
    ASSERT_EQ(std::string(reinterpret_cast<char *>(label), 4), "\066x1a");
    int64_t len;
    // 51 digits are 255 bits, one bit short of 32 bytes. The key's top bit is therefore lost, and
    // flag 1 is needed to keep the last, partial byte.
    Bytes back = decode(std::string(reinterpret_cast<char *>(label) + 4, 51), 1, &len);
    ASSERT_EQ(len, 32);
    key[31] &= 0x7f;  // the 256th bit is not carried
    EXPECT_EQ(back, Bytes(key, key + 32));
  }
}

TEST(Base32, Decode) {
  // Upper- and lower-case digits decode alike, while the letters a, e, i and o, '-' and bytes
  // above 0x7f are refused. A single digit is five bits, not a whole byte: it is refused with flag
  // 0 and gives one byte with flag 1. Empty input is refused even with flag 1.
  struct Case {
    std::string in;
    int flag;
    std::string out;  // "" with want 0: rejected
    int64_t want;
  } cases[] = {
      {"1ms66", 0, "abc", 3},
      {"1ms66", 1, std::string("abc\0", 4), 4},
      {"1MS66", 0, "abc", 3},
      {"1mS66", 1, std::string("abc\0", 4), 4},
      {"1ms6k", 0, "", 0},  // a leftover bit that is not zero
      {"1", 0, "", 0},      // five leftover bits
      {"1", 1, "\001", 1},
      {"zz", 1, "\377\003", 2},
      {"1ma66", 0, "", 0},
      {"1me66", 1, "", 0},
      {"1mi66", 1, "", 0},
      {"1mo66", 1, "", 0},
      {"1m-66", 1, "", 0},
      {"1m\x80"
       "66",
       1, "", 0},
      {"1m\xe9"
       "66",
       1, "", 0},
      {"", 1, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in + " flag " + std::to_string(c.flag));
    int64_t len;
    Bytes out = decode(c.in, c.flag, &len);
    EXPECT_EQ(len, c.want);
    EXPECT_EQ(out, bytes(c.out));
  }
  unsigned char out[4];
  // A negative length decodes nothing.
  EXPECT_EQ(base32_decode(out, reinterpret_cast<const unsigned char *>("1ms66"), -1, 1), 0);
}

TEST(Base32, FiftyOneDigitsGiveThirtyTwoBytesOnlyWithFlag) {
  // 51 digits are 255 bits: 31 bytes and a partial one that the flag keeps.
  std::string digits(51, 'b');
  int64_t len;
  decode(digits, 1, &len);
  EXPECT_EQ(len, 32);
  decode(digits.substr(0, 50), 1, &len);
  EXPECT_EQ(len, 32);  // 250 bits: 31 bytes and a partial one
  // 49 digits are 245 bits, 30 whole bytes and 5 bits, which give 31 bytes.
  decode(digits.substr(0, 49), 1, &len);
  EXPECT_EQ(len, 31);
}

}  // namespace
