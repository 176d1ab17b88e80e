#pragma once

// The first 12 bytes of an IPv4 address held in 16-byte form
// (::ffff:a.b.c.d).
inline constexpr unsigned char ip4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// 1 when the text is an address (ip becomes its 16-byte form), else 0.
int strtoip4(unsigned char *ip, const char *s);
int strtoip6(unsigned char *ip, const char *s);
int strtoip(unsigned char *ip, const char *s);
