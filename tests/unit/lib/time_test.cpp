#include <sys/time.h>

#include <ctime>

#include <gtest/gtest.h>

#include "lib/milliseconds.h"
#include "lib/nanoseconds.h"
#include "lib/seconds.h"

namespace {

TEST(Clock, ReadingsAgreeAcrossUnits) {
  for (int i = 0; i < 1000; ++i) {
    int64_t n1 = nanoseconds();
    int64_t m = milliseconds();
    int64_t s = seconds();
    int64_t n2 = nanoseconds();
    ASSERT_GT(n1, 0);
    ASSERT_LE(n1, n2);
    ASSERT_LE(n1 / 1000000, m);
    ASSERT_LE(m, n2 / 1000000);
    // time() reads the kernel's coarse clock, which may lag up to a tick
    // behind the precise one across a second boundary.
    ASSERT_LE(n1 / 1000000000 - 1, s);
    ASSERT_LE(s, n2 / 1000000000);
  }
}

TEST(Clock, IsTheWallClock) {
  int64_t before = time(nullptr);
  int64_t s = seconds();
  int64_t after = time(nullptr);
  EXPECT_LE(before, s);
  EXPECT_LE(s, after);
  // Later than 2020-01-01, so not a clock counting from boot.
  EXPECT_GT(milliseconds(), int64_t{1577836800} * 1000);
}

}  // namespace
