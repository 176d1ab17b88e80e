/*
 * Checks the xsocket wrappers over loopback sockets. Family codes 4 and 6 go with 16-byte
 * addresses, where IPv4 is held in mapped form, and with two-byte ports in network order. Bad
 * family codes, lengths or counts fail with EPROTO before any system call. ip_of builds addresses,
 * Bound creates a socket bound to a kernel-chosen port and closes it at scope end, and readable
 * and writable wait with poll. Sockets are non-blocking, so each test polls before it reads and
 * expects EAGAIN once the queue is empty.
 */
#include "lib/xsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lib/blocking.h"

namespace {

using Ip = std::array<unsigned char, 16>;
using Port = std::array<unsigned char, 2>;

// Dotted IPv4 text is tried first and stored mapped: bytes 10 and 11 are 0xff and the last four
// hold the address. Other text must be IPv6, or a test failure is recorded and the address is left
// zero.
Ip ip_of(const char *text) {
  Ip ip{};
  in_addr a4;
  if (inet_pton(AF_INET, text, &a4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &a4, 4);
  } else {
    EXPECT_EQ(inet_pton(AF_INET6, text, ip.data()), 1) << text;
  }
  return ip;
}

// The port a bound socket got from the kernel, in network order.
Port port_of(int s) {
  // sockaddr_storage holds either family. The port is copied raw from the field matching
  // ss_family, so it stays in network order.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len), 0);
  Port p{};
  if (ss.ss_family == AF_INET)
    std::memcpy(p.data(), &reinterpret_cast<sockaddr_in *>(&ss)->sin_port, 2);
  else
    std::memcpy(p.data(), &reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port, 2);
  return p;
}

bool readable(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  // poll returns 1 on any event for the single descriptor, including error or hangup, 0 on timeout
  // and -1 on failure; only 1 counts as ready.
  return poll(&p, 1, ms) == 1;
}

bool writable(int s, int ms) {
  pollfd p{s, POLLOUT, 0};
  return poll(&p, 1, ms) == 1;
}

// A socket bound to ip, port 0; closed when the test ends.
struct Bound {
  int fd;
  Port port;
  // Failures are only EXPECTs, so a failed setup carries on with fd -1 and later checks fail
  // instead.
  Bound(int family, bool tcp, const Ip &ip) {
    fd = tcp ? xsocket_tcp(family) : xsocket_udp(family);
    EXPECT_GE(fd, 0);
    Port zero{};
    EXPECT_EQ(xsocket_bind_reuse(fd, family, ip.data(), zero.data(), 0), 0) << errno;
    port = port_of(fd);
  }
  // Copying is deleted so that each descriptor is closed exactly once.
  ~Bound() { close(fd); }
  Bound(const Bound &) = delete;
  Bound &operator=(const Bound &) = delete;
};

TEST(XsocketType, MappedIsFourEverythingElseSix) {
  struct Case {
    std::array<unsigned char, 16> ip;
    int type;
  } cases[] = {
      {ip_of("::ffff:10.0.0.1"), 4},
      {ip_of("::ffff:0.0.0.0"), 4},
      {ip_of("::1"), 6},
      {ip_of("::"), 6},
      {ip_of("::10.0.0.1"), 6},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 0, 0, 1}, 6},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 10, 0, 0, 1}, 6},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe, 0xff, 10, 0, 0, 1}, 6},
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1}, 6},
  };
  // The result is 4 only for the exact mapped prefix of ten zero bytes followed by ff ff. Changing
  // byte 0, 9, 10 or 11 gives 6, as does the IPv4-compatible ::10.0.0.1.
  for (const auto &c : cases) EXPECT_EQ(xsocket_type(c.ip.data()), c.type);
}

// Argument checks come before any system call: on the invalid descriptor -1
// a system call would leave EBADF, the checks leave EPROTO.
TEST(Xsocket, RefusesBadFamilyAndMismatchedAddressWithEproto) {
  const Ip v4 = ip_of("127.0.74.1");
  const Ip v6 = ip_of("::1");
  const Port port{0, 53};
  unsigned char buf[16] = {};
  struct Case {
    int type;
    const Ip *ip;
  } cases[] = {{5, &v4}, {5, &v6}, {0, &v4}, {-4, &v6}, {6, &v4}, {4, &v6}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.type);
    errno = 0;
    EXPECT_EQ(xsocket_bind(-1, c.type, c.ip->data(), port.data(), 0), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(xsocket_bind_reuse(-1, c.type, c.ip->data(), port.data(), 0), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(xsocket_connect(-1, c.type, c.ip->data(), port.data(), 0), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(xsocket_send(-1, c.type, buf, sizeof buf, c.ip->data(), port.data(), 0), -1);
    EXPECT_EQ(errno, EPROTO);
  }
  // These calls take only the family code, so only the code can be wrong.
  for (int type : {5, 0, -1, 46}) {
    SCOPED_TRACE(type);
    errno = 0;
    EXPECT_EQ(xsocket_udp(type), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(xsocket_tcp(type), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(xsocket_recv(-1, type, buf, sizeof buf, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPROTO);
    errno = 0;
    EXPECT_EQ(xsocket_accept(-1, type, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPROTO);
  }
  // The matching combinations do reach the system.
  errno = 0;
  // The matching pairs pass the checks and reach the kernel, whose EBADF for -1 shows that the
  // EPROTO results above came from the checks.
  EXPECT_EQ(xsocket_bind(-1, 4, v4.data(), port.data(), 0), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(xsocket_bind(-1, 6, v6.data(), port.data(), 0), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Xsocket, LengthAndBacklogLimits) {
  const Ip v4 = ip_of("127.0.74.1");
  const Port port{0, 53};
  std::vector<unsigned char> big(1048577);
  errno = 0;
  // The length limit is 1048576. One byte more, or a negative length, is refused, while the limit
  // itself reaches the kernel.
  EXPECT_EQ(xsocket_send(-1, 4, big.data(), 1048577, v4.data(), port.data(), 0), -1);
  EXPECT_EQ(errno, EPROTO);
  errno = 0;
  EXPECT_EQ(xsocket_send(-1, 4, big.data(), -1, v4.data(), port.data(), 0), -1);
  EXPECT_EQ(errno, EPROTO);
  errno = 0;
  EXPECT_EQ(xsocket_send(-1, 4, big.data(), 1048576, v4.data(), port.data(), 0), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(xsocket_recv(-1, 4, big.data(), -1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EPROTO);
  errno = 0;
  // The listen backlog has the same ceiling, and UINT64_MAX is refused rather than wrapped.
  EXPECT_EQ(xsocket_listen(-1, 1048577), -1);
  EXPECT_EQ(errno, EPROTO);
  errno = 0;
  EXPECT_EQ(xsocket_listen(-1, UINT64_MAX), -1);
  EXPECT_EQ(errno, EPROTO);
  errno = 0;
  EXPECT_EQ(xsocket_listen(-1, 1048576), -1);
  EXPECT_EQ(errno, EBADF);

  Bound t(4, true, ip_of("127.0.74.1"));
  // On a real socket the largest allowed backlog is accepted.
  EXPECT_EQ(xsocket_listen(t.fd, 1048576), 0);
}

TEST(Xsocket, NewSocketsAreNonBlockingCloseOnExecAndSixIsV6Only) {
  for (int type : {4, 6}) {
    for (bool tcp : {false, true}) {
      // The trace value 40, 41, 60 or 61 encodes the family code and whether the socket is TCP.
      SCOPED_TRACE(type * 10 + tcp);
      int s = tcp ? xsocket_tcp(type) : xsocket_udp(type);
      ASSERT_GE(s, 0);
      EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
      EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
      int domain = 0;
      socklen_t len = sizeof domain;
      ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_DOMAIN, &domain, &len), 0);
      EXPECT_EQ(domain, type == 4 ? AF_INET : AF_INET6);
      if (type == 6) {
        int v6only = 0;
        len = sizeof v6only;
        ASSERT_EQ(getsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
        EXPECT_EQ(v6only, 1);
      }
      close(s);
    }
  }
}

TEST(Xsocket, BlockingToggleKeepsOtherFlags) {
  // A regular file stands in for a socket here; unlinking it at once leaves nothing behind.
  // Setting O_APPEND first checks that the toggles change only O_NONBLOCK, and calling
  // blocking_disable twice must leave the same flags.
  char path[] = "/tmp/xsocket_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
  blocking_disable(fd);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  blocking_disable(fd);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND | O_NONBLOCK);
  blocking_enable(fd);
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
  close(fd);
}

TEST(Xsocket, TryReserveIn) {
  int s = xsocket_udp(4);
  ASSERT_GE(s, 0);
  int before = 0, after = 0;
  socklen_t len = sizeof before;
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &before, &len), 0);
  // A request of 1023 leaves the receive buffer size as it was.
  xsocket_tryreservein(s, 1023);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &after, &len), 0);
  EXPECT_EQ(after, before);
  // Linux books twice the size asked for.
  xsocket_tryreservein(s, 4096);
  ASSERT_EQ(getsockopt(s, SOL_SOCKET, SO_RCVBUF, &after, &len), 0);
  EXPECT_EQ(after, 8192);
  close(s);
}

TEST(Xsocket, UdpRoundTripReportsSender) {
  struct Case {
    int type;
    const char *a;
    const char *b;
  } cases[] = {{4, "127.0.74.2", "127.0.74.3"}, {6, "::1", "::1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.a);
    const Ip ipa = ip_of(c.a), ipb = ip_of(c.b);
    Bound a(c.type, false, ipa), b(c.type, false, ipb);
    const std::string msg = std::string("hello from ") + c.a;
    ASSERT_EQ(xsocket_send(a.fd, c.type, msg.data(), static_cast<int64_t>(msg.size()), ipb.data(),
                           b.port.data(), 0),
              static_cast<int64_t>(msg.size()));
    ASSERT_TRUE(readable(b.fd, 2000));
    // A buffer above the per-call ceiling is accepted (and clamped).
    std::vector<unsigned char> buf(2000000);
    Ip from{};
    Port fromport{};
    // The 99 preset shows that recv writes 0 to id for these sockets.
    uint64_t id = 99;
    int64_t r = xsocket_recv(b.fd, c.type, buf.data(), static_cast<int64_t>(buf.size()), from.data(),
                             fromport.data(), &id);
    ASSERT_EQ(r, static_cast<int64_t>(msg.size()));
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r), msg);
    EXPECT_EQ(from, ipa);
    EXPECT_EQ(fromport, a.port);
    EXPECT_EQ(id, 0u);

    // Answer to whatever address was reported; null outputs are allowed.
    ASSERT_EQ(xsocket_send(b.fd, c.type, "ok", 2, from.data(), fromport.data(), 0), 2);
    ASSERT_TRUE(readable(a.fd, 2000));
    // Only one byte of the two-byte "ok" fits the buffer.
    EXPECT_EQ(xsocket_recv(a.fd, c.type, buf.data(), 1, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(buf[0], 'o');
    // Nothing further is queued: the rest of the datagram was discarded.
    errno = 0;
    EXPECT_EQ(xsocket_recv(a.fd, c.type, buf.data(), 10, nullptr, nullptr, nullptr), -1);
    // The socket is non-blocking, so an empty queue gives EAGAIN.
    EXPECT_EQ(errno, EAGAIN);
  }
}

TEST(Xsocket, BatchesSendAndReceiveSeveralDatagramsWithTheirAddresses) {
  const Ip ipa = ip_of("127.0.74.4"), ipb = ip_of("127.0.74.5");
  Bound a(4, false, ipa), b(4, false, ipb);
  // Three answers in one call; the one with an IPv6 address is skipped.
  std::vector<std::string> msgs = {"one", "two", "three", std::string(300, 'x')};
  xsocket_datagram out[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    // buf points into msgs, whose strings outlive both calls.
    out[i].buf = reinterpret_cast<unsigned char *>(msgs[i].data());
    out[i].len = static_cast<int64_t>(msgs[i].size());
    std::memcpy(out[i].ip, (i == 2 ? ip_of("::1") : ipb).data(), 16);
    std::memcpy(out[i].port, b.port.data(), 2);
  }
  EXPECT_EQ(xsocket_sendmany(a.fd, 4, out, 4), 3);
  ASSERT_TRUE(readable(b.fd, 2000));

  unsigned char space[4][100];
  xsocket_datagram in[4] = {};
  for (size_t i = 0; i < 4; ++i) {
    in[i].buf = space[i];
    // size is each slot's capacity, and recvmany sets len to the bytes received, capped at size.
    in[i].size = sizeof space[i];
  }
  int64_t n = xsocket_recvmany(b.fd, 4, in, 4);
  ASSERT_EQ(n, 3);
  EXPECT_EQ(std::string(in[0].buf, in[0].buf + in[0].len), "one");
  EXPECT_EQ(std::string(in[1].buf, in[1].buf + in[1].len), "two");
  // The 300-byte datagram lands in slot 2, since the skipped send left no gap.
  EXPECT_EQ(in[2].len, 100);  // cut to the buffer
  for (int64_t i = 0; i < n; ++i) {
    EXPECT_EQ(std::memcmp(in[i].ip, ipa.data(), 16), 0);
    EXPECT_EQ(std::memcmp(in[i].port, a.port.data(), 2), 0);
  }
  errno = 0;
  EXPECT_EQ(xsocket_recvmany(b.fd, 4, in, 4), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Counts outside 1..XSOCKET_BATCH are refused before any system call.
  errno = 0;
  EXPECT_EQ(xsocket_recvmany(-1, 4, in, 0), -1);
  EXPECT_EQ(errno, EPROTO);
  errno = 0;
  EXPECT_EQ(xsocket_sendmany(-1, 4, out, XSOCKET_BATCH + 1), -1);
  EXPECT_EQ(errno, EPROTO);
}

// The family-6 socket is v6-only, so the family-4 socket can bind the same port number, and the
// IPv4 datagram goes only to it. The final EAGAIN shows that six received just the v6 datagram.
TEST(Xsocket, SixSocketGetsNoIpv4Datagrams) {
  const Ip ip6 = ip_of("::1"), ip4 = ip_of("127.0.74.4");
  Bound six(6, false, ip6);
  // A family-4 socket on the same port number takes the IPv4 traffic.
  int four = xsocket_udp(4);
  ASSERT_GE(four, 0);
  ASSERT_EQ(xsocket_bind(four, 4, ip4.data(), six.port.data(), 0), 0) << errno;
  int sender4 = xsocket_udp(4);
  int sender6 = xsocket_udp(6);
  ASSERT_GE(sender4, 0);
  ASSERT_GE(sender6, 0);
  ASSERT_EQ(xsocket_send(sender4, 4, "v4", 2, ip4.data(), six.port.data(), 0), 2);
  ASSERT_EQ(xsocket_send(sender6, 6, "v6", 2, ip6.data(), six.port.data(), 0), 2);

  unsigned char buf[16];
  ASSERT_TRUE(readable(four, 2000));
  EXPECT_EQ(xsocket_recv(four, 4, buf, sizeof buf, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(std::memcmp(buf, "v4", 2), 0);
  ASSERT_TRUE(readable(six.fd, 2000));
  EXPECT_EQ(xsocket_recv(six.fd, 6, buf, sizeof buf, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(std::memcmp(buf, "v6", 2), 0);
  errno = 0;
  EXPECT_EQ(xsocket_recv(six.fd, 6, buf, sizeof buf, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(four);
  close(sender4);
  close(sender6);
}

// With the wrong family code the receive fails with EPROTO and leaves from untouched, as from[0]
// still being 0xaa shows. The datagram is still consumed, so the next receive gets EAGAIN.
TEST(Xsocket, ReceiveOfUnexpectedFamilyFailsAndConsumesTheDatagram) {
  // An IPv6 sender read with family code 4.
  const Ip ip6 = ip_of("::1");
  Bound six(6, false, ip6);
  Bound sender(6, false, ip6);
  ASSERT_EQ(xsocket_send(sender.fd, 6, "x", 1, ip6.data(), six.port.data(), 0), 1);
  ASSERT_TRUE(readable(six.fd, 2000));
  unsigned char buf[8];
  Ip from{};
  from.fill(0xaa);
  errno = 0;
  EXPECT_EQ(xsocket_recv(six.fd, 4, buf, sizeof buf, from.data(), nullptr, nullptr), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(from[0], 0xaa);
  errno = 0;
  EXPECT_EQ(xsocket_recv(six.fd, 6, buf, sizeof buf, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EAGAIN);

  // A local-domain datagram is of neither family, even when its address is
  // as long as an IPv6 one.
  for (int type : {4, 6}) {
    SCOPED_TRACE(type);
    // Binds a local-domain datagram socket to an abstract name: sun_path starts with a zero byte,
    // and the length counts only the bytes used. The pid keeps concurrent runs from colliding.
    auto named = [](char tag) {
      int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_un un{};
      un.sun_family = AF_UNIX;
      std::string name = std::string("vornex-xsocket-test-address-long-enough-") + tag +
                         std::to_string(getpid());
      std::memcpy(un.sun_path + 1, name.data(), name.size());  // abstract name
      auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
      EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&un), len), 0);
      return std::make_pair(s, std::make_pair(un, len));
    };
    auto [rx, rxaddr] = named('r');
    auto [tx, txaddr] = named('t');
    // sendto is called directly because the xsocket calls take only IP addresses.
    ASSERT_EQ(sendto(tx, "y", 1, 0, reinterpret_cast<sockaddr *>(&rxaddr.first), rxaddr.second), 1);
    errno = 0;
    EXPECT_EQ(xsocket_recv(rx, type, buf, sizeof buf, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EPROTO);
    close(rx);
    close(tx);
  }
}

// A non-blocking connect may finish at once or return -1 with EINPROGRESS. Writability then
// signals completion, and xsocket_connected confirms success. Accept reports the client's address
// and kernel-chosen port, and sets id to 0.
TEST(Xsocket, TcpConnectAcceptRoundTrip) {
  struct Case {
    int type;
    const char *server;
    const char *client;
  } cases[] = {{4, "127.0.74.5", "127.0.74.6"}, {6, "::1", "::1"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.server);
    const Ip sip = ip_of(c.server), cip = ip_of(c.client);
    Bound server(c.type, true, sip);
    ASSERT_EQ(xsocket_listen(server.fd, 20), 0);
    Bound client(c.type, true, cip);
    errno = 0;
    int r = xsocket_connect(client.fd, c.type, sip.data(), server.port.data(), 0);
    // errno is only meaningful when r is -1.
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
    ASSERT_TRUE(writable(client.fd, 2000));
    EXPECT_EQ(xsocket_connected(client.fd), 1);

    ASSERT_TRUE(readable(server.fd, 2000));
    Ip peer{};
    Port peerport{};
    uint64_t id = 99;
    int conn = xsocket_accept(server.fd, c.type, peer.data(), peerport.data(), &id);
    ASSERT_GE(conn, 0) << errno;
    EXPECT_EQ(peer, cip);
    EXPECT_EQ(peerport, client.port);
    EXPECT_EQ(id, 0u);

    ASSERT_EQ(write(client.fd, "ping", 4), 4);
    char buf[8] = {};
    ASSERT_TRUE(readable(conn, 2000));
    EXPECT_EQ(read(conn, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    close(conn);

    // A second connection, accepted with every output null.
    Bound client2(c.type, true, cip);
    errno = 0;
    r = xsocket_connect(client2.fd, c.type, sip.data(), server.port.data(), 0);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
    ASSERT_TRUE(readable(server.fd, 2000));
    conn = xsocket_accept(server.fd, c.type, nullptr, nullptr, nullptr);
    EXPECT_GE(conn, 0);
    close(conn);
  }
}

// Connecting to a port that is bound but not listening is refused. poll reports the error as an
// event, and xsocket_connected returns 0 and leaves ECONNREFUSED in errno.
TEST(Xsocket, RefusedConnectIsNotConnectedAndLeavesTheError) {
  const Ip ip = ip_of("127.0.74.7");
  Bound closedport(4, true, ip);  // bound, never listening
  int s = xsocket_tcp(4);
  ASSERT_GE(s, 0);
  errno = 0;
  int r = xsocket_connect(s, 4, ip.data(), closedport.port.data(), 0);
  if (r == -1 && errno == EINPROGRESS) {
    ASSERT_TRUE(writable(s, 2000));
  }
  errno = 0;
  EXPECT_EQ(xsocket_connected(s), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  close(s);
}

// Accepting with family code 6 on an IPv4 listener fails with EPROTO and closes the accepted
// connection.
TEST(Xsocket, AcceptOfUnexpectedFamilyClosesTheConnection) {
  const Ip ip = ip_of("127.0.74.8");
  Bound server(4, true, ip);
  ASSERT_EQ(xsocket_listen(server.fd, 5), 0);
  int s = xsocket_tcp(4);
  ASSERT_GE(s, 0);
  errno = 0;
  int r = xsocket_connect(s, 4, ip.data(), server.port.data(), 0);
  ASSERT_TRUE(r == 0 || errno == EINPROGRESS);
  ASSERT_TRUE(readable(server.fd, 2000));
  errno = 0;
  EXPECT_EQ(xsocket_accept(server.fd, 6, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EPROTO);
  // The client sees the connection end.
  ASSERT_TRUE(readable(s, 2000));
  char ch;
  // The client's read gives 0 at end of stream or -1 after a reset, so either one counts.
  EXPECT_LE(read(s, &ch, 1), 0);
  close(s);
}

}  // namespace
