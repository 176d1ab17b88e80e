#pragma once
#include <cstdint>
#include <type_traits>

struct pollfd;

// One question carried to a list of up to 16 upstream servers, over UDP in up
// to four passes (1, 3, 11 and 45 seconds per server) or over TCP, never
// blocking. A record must be all zero before its first start;
// dns_transmit_free returns it to an equivalent state.
//
// Borrowed pointers (servers, keys, pk, suffix, name) belong to the caller and
// must stay valid and unchanged until dns_transmit_get returned 1 or -1 or the
// record was freed or started again.
struct dns_transmit {
  unsigned char *query;   // 2-byte length, then the message of this attempt
  int64_t querylen;       // bytes in query, the length prefix included
  unsigned char *packet;  // TCP read buffer, then the accepted answer
  int64_t packetlen;      // bytes in packet; during a TCP read the announced length
  int32_t sock;           // descriptor + 1; 0: no socket
  int32_t socktype;       // 4 or 6
  int64_t state;          // 0 UDP wait; 1 TCP connect; 2 TCP write; 3, 4 length bytes; 5 TCP read
  int64_t udppass;        // 0 to 3; 4 or more: UDP passes exhausted
  int64_t serverindex;    // slot being asked; after success, the slot that answered
  int64_t deadline;       // milliseconds() at which the current attempt times out
  int64_t pos;            // TCP progress: bytes written (state 2) or read (state 5)
  unsigned char *servers; // borrowed: 16 addresses of 16 bytes, all-zero = empty
  unsigned char localip[32];  // source: bytes 0..15 for IPv4, 16..31 for IPv6
  unsigned char qtype[2];
  unsigned char port[2];      // destination port of every server
  int64_t paddinglen;         // padding of the current message (streamlined DNSCurve)
  unsigned char id[2];        // DNS id of the current (inner) message
  unsigned char nonce[12];    // client nonce half of the current DNSCurve query
  const unsigned char *keys;  // borrowed or null: 16 entries of 33 bytes (kind, key)
  const unsigned char *pk;    // borrowed: the daemon's 32-byte public key
  const unsigned char *suffix;  // borrowed: zone of DNSCurve TXT queries
  const unsigned char *name;    // borrowed: the question name
  int32_t flagrecursive;
  int32_t flagipv4only;
  int32_t flagtxtonly;  // DNSCurve TXT form only: no streamlined fallback
};
static_assert(std::is_standard_layout_v<dns_transmit> && std::is_trivial_v<dns_transmit>);
static_assert(sizeof(dns_transmit) == 200);

// 0 when a first query is under way; -1 (errno set) when none could start.
// Null localip: the wildcards; null port: 53; null suffix: the root.
// A TXT-form slot whose outer name would exceed 255 bytes is asked in the
// streamlined form instead; with flagtxtonly that slot fails instead.
[[nodiscard]] int dns_transmit_startext(dns_transmit *d, unsigned char *servers, int flagrecursive,
                                        int flagtcponly, int flagipv4only, int flagtxtonly,
                                        const unsigned char *name, const unsigned char *qtype,
                                        const unsigned char *localip, const unsigned char *port,
                                        const unsigned char *keys, const unsigned char *pk,
                                        const unsigned char *suffix);
[[nodiscard]] int dns_transmit_start(dns_transmit *d, unsigned char *servers, int flagrecursive,
                                     const unsigned char *name, const unsigned char *qtype,
                                     const unsigned char *localip);
// Fills the poll entry; lowers *deadline to the record's deadline if earlier.
void dns_transmit_io(dns_transmit *d, struct pollfd *x, int64_t *deadline);
// 1: answer in packet/packetlen; 0: in progress; -1: failed (errno set).
[[nodiscard]] int dns_transmit_get(dns_transmit *d, const struct pollfd *x, int64_t now);
void dns_transmit_free(dns_transmit *d);
// Streamlined DNSCurve magics; each text of exactly 8 characters replaces the
// built-in one and is used in place.
void dns_transmit_magic(const char *querymagic, const char *responsemagic);
// For tests and fuzzing only: opens buf as a reply to the record's current
// attempt, in the form of its slot. 0: opened, buf and *len now hold the DNS
// reply (a plain slot's reply is left as it is); 1: not opened.
[[nodiscard]] int dns_transmit_testing_open(const dns_transmit *d, unsigned char *buf,
                                            int64_t *len);
