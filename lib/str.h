/*
 * Declares the byte-string helpers used across the program.
 */
#pragma once
#include <cstdint>

int64_t str_len(const char *s);
int64_t str_chr(const char *s, int c);
int64_t str_rchr(const char *s, int c);
int str_diff(const char *s, const char *t);
int str_start(const char *s, const char *prefix);
