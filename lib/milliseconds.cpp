/*
 * Wall-clock time in milliseconds since the epoch, with microseconds truncated.
 */
#include "lib/milliseconds.h"

#include <sys/time.h>

int64_t milliseconds() {
  timeval t{};
  gettimeofday(&t, nullptr);
  return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_usec) / 1000;
}
