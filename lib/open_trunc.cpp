/*
 * Creates or empties a file for writing, with mode 0644 less the umask, non-blocking and closed on
 * exec.
 */
#include "lib/open_trunc.h"

#include <fcntl.h>

int open_trunc(const char *path) {
  return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_CREAT | O_TRUNC, 0644);
}
