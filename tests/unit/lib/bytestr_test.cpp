// byte_*, str_* and case_* primitives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/byte.h"
#include "lib/case.h"
#include "lib/str.h"

namespace {

// Maps any int to -1, 0 or 1 so the tests compare only the sign of a diff result, never its size;
// for example sign(-37) is -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Byte, CopyForwardAndBackwardOverlap) {
  char a[] = "abcdefgh";
  byte_copy(a, 6, a + 2);  // to below from
  // The six bytes cdefgh land at the front, and the last two bytes keep their old gh.
  EXPECT_STREQ(a, "cdefghgh");
  char b[] = "abcdefgh";
  byte_copyr(b + 2, 6, b);  // to above from
  // The first two bytes stay ab and the six copied bytes abcdef follow, giving ababcdef.
  EXPECT_STREQ(b, "ababcdef");
  char c[] = "xyz";
  // A zero or negative length copies nothing in either direction, so c keeps xyz.
  byte_copy(c, 0, "abc");
  byte_copy(c, -4, "abc");
  byte_copyr(c, -4, "abc");
  EXPECT_STREQ(c, "xyz");
}

TEST(Byte, ChrAndRchr) {
  const char s[] = "a.b.c";
  struct Case {
    int64_t n;
    int c;
    // chr and rchr are the expected first and last match indexes; with no match both equal n
    // itself, even when n is negative ({-3, 'a', -3, -3}) or when the match lies just past n ({5,
    // 0} misses the terminator, {6, 0} finds it at 5).
    int64_t chr, rchr;
  } cases[] = {
      {5, '.', 1, 3}, {5, 'a', 0, 0}, {5, 'z', 5, 5},  {1, '.', 1, 1},
      {0, 'a', 0, 0}, {5, 0, 5, 5},   {6, 0, 5, 5},    {-3, 'a', -3, -3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(byte_chr(s, c.n, c.c), c.chr) << c.n << " " << c.c;
    EXPECT_EQ(byte_rchr(s, c.n, c.c), c.rchr) << c.n << " " << c.c;
  }
  // A search for 0xff passed as an int still matches these bytes, so the comparison is on unsigned
  // byte values.
  const unsigned char hi[] = {1, 0xff, 2, 0xff};
  EXPECT_EQ(byte_chr(hi, 4, 0xff), 1);
  EXPECT_EQ(byte_rchr(hi, 4, 0xff), 3);
}

TEST(Byte, ZeroIsEqualDiff) {
  unsigned char z[8];
  std::memset(z, 0x33, sizeof z);
  // Only bytes 1 to 6 are cleared, and a negative length clears nothing; the 0x33 at both ends
  // shows nothing spilled.
  byte_zero(z + 1, 6);
  byte_zero(z, -1);
  EXPECT_EQ(z[0], 0x33);
  EXPECT_EQ(z[7], 0x33);
  for (int i = 1; i < 7; ++i) EXPECT_EQ(z[i], 0);

  struct Case {
    const char *x, *y;
    int64_t n;
    // In the cases, 0x80 sorts above 0x01, so bytes compare unsigned, and a length of 2 on abc/abd
    // stops before the differing third byte.
    int equal, diffsign;
  } cases[] = {
      {"abc", "abc", 3, 1, 0},      {"abc", "abd", 3, 0, -1},   {"abc", "abd", 2, 1, 0},
      {"\x80", "\x01", 1, 0, 1},    {"\x01", "\xff", 1, 0, -1}, {"xbc", "ybc", 0, 1, 0},
      {"xbc", "ybc", -7, 1, 0},     {"abcx", "abcy", 4, 0, -1}, {"zbc", "abc", 3, 0, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(byte_isequal(c.x, c.n, c.y), c.equal) << c.x << " " << c.y << " " << c.n;
    EXPECT_EQ(sign(byte_diff(c.x, c.n, c.y)), c.diffsign) << c.x << " " << c.y;
  }
  // Every single-bit difference anywhere is seen.
  unsigned char p[64] = {}, q[64] = {};
  // Flips each of the 512 bits alone, one at a time, so a comparison that skips any word or bit
  // position would report equal.
  for (int i = 0; i < 64; ++i)
    for (int bit = 0; bit < 8; ++bit) {
      q[i] = static_cast<unsigned char>(1 << bit);
      EXPECT_EQ(byte_isequal(p, 64, q), 0) << i << " " << bit;
      q[i] = 0;
    }
  // The result here is exactly 1, not merely positive.
  EXPECT_EQ(byte_diff("\x80", 1, "\x7f"), 1);
}

TEST(Str, LengthSearchCompareStart) {
  EXPECT_EQ(str_len(""), 0);
  EXPECT_EQ(str_len("abc"), 3);
  EXPECT_EQ(str_chr("a.b.c", '.'), 1);
  EXPECT_EQ(str_rchr("a.b.c", '.'), 3);
  // When the byte is absent, both searches return the string length, here 3.
  EXPECT_EQ(str_chr("abc", 'z'), 3);
  EXPECT_EQ(str_rchr("abc", 'z'), 3);
  // 0xe9 passed as an int matches the byte even if plain char is signed.
  EXPECT_EQ(str_chr("a\xe9", 0xe9), 1);
  EXPECT_EQ(str_rchr("", 'a'), 0);

  struct Case {
    const char *s, *t;
    int diffsign;
  } cases[] = {
      {"", "", 0},       {"abc", "abc", 0}, {"ab", "abc", -1},  {"abc", "ab", 1},
      {"abc", "abd", -1}, {"\x80", "a", 1},  {"a", "\xff", -1},  {"ABC", "abc", -1},
  };
  // The cases show a proper prefix sorting first, bytes compared unsigned (0x80 above a), and
  // uppercase sorting below lowercase.
  for (const Case &c : cases) EXPECT_EQ(sign(str_diff(c.s, c.t)), c.diffsign) << c.s << "|" << c.t;

  // str_start(s, t) is 1 when s begins with t; an empty t is a prefix of anything, and case
  // matters.
  EXPECT_EQ(str_start("abcdef", "abc"), 1);
  EXPECT_EQ(str_start("abcdef", ""), 1);
  EXPECT_EQ(str_start("", ""), 1);
  EXPECT_EQ(str_start("ab", "abc"), 0);
  EXPECT_EQ(str_start("abd", "abc"), 0);
  EXPECT_EQ(str_start("Abc", "abc"), 0);
}

// Only A to Z fold to a to z: 0xc0/0xe0, @ and `, and [ and { differ by 32 like letter case but
// stay distinct; Q against p compares q with p and gives 1.
TEST(Case, AsciiFoldOnly) {
  struct Case {
    const char *x, *y;
    int64_t n;
    int diffsign;
  } cases[] = {
      {"ABC", "abc", 3, 0},   {"aBc", "AbC", 3, 0},   {"\xc0", "\xe0", 1, -1}, {"@", "`", 1, -1},
      {"[", "{", 1, -1},      {"Z", "z", 1, 0},       {"abc", "abd", 3, -1},   {"ABD", "abc", 3, 1},
      {"ABx", "aby", 2, 0},   {"\xc9", "\xe9", 0, 0}, {"Q", "p", 1, 1},        {"_", "\x7f", 1, -1},
  };
  for (const Case &c : cases) EXPECT_EQ(sign(case_diffb(c.x, c.n, c.y)), c.diffsign) << c.x << "|" << c.y;

  struct SCase {
    const char *s, *t;
    int diffsign;
  } scases[] = {
      {"ABC", "abc", 0},  {"WWW.Example", "www.exAMPLE", 0}, {"abc", "abd", -1},
      {"abc", "ab", 1},   {"ab", "ABC", -1},                 {"\xc0", "\xe0", -1},
      {"", "", 0},
  };
  // A shorter string sorts first whatever its case, so ab is below ABC.
  for (const SCase &c : scases) EXPECT_EQ(sign(case_diffs(c.s, c.t)), c.diffsign) << c.s << "|" << c.t;

  std::string all;
  // Covers every byte value from 1 to 255; the expected result adds 32 only to A to Z.
  for (int i = 1; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string lowered = all;
  case_lowerb(lowered.data(), static_cast<int64_t>(lowered.size()));
  for (size_t i = 0; i < all.size(); ++i) {
    auto c = static_cast<unsigned char>(all[i]);
    auto want = (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    EXPECT_EQ(static_cast<unsigned char>(lowered[i]), want) << static_cast<int>(c);
  }
  char keep[] = "ABC";
  // A negative length changes nothing.
  case_lowerb(keep, -1);
  EXPECT_STREQ(keep, "ABC");
}

}  // namespace
