/*
 * Declares seconds(), the current wall-clock time in whole seconds.
 */
#pragma once
#include <cstdint>

int64_t seconds();
