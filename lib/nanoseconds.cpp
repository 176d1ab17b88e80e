/*
 * Wall-clock time in nanoseconds since the epoch, read from CLOCK_REALTIME.
 */
#include "lib/nanoseconds.h"

#include <ctime>

int64_t nanoseconds() {
  timespec t{};
  if (clock_gettime(CLOCK_REALTIME, &t) != 0) return -1;
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_nsec);
}
