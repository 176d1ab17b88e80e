/*
 * Declares port formatting; out holds PORTTOSTR_LEN bytes, or is null for a shared buffer.
 */
#pragma once

constexpr int PORTTOSTR_LEN = 6;

char *porttostr(char *out, const unsigned char *port);
