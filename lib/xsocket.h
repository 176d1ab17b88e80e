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
