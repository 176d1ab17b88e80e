#pragma once
#include <cstdint>

#include "lib/stralloc.h"

// Domain names in wire form: length-prefixed labels ending with a zero byte,
// held in blocks from alloc. Comparisons fold ASCII letters only.
int64_t dns_domain_length(const unsigned char *dn);
void dns_domain_free(unsigned char **out);
[[nodiscard]] int dns_domain_copy(unsigned char **out, const unsigned char *in);
int dns_domain_equal(const unsigned char *a, const unsigned char *b);
int dns_domain_suffix(const unsigned char *big, const unsigned char *little);
int64_t dns_domain_suffixpos(const unsigned char *big, const unsigned char *little);
[[nodiscard]] int dns_domain_fromdot(unsigned char **out, const char *buf, int64_t n);
[[nodiscard]] int dns_domain_todot_cat(stralloc *out, const unsigned char *dn);
