/*
 * Turns O_NONBLOCK on or off for a descriptor and leaves its other status flags as they were.
 */
#include "lib/blocking.h"

#include <fcntl.h>

namespace {

void setnonblock(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return;
  int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // The second call is skipped when the flag is already as wanted.
  if (want != flags) (void)fcntl(fd, F_SETFL, want);
}

}  // namespace

void blocking_enable(int fd) { setnonblock(fd, false); }

void blocking_disable(int fd) { setnonblock(fd, true); }
