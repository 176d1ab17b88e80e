#pragma once

constexpr int IPTOSTR_LEN = 46;

// Text of a 16-byte address: dotted quad for IPv4-mapped addresses, else the
// RFC 5952 form. A null out uses a static buffer of the function.
char *iptostr(char *out, const unsigned char *ip);
// As iptostr, but IPv6 with all eight groups and no "::".
char *iptostrx(char *out, const unsigned char *ip);
