#pragma once
#include <cstdint>

// 1 when s is exactly 2n hexadecimal digits (out then holds n bytes), else 0.
int hexparse(unsigned char *out, int64_t n, const char *s);
