#pragma once
#include <cstdint>

// Zeroes n bytes at p in a way the optimiser may not remove.
void purge(void *p, int64_t n);
