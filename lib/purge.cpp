/*
 * Zeroes memory through a volatile pointer, so each store is made even when the memory is never
 * read again.
 */
#include "lib/purge.h"

void purge(void *p, int64_t n) {
  volatile unsigned char *q = static_cast<volatile unsigned char *>(p);
  for (int64_t i = 0; i < n; ++i) q[i] = 0;
}
