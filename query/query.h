#pragma once
#include <poll.h>

#include <cstdint>

#include "dns/dns_transmit.h"

constexpr int QUERY_MAXLEVEL = 5;
constexpr int QUERY_MAXNS = 16;
constexpr int QUERY_MAXALIAS = 16;
constexpr int QUERY_MAXLOOP = 500;

// One client question in resolution. Must be all zero before its first
// query_start; it must not move while a question is in progress, since the
// transmission borrows its server lists and names.
struct query {
  uint32_t loop;
  uint32_t level;
  unsigned char *qname[QUERY_MAXLEVEL];
  unsigned char *zone[QUERY_MAXLEVEL];
  unsigned char *nsnames[QUERY_MAXLEVEL][QUERY_MAXNS];
  unsigned char servers[QUERY_MAXLEVEL][256];
  unsigned char keys[QUERY_MAXLEVEL][528];
  uint32_t haskeys[QUERY_MAXLEVEL];
  uint32_t useaaaa[QUERY_MAXLEVEL];
  unsigned char *alias[QUERY_MAXALIAS];
  uint32_t aliasttl[QUERY_MAXALIAS];
  unsigned char outgoing[32];
  unsigned char type[2];
  unsigned char class_[2];
  dns_transmit transmit;
  // 1 when every keyed entry of the level holds its shared key already.
  uint32_t keysready[QUERY_MAXLEVEL];
  // Per level: the server addresses asked since the level's servers were
  // last chosen (16 slots of 16 bytes, an all-zero slot is empty), and 1 once
  // the level has fallen back to its parent's glue.
  unsigned char asked[QUERY_MAXLEVEL][256];
  uint32_t fellback[QUERY_MAXLEVEL];
  // What the record may hold, so that releasing it looks only there: the
  // deepest level whose qname may be set, the levels whose nsnames may be
  // (bit L for level L), and whether any alias may be.
  uint32_t deepest;
  uint32_t nsheld;
  uint32_t aliased;
};

// 48 bytes of key material; the first 32 are the secret key.
void query_init(const unsigned char *sk);
void query_purge();
void query_forwardonly();
void query_tcponly();
void query_ipv4only();
void query_minttl(int64_t ttl);
void query_remoteport(const unsigned char *port);
void query_dnscurvetype(const char *text);

// 1: answer in response/response_len; 0: in progress; -1: failed (errno).
int query_start(query *z, const unsigned char *dn, const unsigned char *type,
                const unsigned char *class_, const unsigned char *localip);
void query_io(query *z, struct pollfd *x, int64_t *deadline);
int query_get(query *z, struct pollfd *x, int64_t stamp);
// Gives the question up: closes the transmission's socket and releases its
// buffers and every name the record holds. Harmless on an all-zero record or
// one already released; query_get on it then returns -1 (errno EIO) and
// query_io asks for nothing.
void query_abandon(query *z);

// For tests and fuzzing only: hands `packet` to the question in progress as
// if its transmission had accepted it from server slot 0. 1, 0 or -1 as
// query_get.
int query_testing_reply(query *z, const unsigned char *packet, int64_t len);
// For tests only: ends the transmission of the question in progress as if
// every server had failed with errno `err`. 1, 0 or -1 as query_get.
int query_testing_failure(query *z, int err);
