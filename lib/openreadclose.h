#pragma once
#include <cstdint>

#include "lib/stralloc.h"

// 1 when the whole file is in sa; 0 when it does not exist; -1 with errno.
int openreadclose(const char *path, stralloc *sa, int64_t chunk);
