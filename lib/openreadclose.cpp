/*
 * Reads a whole file into a stralloc, growing it by chunk bytes before each read until end of
 * file, and closes the descriptor on every path out.
 */
#include "lib/openreadclose.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/open_read.h"

namespace {

int fail(int fd) {
  // errno is saved around close, so the caller sees the error that caused the failure.
  int e = errno;
  close(fd);
  errno = e;
  return -1;
}

}  // namespace

int openreadclose(const char *path, stralloc *sa, int64_t chunk) {
  // A chunk below 2 falls back to 32.
  if (chunk < 2) chunk = 32;
  int fd = open_read(path);
  if (fd == -1) return errno == ENOENT ? 0 : -1;
  struct stat st;
  if (fstat(fd, &st) == -1) return fail(fd);
  // Room for the size fstat reports is reserved up front, before reading starts.
  if (!stralloc_readyplus(sa, static_cast<int64_t>(st.st_size))) return fail(fd);
  // Earlier content of sa is discarded only after the open succeeds, so a missing file leaves it
  // untouched.
  sa->length = 0;
  for (;;) {
    if (!stralloc_readyplus(sa, chunk)) return fail(fd);
    ssize_t r = read(fd, sa->bytes + sa->length, static_cast<size_t>(chunk));
    if (r == 0) break;
    if (r == -1) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The descriptor is non-blocking (a pipe with a writer, say): wait
        // for data instead of spinning.
        pollfd p{fd, POLLIN, 0};
        (void)poll(&p, 1, -1);
        continue;
      }
      return fail(fd);
    }
    sa->length += r;
  }
  close(fd);
  return 1;
}
