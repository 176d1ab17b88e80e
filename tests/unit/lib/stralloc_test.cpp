/*
 * Tests the stralloc growable byte string: its growth rule, argument checks, copying and
 * appending, number formatting, failure on huge requests, and freeing. text turns the used part of
 * a stralloc into a std::string, and Owned frees its stralloc when a test ends, even after a
 * failed ASSERT. Calls return 1 on success and 0 on failure with errno set, EINVAL for bad
 * arguments and ENOMEM for growth that cannot be met.
 */
#include "lib/stralloc.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace {

std::string text(const stralloc &sa) {
  return std::string(reinterpret_cast<const char *>(sa.bytes), static_cast<size_t>(sa.length));
}

struct Owned {
  stralloc sa{};
  ~Owned() { stralloc_free(&sa); }
};

TEST(Stralloc, ByteAtATimeGrowsAsTwoCPlusOne) {
  Owned o;
  int64_t expect = 0;
  for (int i = 0; i < 600; ++i) {
    unsigned char c = static_cast<unsigned char>(i);
    ASSERT_EQ(stralloc_append(&o.sa, &c), 1);
    while (expect < o.sa.length + 1) expect = 2 * expect + 1;
    ASSERT_EQ(o.sa.capacity, expect) << "length " << o.sa.length;
    ASSERT_GT(o.sa.capacity, o.sa.length);
  }
  for (int i = 0; i < 600; ++i) ASSERT_EQ(o.sa.bytes[i], static_cast<unsigned char>(i));
}

TEST(Stralloc, EmptyAppendsAllocateNothing) {
  Owned o;
  // Zero-sized requests and empty appends leave bytes null and capacity 0.
  ASSERT_EQ(stralloc_readyplus(&o.sa, 0), 1);
  ASSERT_EQ(stralloc_catb(&o.sa, "x", 0), 1);
  ASSERT_EQ(stralloc_cats(&o.sa, ""), 1);
  EXPECT_EQ(o.sa.bytes, nullptr);
  EXPECT_EQ(o.sa.capacity, 0);
  ASSERT_EQ(stralloc_readyplus(&o.sa, 1), 1);
  // A request for one byte from nothing gives 3, by the same rule: 0 to 1 to 3.
  EXPECT_EQ(o.sa.capacity, 3);
  EXPECT_EQ(o.sa.length, 0);
}

TEST(Stralloc, BadArgumentsGiveEinval) {
  Owned o, nullbytes;
  ASSERT_EQ(stralloc_cats(&o.sa, "abc"), 1);
  auto einval = [](int r) {
    // Clears errno after each check so one case's EINVAL cannot satisfy the next.
    bool ok = r == 0 && errno == EINVAL;
    errno = 0;
    return ok;
  };
  errno = 0;
  EXPECT_TRUE(einval(stralloc_catb(&o.sa, nullptr, 0)));
  EXPECT_TRUE(einval(stralloc_catb(&o.sa, nullptr, 3)));
  EXPECT_TRUE(einval(stralloc_catb(nullptr, "x", 1)));
  EXPECT_TRUE(einval(stralloc_catb(&o.sa, "x", -1)));
  EXPECT_TRUE(einval(stralloc_readyplus(&o.sa, -1)));
  EXPECT_TRUE(einval(stralloc_readyplus(nullptr, 1)));
  EXPECT_TRUE(einval(stralloc_cats(&o.sa, nullptr)));
  EXPECT_TRUE(einval(stralloc_cats(nullptr, "x")));
  EXPECT_TRUE(einval(stralloc_cat(&o.sa, nullptr)));
  // nullbytes never received a buffer.
  EXPECT_TRUE(einval(stralloc_cat(&o.sa, &nullbytes.sa)));  // bytes still null
  EXPECT_TRUE(einval(stralloc_copy(nullptr, &o.sa)));
  EXPECT_TRUE(einval(stralloc_copy(&o.sa, &nullbytes.sa)));
  EXPECT_TRUE(einval(stralloc_append(&o.sa, nullptr)));
  EXPECT_TRUE(einval(stralloc_catnum0(nullptr, 1, 0)));
  EXPECT_TRUE(einval(stralloc_copyb(nullptr, "x", 1)));
  // copy with an unusable source has already emptied the destination.
  EXPECT_EQ(o.sa.length, 0);
  ASSERT_EQ(stralloc_cats(&o.sa, "abc"), 1);
  // A null source to copys also empties the destination first.
  EXPECT_TRUE(einval(stralloc_copys(&o.sa, nullptr)));
  EXPECT_EQ(o.sa.length, 0);
}

TEST(Stralloc, CopyAndCatReplaceOrAppend) {
  Owned a, b;
  ASSERT_EQ(stralloc_copys(&a.sa, "hello"), 1);
  // The given length keeps the embedded zero byte.
  ASSERT_EQ(stralloc_copyb(&b.sa, "w\0rld", 5), 1);
  ASSERT_EQ(stralloc_cat(&a.sa, &b.sa), 1);
  EXPECT_EQ(text(a.sa), std::string("hellow\0rld", 10));
  ASSERT_EQ(stralloc_copy(&b.sa, &a.sa), 1);
  EXPECT_EQ(text(b.sa), text(a.sa));
  ASSERT_EQ(stralloc_copys(&a.sa, "x"), 1);
  // stralloc_0 appends one zero byte that counts in the length.
  ASSERT_EQ(stralloc_0(&a.sa), 1);
  EXPECT_EQ(text(a.sa), std::string("x\0", 2));
  // Appending a string to itself reads the bytes before the old buffer goes
  // (large enough that every buffer is a heap block, wiped when freed).
  std::string digits;
  for (int i = 0; i < 9000; ++i) digits.push_back(static_cast<char>('0' + i % 10));
  ASSERT_EQ(stralloc_copys(&b.sa, digits.c_str()), 1);
  // Three self-appends double 9000 to 18000, then 36000, then 72000.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(stralloc_cat(&b.sa, &b.sa), 1);
  ASSERT_EQ(b.sa.length, 72000);
  // The pattern '0' + i % 10 holds across every join because 9000 is a multiple of 10.
  for (int64_t i = 0; i < b.sa.length; ++i)
    ASSERT_EQ(b.sa.bytes[i], '0' + i % 10) << i;
  // Copying a later part of a string onto itself.
  ASSERT_EQ(stralloc_copyb(&b.sa, b.sa.bytes + 5, 10), 1);
  EXPECT_EQ(text(b.sa), "5678901234");
}

TEST(Stralloc, Numbers) {
  struct Case {
    int64_t n, w;
    // w is the minimum number of digits, padded with zeros; the sign goes before the padding and
    // is not counted, so -5 with width 3 gives -005, and a negative width acts like 0.
    const char *want;
  } cases[] = {
      {-5, 3, "-005"},
      {0, 0, "0"},
      {120, 0, "120"},
      {7, -3, "7"},
      {42, 5, "00042"},
      {12345, 3, "12345"},
      {-1, 0, "-1"},
      {INT64_MAX, 0, "9223372036854775807"},
      {INT64_MIN, 0, "-9223372036854775808"},
      {INT64_MIN, 21, "-009223372036854775808"},
  };
  for (const Case &c : cases) {
    Owned o;
    // The leading < shows that catnum0 appends rather than replaces.
    ASSERT_EQ(stralloc_cats(&o.sa, "<"), 1);
    ASSERT_EQ(stralloc_catnum0(&o.sa, c.n, c.w), 1);
    EXPECT_EQ(text(o.sa), std::string("<") + c.want) << c.n << " w" << c.w;
  }
  Owned o;
  ASSERT_EQ(stralloc_catnum(&o.sa, 0), 1);
  ASSERT_EQ(stralloc_catnum(&o.sa, -120), 1);
  // Both numbers are appended without padding.
  EXPECT_EQ(text(o.sa), "0-120");
}

TEST(Stralloc, FailedGrowthLeavesStringUnchanged) {
  Owned o;
  ASSERT_EQ(stralloc_cats(&o.sa, "abc"), 1);
  // A struct copy that keeps the pointer, length and capacity for comparison.
  stralloc before = o.sa;
  // Requests from about 4 GB up to INT64_MAX, where length plus request reaches the top of
  // int64_t, must all be reported as ENOMEM.
  const int64_t sizes[] = {4000000000, INT64_MAX, INT64_MAX - 3};
  for (int64_t n : sizes) {
    errno = 0;
    EXPECT_EQ(stralloc_readyplus(&o.sa, n), 0) << n;
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(o.sa.bytes, before.bytes);
    EXPECT_EQ(o.sa.length, before.length);
    EXPECT_EQ(o.sa.capacity, before.capacity);
  }
  // An impossible width fails; a negative number keeps its sign appended.
  EXPECT_EQ(stralloc_catnum0(&o.sa, 5, INT64_MAX), 0);
  EXPECT_EQ(text(o.sa), "abc");
  EXPECT_EQ(stralloc_catnum0(&o.sa, -5, 4000000000), 0);
  // The minus sign stays in the string although the call fails.
  EXPECT_EQ(text(o.sa), "abc-");
}

TEST(Stralloc, FreeResetsAndIgnoresNull) {
  stralloc sa{};
  ASSERT_EQ(stralloc_cats(&sa, "some text"), 1);
  stralloc_free(&sa);
  // Free resets every field, so the stralloc is again empty and reusable, and freeing twice or
  // freeing null is allowed.
  EXPECT_EQ(sa.bytes, nullptr);
  EXPECT_EQ(sa.length, 0);
  EXPECT_EQ(sa.capacity, 0);
  stralloc_free(&sa);
  stralloc_free(nullptr);
}

}  // namespace
