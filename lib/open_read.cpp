/*
 * Opens a file read-only and non-blocking, closed across exec.
 */
#include "lib/open_read.h"

#include <fcntl.h>

int open_read(const char *path) { return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
