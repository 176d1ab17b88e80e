#pragma once
#include <cstdint>

// The one answer packet of the process. The query engine builds it; the
// service loop stamps the client's id, cuts it for UDP and sends
// response_len bytes of response.
constexpr int64_t RESPONSE_MAX = 65535;
extern unsigned char response[RESPONSE_MAX];
extern int64_t response_len;

// Header offsets of the record counts handed to response_rfinish.
constexpr int64_t RESPONSE_ANSWER = 6;
constexpr int64_t RESPONSE_AUTHORITY = 8;

// Each returns 1, or 0 when the item does not fit; after a 0 the packet is
// incomplete and must not be sent.
[[nodiscard]] int response_query(const unsigned char *q, const unsigned char type[2],
                                 const unsigned char dclass[2]);
[[nodiscard]] int response_rstart(const unsigned char *d, const unsigned char type[2],
                                  uint32_t ttl);
[[nodiscard]] int response_addbytes(const void *buf, int64_t len);
[[nodiscard]] int response_addname(const unsigned char *d);
void response_rfinish(int64_t x);
[[nodiscard]] int response_cname(const unsigned char *c, const unsigned char *d, uint32_t ttl);

void response_nxdomain();
void response_servfail();
void response_id(const unsigned char id[2]);
void response_tc();
void response_hidettl();
