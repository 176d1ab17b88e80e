#pragma once
#include <cstdint>

// Uniform shuffle of packed 4-byte IPv4 addresses; n in bytes.
void dns_sortip4(unsigned char *s, int64_t n);
// Uniform shuffle of 16-byte addresses, then the first entry that is not
// IPv4-mapped (an all-zero entry counts) is moved to the front.
void dns_sortip(unsigned char *s, int64_t n);
// Shuffles server slots together with their 33-byte key entries, then groups
// them: streamlined DNSCurve, TXT DNSCurve, plain, empty; within each
// non-empty group an IPv6 server, if any, comes first. n is the length of the
// address list in bytes.
void dns_sortipkey(unsigned char *s, unsigned char *keys, int64_t n);
