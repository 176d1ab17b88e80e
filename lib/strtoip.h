#pragma once

// 1 when the text is an address (ip becomes its 16-byte form), else 0.
int strtoip4(unsigned char *ip, const char *s);
int strtoip6(unsigned char *ip, const char *s);
int strtoip(unsigned char *ip, const char *s);
