#pragma once
#include <cstdint>

#include "lib/numtostr.h"

struct dns_transmit;

// Trace lines of upstream transmissions, written to descriptor 2. Level 1 (the
// default) writes nothing, level 2 failures, level 3 and above everything.
void dns_verbosity_setflag(int32_t level);
// Prefix of every line, used in place; the default is "dns: info: ".
void dns_verbosity_setmessage(const char *message);

void dns_verbosity_writehex(const char *label, const unsigned char *bytes, int64_t n);
void dns_verbosity_writedomain(const char *label, const unsigned char *dn);
// tcp: 0 for UDP, non-zero for TCP.
void dns_verbosity_querysent(const dns_transmit *d, int tcp);
void dns_verbosity_queryfailed(const dns_transmit *d, int tcp);
void dns_verbosity_queryfailedtc(const dns_transmit *d);
void dns_verbosity_queryok(const dns_transmit *d);

// Mnemonic of a 2-byte type (A, NS, CNAME, SOA, PTR, MX, TXT, AAAA, SRV,
// ANY), else its decimal value written into out.
const char *qtypetostr(char out[NUMTOSTR_LEN], const unsigned char *qtype);
