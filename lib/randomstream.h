#pragma once
#include <cstdint>

// Fast random bytes for query ids, source ports, padding and shuffles: a
// fast-key-erasure generator over ChaCha20, keyed from the kernel's random
// device and rekeyed from its own output at every refill (and from the
// kernel again every few megabytes). Bytes handed out are wiped from the
// generator, so its memory never reveals what it gave before.
void randomstream_bytes(void *buf, int64_t n);
// A uniform 64-bit value.
uint64_t randomstream_u64();
