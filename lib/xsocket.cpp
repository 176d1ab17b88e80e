/*
 * Wraps the socket calls for family code 4 or 6 around the layer's 16-byte address, 2-byte port
 * and scope id. build turns these into a platform address before bind, connect and send. parse
 * copies a reported address back after accept and receive, refusing one of the other family.
 * create makes every socket non-blocking and close-on-exec, and IPv6 sockets IPv6-only, so the two
 * families never share a socket. The batch calls fill recvmmsg or sendmmsg tables of up to
 * XSOCKET_BATCH entries on the stack.
 */
#include "lib/xsocket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lib/byte.h"
#include "lib/strtoip.h"

namespace {

// Largest single datagram, read or write, and the largest listen backlog.
constexpr int64_t maxio = 1048576;
// listen takes an int, so a larger backlog is refused rather than cast.
constexpr uint64_t maxbacklog = 1048576;


// One socket address of either family, built from or read into the layer's
// 16-byte address, 2-byte port and scope id.
union sockaddr_any {
  // sockaddr_storage sizes the union, so it can hold any address that accept or recvfrom reports.
  sockaddr sa;
  sockaddr_in sin;
  sockaddr_in6 sin6;
  sockaddr_storage ss;
};

// Family codes are 4 and 6, not the platform's AF_ constants.
bool validtype(int type) { return type == 4 || type == 6; }

// Fills sa for (type, ip, port, id); refuses a family code other than 4 or 6
// and an address whose form does not match the family.
int build(sockaddr_any *sa, socklen_t *salen, int type, const unsigned char *ip,
          const unsigned char *port, uint32_t id) {
  // A mapped address given with type 6 fails too, because xsocket_type reports 4 for it.
  if (!validtype(type) || xsocket_type(ip) != type) {
    errno = EPROTO;
    return -1;
  }
  // Zeroing clears the fields that are not set below, such as sin_zero and the IPv6 flow info.
  byte_zero(sa, sizeof *sa);
  if (type == 4) {
    sa->sin.sin_family = AF_INET;
    byte_copy(&sa->sin.sin_addr, 4, ip + 12);
    byte_copy(&sa->sin.sin_port, 2, port);
    *salen = sizeof sa->sin;
  } else {
    sa->sin6.sin6_family = AF_INET6;
    byte_copy(&sa->sin6.sin6_addr, 16, ip);
    byte_copy(&sa->sin6.sin6_port, 2, port);
    sa->sin6.sin6_scope_id = id;
    *salen = sizeof sa->sin6;
  }
  return 0;
}

// Copies the address the platform reported into the outputs that are not
// null; refuses an address that is not of the expected family.
int parse(const sockaddr_any *sa, socklen_t salen, int type, unsigned char *ip,
          unsigned char *port, uint64_t *id) {
  if (type == 4) {
    // Checking salen means a short reported address is never read as a full one.
    if (salen < static_cast<socklen_t>(sizeof sa->sin) || sa->sa.sa_family != AF_INET) {
      errno = EPROTO;
      return -1;
    }
    if (ip) {
      // IPv4 peers come back in mapped form, the same form build accepts.
      byte_copy(ip, 12, ip4mapped);
      byte_copy(ip + 12, 4, &sa->sin.sin_addr);
    }
    if (port) byte_copy(port, 2, &sa->sin.sin_port);
    // IPv4 has no scope, so id reads 0.
    if (id) *id = 0;
  } else {
    if (salen < static_cast<socklen_t>(sizeof sa->sin6) || sa->sa.sa_family != AF_INET6) {
      errno = EPROTO;
      return -1;
    }
    if (ip) byte_copy(ip, 16, &sa->sin6.sin6_addr);
    if (port) byte_copy(port, 2, &sa->sin6.sin6_port);
    if (id) *id = sa->sin6.sin6_scope_id;
  }
  return 0;
}

int create(int type, int kind) {
  if (!validtype(type)) {
    errno = EPROTO;
    return -1;
  }
  // Non-blocking and close-on-exec in the one call that makes the socket.
  int s = socket(type == 6 ? AF_INET6 : AF_INET, kind | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s == -1) return -1;
  if (type == 6) {
    int one = 1;
    // Without IPV6_V6ONLY an IPv6 socket could also carry IPv4 traffic as mapped addresses;
    // setting it keeps each family on its own socket.
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      // The errno from setsockopt is kept across close.
      int e = errno;
      close(s);
      errno = e;
      return -1;
    }
  }
  return s;
}

// One entry of a recvmmsg or sendmmsg table: one buffer, one address.
void setmsg(mmsghdr *m, iovec *iov, sockaddr_any *sa, socklen_t salen, unsigned char *buf,
            int64_t len) {
  // Zeroing leaves each entry with no control data and no flags.
  byte_zero(m, sizeof *m);
  iov->iov_base = buf;
  iov->iov_len = static_cast<size_t>(len);
  m->msg_hdr.msg_iov = iov;
  m->msg_hdr.msg_iovlen = 1;
  m->msg_hdr.msg_name = sa;
  m->msg_hdr.msg_namelen = salen;
}

}  // namespace

int xsocket_type(const unsigned char *ip) {
  // Any address without the mapped prefix counts as IPv6.
  return byte_isequal(ip, 12, ip4mapped) ? 4 : 6;
}

int xsocket_udp(int type) { return create(type, SOCK_DGRAM); }

int xsocket_tcp(int type) { return create(type, SOCK_STREAM); }

int xsocket_bind(int s, int type, const unsigned char *ip, const unsigned char *port, uint32_t id) {
  sockaddr_any sa;
  socklen_t salen;
  if (build(&sa, &salen, type, ip, port, id) == -1) return -1;
  return bind(s, &sa.sa, salen);
}

int xsocket_bind_reuse(int s, int type, const unsigned char *ip, const unsigned char *port,
                       uint32_t id) {
  int one = 1;
  (void)setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return xsocket_bind(s, type, ip, port, id);
}

void xsocket_tryreservein(int s, int size) {
  // Each refusal lowers the request by 1/32: 65536, then 63488, and so on, giving up below 1024.
  while (size >= 1024) {
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return;
    size -= size / 32;
  }
}

int xsocket_listen(int s, uint64_t backlog) {
  if (backlog > maxbacklog) {
    errno = EPROTO;
    return -1;
  }
  return listen(s, static_cast<int>(backlog));
}

int xsocket_accept(int s, int type, unsigned char *ip, unsigned char *port, uint64_t *id) {
  if (!validtype(type)) {
    errno = EPROTO;
    return -1;
  }
  sockaddr_any sa;
  byte_zero(&sa, sizeof sa);
  socklen_t salen = sizeof sa;
  int fd = accept(s, &sa.sa, &salen);
  if (fd == -1) return -1;
  // A peer of the wrong family gets its accepted descriptor closed before -1 is returned.
  if (parse(&sa, salen, type, ip, port, id) == -1) {
    close(fd);
    errno = EPROTO;
    return -1;
  }
  return fd;
}

int xsocket_connect(int s, int type, const unsigned char *ip, const unsigned char *port,
                    uint32_t id) {
  sockaddr_any sa;
  socklen_t salen;
  if (build(&sa, &salen, type, ip, port, id) == -1) return -1;
  return connect(s, &sa.sa, salen);
}

int xsocket_connected(int s) {
  sockaddr_any sa;
  socklen_t salen = sizeof sa;
  // getpeername succeeds only once a non-blocking connect has completed.
  if (getpeername(s, &sa.sa, &salen) == 0) return 1;
  // Reading leaves the connection's pending error in errno.
  unsigned char ch;
  (void)!read(s, &ch, 1);
  return 0;
}

int64_t xsocket_recv(int s, int type, void *buf, int64_t len, unsigned char *ip,
                     unsigned char *port, uint64_t *id) {
  if (!validtype(type) || len < 0) {
    errno = EPROTO;
    return -1;
  }
  // Longer requests are capped at maxio; a datagram longer than len is cut.
  if (len > maxio) len = maxio;
  sockaddr_any sa;
  byte_zero(&sa, sizeof sa);
  socklen_t salen = sizeof sa;
  ssize_t r = recvfrom(s, buf, static_cast<size_t>(len), 0, &sa.sa, &salen);
  if (r == -1) return -1;
  // A datagram from the other family has already been consumed, so it is lost and -1 is returned.
  if (parse(&sa, salen, type, ip, port, id) == -1) return -1;
  return r;
}

int64_t xsocket_send(int s, int type, const void *buf, int64_t len, const unsigned char *ip,
                     const unsigned char *port, uint32_t id) {
  // Oversized sends are refused, not cut.
  if (len < 0 || len > maxio) {
    errno = EPROTO;
    return -1;
  }
  sockaddr_any sa;
  socklen_t salen;
  if (build(&sa, &salen, type, ip, port, id) == -1) return -1;
  return sendto(s, buf, static_cast<size_t>(len), 0, &sa.sa, salen);
}

int64_t xsocket_recvmany(int s, int type, xsocket_datagram *d, int64_t n) {
  if (!validtype(type) || n < 1 || n > XSOCKET_BATCH) {
    errno = EPROTO;
    return -1;
  }
  mmsghdr msgs[XSOCKET_BATCH];
  iovec iov[XSOCKET_BATCH];
  sockaddr_any from[XSOCKET_BATCH];
  for (int64_t i = 0; i < n; ++i) {
    if (d[i].size < 0) {
      errno = EPROTO;
      return -1;
    }
    // Each receive is capped at maxio, as in xsocket_recv.
    setmsg(&msgs[i], &iov[i], &from[i], sizeof from[i], d[i].buf,
           d[i].size > maxio ? maxio : d[i].size);
  }
  // MSG_DONTWAIT returns whatever is already queued instead of waiting for n datagrams; with none
  // waiting the result is -1 with EAGAIN.
  int r = recvmmsg(s, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  if (r <= 0) return -1;
  for (int i = 0; i < r; ++i) {
    d[i].len = msgs[i].msg_len;
    if (parse(&from[i], msgs[i].msg_hdr.msg_namelen, type, d[i].ip, d[i].port, &d[i].id) == -1)
      d[i].len = -1;
  }
  return r;
}

int64_t xsocket_sendmany(int s, int type, const xsocket_datagram *d, int64_t n) {
  if (!validtype(type) || n < 0 || n > XSOCKET_BATCH) {
    errno = EPROTO;
    return -1;
  }
  mmsghdr msgs[XSOCKET_BATCH];
  iovec iov[XSOCKET_BATCH];
  sockaddr_any to[XSOCKET_BATCH];
  int64_t m = 0;  // datagrams with a valid destination, packed
  for (int64_t i = 0; i < n; ++i) {
    socklen_t tolen;
    // Entries with a bad length or destination are dropped while packing, so positions in msgs no
    // longer match positions in d.
    if (d[i].len < 0 || d[i].len > maxio) continue;
    if (build(&to[m], &tolen, type, d[i].ip, d[i].port, static_cast<uint32_t>(d[i].id)) == -1)
      continue;
    setmsg(&msgs[m], &iov[m], &to[m], tolen, d[i].buf, d[i].len);
    ++m;
  }
  int64_t done = 0, sent = 0;
  while (done < m) {
    // sendmmsg may stop early; the next call resumes just after the last datagram it took.
    int r = sendmmsg(s, msgs + done, static_cast<unsigned>(m - done), MSG_DONTWAIT);
    if (r <= 0) {
      ++done;  // the first one failed: skip it
      continue;
    }
    done += r;
    // sent counts only accepted datagrams, so skipped ones are left out of the result.
    sent += r;
  }
  return sent;
}
