#pragma once

// 1 and port = the value in network byte order; else 0 (port untouched).
int portparse(unsigned char *port, const char *s);
