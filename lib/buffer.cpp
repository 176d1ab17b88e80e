/*
 * Buffered output: bytes are staged in an area the caller supplies and go out through the buffer's
 * op only when a flush is asked for or the area cannot take them. Every write goes through
 * allwrite, which loops until all bytes are out and retries on EINTR and EAGAIN. Each entry point
 * checks its arguments and the pending count before it touches the area, and reports EINVAL on bad
 * input.
 */
#include "lib/buffer.h"

#include <cerrno>

#include "lib/byte.h"
#include "lib/str.h"
#include "lib/writeall.h"

namespace {

constexpr int64_t kChunk = 8192;

unsigned char buffer_2_space[256];
// Starts empty, with its 256-byte area on descriptor 2, and writes through buffer_unixwrite.
buffer buffer_2_static = {buffer_2_space, 0, sizeof buffer_2_space, 2, buffer_unixwrite};

// Usable size of the staging area; a missing or corrupt area counts as none.
int64_t usable(const buffer *b) {
  if (!b->space || b->spacelen <= 0) return 0;
  return b->spacelen;
}

// Free room in the staging area; none when the state is corrupt.
int64_t room(const buffer *b) {
  int64_t s = usable(b);
  if (b->pending < 0 || b->pending > s) return 0;
  return s - b->pending;
}

// Writes n bytes through op, retrying on EINTR and EAGAIN.
int allwrite(buffer_op op, int fd, const unsigned char *p, int64_t n) {
  while (n > 0) {
    int64_t w = op(fd, p, n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return -1;
    }
    // A count above what was asked for is clamped, so n never goes negative.
    if (w > n) w = n;
    p += w;
    n -= w;
  }
  return 0;
}

// Callers pass only n no greater than room(b), so the copy stays inside the area.
void stage(buffer *b, const void *p, int64_t n) {
  if (n <= 0) return;
  byte_copy(b->space + b->pending, n, p);
  b->pending += n;
}

// Length of a text; a null text is left for the callee to refuse.
int64_t textlen(const char *s) { return s ? str_len(s) : 0; }

bool badargs(const buffer *b, const void *p, int64_t n) {
  if (b && p && n >= 0) return false;
  errno = EINVAL;
  return true;
}

}  // namespace

buffer *buffer_2 = &buffer_2_static;

void buffer_init(buffer *b, buffer_op op, int fd, void *space, int64_t spacelen) {
  b->op = op;
  b->fd = fd;
  b->space = static_cast<unsigned char *>(space);
  b->spacelen = spacelen;
  b->pending = 0;
}

int buffer_flush(buffer *b) {
  if (!b) {
    errno = EINVAL;
    return -1;
  }
  int64_t n = b->pending;
  if (n == 0) return 0;
  // pending is cleared before the write, so a failed write drops the staged bytes instead of
  // keeping them for another try.
  b->pending = 0;
  if (!b->space || n < 0 || n > b->spacelen) {
    errno = EINVAL;
    return -1;
  }
  return allwrite(b->op, b->fd, b->space, n);
}

int buffer_flushlines(buffer *b) {
  if (!b) {
    errno = EINVAL;
    return -1;
  }
  int64_t n = b->pending;
  if (!b->space || n < 0 || n > b->spacelen) {
    errno = EINVAL;
    return -1;
  }
  int64_t last = byte_rchr(b->space, n, '\n');
  // byte_rchr returns n when no newline is staged; the unfinished line then stays and nothing is
  // written.
  if (last >= n) return 0;
  int64_t end = last + 1;
  int r = allwrite(b->op, b->fd, b->space, end);
  // The unended tail moves to the front of the area, even when the write failed.
  byte_copy(b->space, n - end, b->space + end);
  b->pending = n - end;
  return r;
}

int buffer_put(buffer *b, const void *p, int64_t n) {
  if (badargs(b, p, n)) return -1;
  if (n <= room(b)) {
    stage(b, p, n);
    return 0;
  }
  if (buffer_flush(b) == -1) return -1;
  int64_t s = usable(b);
  if (n <= s) {
    stage(b, p, n);
    return 0;
  }
  // Data too large to stage goes straight out in chunks of 8192 bytes, or of the area size when
  // that is larger. Example: area 256 and n 20000 give writes of 8192, 8192 and 3616, and nothing
  // is staged.
  int64_t chunk = s > kChunk ? s : kChunk;
  const auto *q = static_cast<const unsigned char *>(p);
  while (n > s) {
    int64_t w = n < chunk ? n : chunk;
    if (allwrite(b->op, b->fd, q, w) == -1) return -1;
    q += w;
    n -= w;
  }
  stage(b, q, n);
  return 0;
}

int buffer_puts(buffer *b, const char *s) { return buffer_put(b, s, textlen(s)); }

int buffer_putalign(buffer *b, const void *p, int64_t n) {
  if (badargs(b, p, n)) return -1;
  const auto *q = static_cast<const unsigned char *>(p);
  if (usable(b) == 0) {
    // Nowhere to stage: write straight through.
    if (buffer_flush(b) == -1) return -1;
    return allwrite(b->op, b->fd, q, n);
  }
  int64_t r;
  // The area is filled to the brim and flushed each time, so each write is a full area. Example:
  // area 256 with 100 staged and n 500: 156 are staged and flushed, then 256 are staged and
  // flushed, and the last 88 stay staged.
  while (n > (r = room(b))) {
    stage(b, q, r);
    q += r;
    n -= r;
    if (buffer_flush(b) == -1) return -1;
  }
  stage(b, q, n);
  return 0;
}

int buffer_putsalign(buffer *b, const char *s) { return buffer_putalign(b, s, textlen(s)); }

int buffer_putflush(buffer *b, const void *p, int64_t n) {
  // Staged bytes go first so output keeps its order; then p goes out without staging.
  if (buffer_flush(b) == -1) return -1;
  if (badargs(b, p, n)) return -1;
  return allwrite(b->op, b->fd, static_cast<const unsigned char *>(p), n);
}

int buffer_putsflush(buffer *b, const char *s) { return buffer_putflush(b, s, textlen(s)); }

// Reports the full n on success, the count allwrite expects.
int64_t buffer_unixwrite(int fd, const void *p, int64_t n) {
  if (writeall(fd, p, n) == -1) return -1;
  return n;
}
