#pragma once
#include <cstdint>

// Fills buf from /dev/urandom; waits (one second at a time) rather than fail.
void randombytes_internal_void_voidstar_longlong(void *buf, int64_t n);
const char *randombytes_internal_source();
