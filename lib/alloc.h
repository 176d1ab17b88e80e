#pragma once
#include <cstdint>

// Allocator: an 8192-byte static arena first, then the C heap under the
// RLIMIT_DATA ceiling. Every block reads as zero; freed heap blocks are wiped.
[[nodiscard]] void *alloc(uint64_t n);
void alloc_free(void *p);
void alloc_freeall();
