#pragma once
#include <cstdint>

// Uniform value in 0..n-1 (no bias); 0 when n < 2, without drawing.
int64_t randommod(int64_t n);
