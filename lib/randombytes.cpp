#include "lib/randombytes.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// The kernel random device, opened on first use and kept for the life of
// the process.
int devurandom = -1;

constexpr int64_t maxread = 1048576;

}  // namespace

void randombytes_internal_void_voidstar_longlong(void *buf, int64_t n) {
  while (devurandom == -1) {
    devurandom = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (devurandom == -1) sleep(1);
  }
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    int64_t want = n < maxread ? n : maxread;
    ssize_t r = read(devurandom, p, static_cast<size_t>(want));
    if (r <= 0) {
      sleep(1);
      continue;
    }
    p += r;
    n -= r;
  }
}

const char *randombytes_internal_source() { return "kernel-devurandom"; }
