/*
 * Writes up to nine texts to descriptor 2 through a 256-byte staging area, after the whole lines
 * pending in buffer_2.
 */
#include "lib/warn.h"

#include <cerrno>
#include <cstdint>

#include "lib/buffer.h"
#include "lib/writeall.h"

void warn_9(const char *t1, const char *t2, const char *t3, const char *t4,
            const char *t5, const char *t6, const char *t7, const char *t8,
            const char *t9) {
  // Whole lines waiting in buffer_2 were written first.
  int e = errno;
  (void)buffer_flushlines(buffer_2);
  // Restoring errno means the flush does not change the errno seen after the call.
  errno = e;
  const char *const texts[9] = {t1, t2, t3, t4, t5, t6, t7, t8, t9};
  char area[256];
  int64_t used = 0;
  for (const char *t : texts) {
    if (!t) continue;
    for (; *t; ++t) {
      area[used++] = *t;
      // A full area is written out and reused, so texts of any length pass through.
      if (used == static_cast<int64_t>(sizeof area)) {
        (void)writeall(2, area, used);
        used = 0;
      }
    }
  }
  (void)writeall(2, area, used);
}
