#pragma once
#include <cstdint>

// Sockets of family 4 (IPv4, addresses in IPv4-mapped form) or 6. Addresses
// are 16 bytes, ports 2 bytes in network order. Every socket is non-blocking
// and close-on-exec from creation.
int xsocket_type(const unsigned char *ip);
int xsocket_udp(int type);
int xsocket_tcp(int type);
int xsocket_bind(int s, int type, const unsigned char *ip, const unsigned char *port, uint32_t id);
int xsocket_bind_reuse(int s, int type, const unsigned char *ip, const unsigned char *port, uint32_t id);
void xsocket_tryreservein(int s, int size);
int xsocket_listen(int s, uint64_t backlog);
int xsocket_accept(int s, int type, unsigned char *ip, unsigned char *port, uint64_t *id);
int xsocket_connect(int s, int type, const unsigned char *ip, const unsigned char *port, uint32_t id);
int xsocket_connected(int s);
int64_t xsocket_recv(int s, int type, void *buf, int64_t len, unsigned char *ip, unsigned char *port,
                     uint64_t *id);
int64_t xsocket_send(int s, int type, const void *buf, int64_t len, const unsigned char *ip,
                     const unsigned char *port, uint32_t id);

// Several datagrams at once on one socket (recvmmsg, sendmmsg): at most
// XSOCKET_BATCH per call. For a receive, buf and size are given and len,
// ip, port and id are filled: len is the datagram's length (at most size; a
// longer datagram is cut and reports size), or -1 when its sender's address
// is not of the family (the datagram is lost, as with xsocket_recv).
constexpr int64_t XSOCKET_BATCH = 64;
struct xsocket_datagram {
  unsigned char *buf;
  int64_t size;
  int64_t len;
  unsigned char ip[16];
  unsigned char port[2];
  uint64_t id;
};
// The number of datagrams received (1 to n), or -1 with errno (EAGAIN when
// none is waiting).
int64_t xsocket_recvmany(int s, int type, xsocket_datagram *d, int64_t n);
// Sends buf/len of each of the n datagrams to its ip, port and id, each one
// attempted once: a datagram the platform refuses is skipped. Returns how
// many were handed to the platform.
int64_t xsocket_sendmany(int s, int type, const xsocket_datagram *d, int64_t n);
