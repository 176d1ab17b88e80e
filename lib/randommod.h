#pragma once
#include <cstdint>

// Uniform value in 0..n-1; 0 when n < 2. n must stay below 2^56.
int64_t randommod(int64_t n);
