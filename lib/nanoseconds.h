#pragma once
#include <cstdint>

// -1 when the clock cannot be read.
int64_t nanoseconds();
