/*
 * Writes a whole buffer to a descriptor in chunks of at most 1 MiB, waiting with poll when the
 * descriptor is full or the call was interrupted.
 */
#include "lib/writeall.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int64_t kMaxWrite = 1048576;
}  // namespace

int writeall(int fd, const void *p, int64_t n) {
  const auto *q = static_cast<const unsigned char *>(p);
  while (n > 0) {
    int64_t chunk = n < kMaxWrite ? n : kMaxWrite;
    ssize_t w = write(fd, q, static_cast<size_t>(chunk));
    if (w < 0) {
      // Interrupted and would-block writes wait with poll until the descriptor is writable and
      // then retry; poll's own result is ignored.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd x;
        x.fd = fd;
        x.events = POLLOUT | POLLERR;
        x.revents = 0;
        (void)poll(&x, 1, -1);
        continue;
      }
      return -1;
    }
    if (w == 0) {  // no progress and no error: do not spin
      errno = EIO;
      return -1;
    }
    q += w;
    n -= w;
  }
  return 0;
}
