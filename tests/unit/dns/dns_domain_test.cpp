#include "dns/dns_domain.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "dns/wire_names.h"
#include "lib/alloc.h"

namespace {

using wire::Bytes;
using wire::labels;
using wire::u;

Bytes held(const unsigned char *d) {
  // Uses dns_domain_length to find the end, including the terminating zero byte, so the copy
  // outlives dns_domain_free.
  return Bytes(reinterpret_cast<const char *>(d), static_cast<size_t>(dns_domain_length(d)));
}

// Runs dns_domain_fromdot; returns the wire form, or "FAIL" with errno checked.
Bytes fromdot(const Bytes &text) {
  unsigned char *d = nullptr;
  errno = 0;
  // The count is passed explicitly, so an embedded NUL byte, as in the "a\0b" case, is parsed as
  // part of the text.
  if (!dns_domain_fromdot(&d, text.data(), static_cast<int64_t>(text.size()))) {
    EXPECT_EQ(errno, EPROTO) << "text: " << text;
    // d starts null and a failure must leave it untouched.
    EXPECT_EQ(d, nullptr);
    return "FAIL";
  }
  Bytes w = held(d);
  dns_domain_free(&d);
  return w;
}

Bytes todot(const Bytes &wire) {
  // A zero-initialised stralloc is empty; dns_domain_todot_cat appends, so the result is just the
  // dotted form.
  stralloc sa{};
  EXPECT_TRUE(dns_domain_todot_cat(&sa, u(wire)));
  Bytes t(reinterpret_cast<const char *>(sa.bytes), static_cast<size_t>(sa.length));
  stralloc_free(&sa);
  return t;
}

TEST(DnsDomain, FromDot) {
  const Bytes l63(63, 'x');
  const Bytes l64(64, 'x');
  // 3 labels of 63 + 1 label of 61 + 4 length bytes + the zero = 255.
  const Bytes l61(61, 'y');
  // l62 pushes the name one byte over the limit: 63*3 + 62 + 4 length bytes + the zero = 256.
  const Bytes l62(62, 'y');
  const Bytes max255 = l63 + "." + l63 + "." + l63 + "." + l61;
  const Bytes over256 = l63 + "." + l63 + "." + l63 + "." + l62;
  struct Case {
    Bytes text;
    Bytes wire;
  } cases[] = {
      {"", labels({})},
      {".", labels({})},
      {"...", labels({})},
      {"a..b.", labels({"a", "b"})},
      {".www.Example.COM", labels({"www", "Example", "COM"})},
      {"\\101", labels({"A"})},
      {"\\1234", labels({"S4"})},
      {"\\8", labels({"8"})},
      {"\\9x", labels({"9x"})},
      {"a\\.b", labels({"a.b"})},
      {"a\\\\b", labels({"a\\b"})},
      {"ab\\", labels({"ab"})},
      {"\\777", labels({"\xff"})},
      {"\\400", labels({Bytes(1, '\0')})},
      {"\\0", labels({Bytes(1, '\0')})},
      {"\\12.x", labels({"\n", "x"})},
      {"\\1a", labels({"\001a"})},
      {Bytes("a\0b", 3), labels({Bytes("a\0b", 3)})},
      {"\\0000", labels({Bytes("\0" "0", 2)})},
      {l63, labels({l63})},
      {l64, "FAIL"},
      {l63 + ".b", labels({l63, "b"})},
      {max255, labels({l63, l63, l63, l61})},
      {max255 + ".", labels({l63, l63, l63, l61})},
      {over256, "FAIL"},
      {max255 + ".z", "FAIL"},
  };
  // Escapes read up to three octal digits, so "\1234" gives byte 0123 ('S') followed by '4'. A
  // non-octal digit such as 8 is kept literally, and values above 255 wrap: "\777" gives 0xff and
  // "\400" gives zero.
  for (const auto &c : cases) EXPECT_EQ(fromdot(c.text), c.wire) << "text: " << c.text;
  EXPECT_EQ(labels({l63, l63, l63, l61}).size(), 255u);
}

TEST(DnsDomain, FromDotCountLimitsTheText) {
  unsigned char *d = nullptr;
  // A count of 3 stops parsing after "abc", so ".def" is never seen.
  ASSERT_TRUE(dns_domain_fromdot(&d, "abc.def", 3));
  EXPECT_EQ(held(d), labels({"abc"}));
  errno = 0;
  EXPECT_FALSE(dns_domain_fromdot(&d, "abc", -1));
  EXPECT_EQ(errno, EPROTO);
  // A failure keeps the old name.
  EXPECT_FALSE(dns_domain_fromdot(&d, Bytes(64, 'a').data(), 64));
  EXPECT_EQ(held(d), labels({"abc"}));
  dns_domain_free(&d);
  EXPECT_EQ(d, nullptr);
  // Freeing again, now that the pointer is null, must do nothing.
  dns_domain_free(&d);
}

// Letters are lowered, and any byte other than a letter, digit, '-' or '_' becomes a three-digit
// octal escape. The cases '@', '[', '`' and '{' sit just outside the letter ranges.
TEST(DnsDomain, ToDot) {
  struct Case {
    Bytes wire;
    Bytes text;
  } cases[] = {
      {labels({}), "."},
      {labels({"ABC", "De.f"}), "abc.de\\056f"},
      {labels({Bytes(1, '\0')}), "\\000"},
      {labels({"a b", "\xff"}), "a\\040b.\\377"},
      {labels({"x-y_z09", "Q"}), "x-y_z09.q"},
      {labels({"@", "[", "`", "{"}), "\\100.\\133.\\140.\\173"},
  };
  for (const auto &c : cases) EXPECT_EQ(todot(c.wire), c.text);
  stralloc sa{};
  // The prefix checks that dns_domain_todot_cat appends rather than replaces.
  ASSERT_TRUE(stralloc_copys(&sa, "x:"));
  ASSERT_TRUE(dns_domain_todot_cat(&sa, u(labels({"a"}))));
  EXPECT_EQ(Bytes(reinterpret_cast<const char *>(sa.bytes), static_cast<size_t>(sa.length)),
            "x:a");
  stralloc_free(&sa);
}

TEST(DnsDomain, RoundTripThroughText) {
  // Every byte value survives todot then fromdot (letters come back lowered).
  for (int b = 0; b < 256; ++b) {
    Bytes w = labels({Bytes(1, static_cast<char>(b)) + "Z"});
    Bytes lowered = w;
    // Index 0 is the length byte 2. For b = 65 the wire form "\002AZ" is expected back as
    // "\002az".
    if (b >= 'A' && b <= 'Z') lowered[1] = static_cast<char>(b + 32);
    lowered[2] = 'z';
    EXPECT_EQ(fromdot(todot(w)), lowered) << "byte " << b;
  }
}

TEST(DnsDomain, LengthCopyEqual) {
  EXPECT_EQ(dns_domain_length(u(labels({}))), 1);
  // 3 + 7 + 3 label bytes, three length bytes and the zero byte add up to 17.
  EXPECT_EQ(dns_domain_length(u(labels({"www", "example", "com"}))), 17);
  unsigned char *d = nullptr;
  ASSERT_TRUE(dns_domain_copy(&d, u(labels({"a", "b"}))));
  unsigned char *old = d;
  ASSERT_TRUE(dns_domain_copy(&d, u(labels({"cd"}))));
  EXPECT_NE(d, old);
  EXPECT_EQ(held(d), labels({"cd"}));
  dns_domain_free(&d);

  struct Case {
    Bytes a, b;
    int equal;
  } cases[] = {
      {labels({"WWW", "Example"}), labels({"www", "eXAMPLE"}), 1},
      {labels({}), labels({}), 1},
      {labels({"a"}), labels({"a", "b"}), 0},
      {labels({"ab"}), labels({"a", ""}), 0},
      {labels({"a["}), labels({"a{"}), 0},
      {labels({"\xc1"}), labels({"\xe1"}), 0},
  };
  // Only ASCII letters fold: '[' and '{', or 0xc1 and 0xe1, differ by 32 but stay unequal. Both
  // argument orders are checked.
  for (const auto &c : cases) {
    EXPECT_EQ(dns_domain_equal(u(c.a), u(c.b)), c.equal) << todot(c.a) << " " << todot(c.b);
    EXPECT_EQ(dns_domain_equal(u(c.b), u(c.a)), c.equal);
  }
}

TEST(DnsDomain, Suffix) {
  const Bytes abc = labels({"a", "b", "c"});
  struct Case {
    Bytes big, little;
    int suffix;
    int64_t pos;
  } cases[] = {
      {abc, labels({"b", "c"}), 1, 2},
      {abc, labels({"B", "C"}), 1, 2},
      {abc, labels({"c"}), 1, 4},
      {abc, abc, 1, 0},
      {abc, labels({}), 1, 6},
      {labels({}), labels({}), 1, 0},
      {abc, labels({"x", "a", "b", "c"}), 0, 0},
      {abc, labels({"bc"}), 0, 0},
      {labels({"xb", "c"}), labels({"b", "c"}), 0, 0},
      // A tail that matches only across a label boundary is no suffix.
      {labels({"x\001b", "c"}), labels({"b", "c"}), 0, 0},
      {labels({"c", "c", "c"}), labels({"c", "c"}), 1, 2},
      {labels({}), labels({"a"}), 0, 0},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(dns_domain_suffix(u(c.big), u(c.little)), c.suffix)
        << todot(c.big) << " " << todot(c.little);
    // The position is the byte offset in big where little begins. For "c" in a.b.c, the labels
    // "\001a\001b" occupy 4 bytes, and the root lies at 6. A non-suffix also yields 0, so the flag
    // is needed to tell it from a whole-name match.
    EXPECT_EQ(dns_domain_suffixpos(u(c.big), u(c.little)), c.pos)
        << todot(c.big) << " " << todot(c.little);
  }
}

}  // namespace
