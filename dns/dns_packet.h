#pragma once
#include <cstdint>

// Readers of a received packet. Each returns the position after what it read,
// or 0 (errno EPROTO) when the packet is malformed.
int64_t dns_packet_copy(const unsigned char *buf, int64_t len, int64_t pos, unsigned char *out,
                        int64_t outlen);
int64_t dns_packet_skipname(const unsigned char *buf, int64_t len, int64_t pos);
int64_t dns_packet_getname(const unsigned char *buf, int64_t len, int64_t pos, unsigned char **d);
