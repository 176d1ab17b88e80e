#pragma once
#include <cstdint>

// 1 and *out = value; else 0, *out = 0, errno EINVAL.
int strtonum(int64_t *out, const char *s);
