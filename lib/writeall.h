#pragma once
#include <cstdint>

// Writes all n bytes, waiting with poll on a full non-blocking descriptor.
// 0, or -1 with errno on the first hard error.
int writeall(int fd, const void *p, int64_t n);
