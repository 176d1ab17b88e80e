#pragma once
#include <cstdint>

// ASCII fold: 'A'..'Z' become 'a'..'z'; every other byte is left alone.
int case_diffb(const void *x, int64_t n, const void *y);
int case_diffs(const char *s, const char *t);
void case_lowerb(void *s, int64_t n);
