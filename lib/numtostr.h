/*
 * Declares decimal formatting; out needs NUMTOSTR_LEN bytes, and null uses a shared buffer.
 */
#pragma once
#include <cstdint>

constexpr int NUMTOSTR_LEN = 41;

char *numtostr(char *out, int64_t n);
