/*
 * Prints up to nine text pieces as a warning, frees every allocator block and ends the process
 * with code, without running exit handlers.
 */
#include "lib/die.h"

#include <unistd.h>

#include "lib/alloc.h"
#include "lib/warn.h"

void die_9(int code, const char *t1, const char *t2, const char *t3, const char *t4,
           const char *t5, const char *t6, const char *t7, const char *t8,
           const char *t9) {
  warn_9(t1, t2, t3, t4, t5, t6, t7, t8, t9);
  alloc_freeall();
  _exit(code);
}
