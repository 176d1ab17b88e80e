#pragma once
// Fake upstream servers on loopback addresses for the transmitter tests, and
// helpers that drive a dns_transmit record the way the service loop does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dns/dns_transmit.h"
#include "lib/milliseconds.h"

namespace transmit_fakes {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------
// Fake servers: one UDP socket (and optionally one TCP listener) per loopback
// address, all on the same kernel-chosen port, since the transmitter sends to
// one port for every server of its list.

struct Fake {
  std::string text;
  unsigned char ip[16] = {};
  sockaddr_storage sa{};
  socklen_t salen = 0;
  int udp = -1;
  int tcp = -1;
};

inline bool parse(const std::string &text, Fake &f, uint16_t port) {
  std::memset(&f.sa, 0, sizeof f.sa);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memset(f.ip, 0, 16);
    f.ip[10] = f.ip[11] = 0xff;
    std::memcpy(f.ip + 12, &a4, 4);
    auto *s = reinterpret_cast<sockaddr_in *>(&f.sa);
    s->sin_family = AF_INET;
    s->sin_addr = a4;
    s->sin_port = htons(port);
    f.salen = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(f.ip, &a6, 16);
    auto *s = reinterpret_cast<sockaddr_in6 *>(&f.sa);
    s->sin6_family = AF_INET6;
    s->sin6_addr = a6;
    s->sin6_port = htons(port);
    f.salen = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

inline uint16_t boundport(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

class Servers {
 public:
  Servers(std::vector<std::string> addrs, bool withtcp) {
    for (int attempt = 0; attempt < 50 && !ok_; ++attempt) {
      close_all();
      fakes_.assign(addrs.size(), Fake{});
      ok_ = open_all(addrs, withtcp);
    }
  }
  ~Servers() { close_all(); }
  Servers(const Servers &) = delete;
  Servers &operator=(const Servers &) = delete;

  bool ok() const { return ok_; }
  Fake &operator[](size_t i) { return fakes_[i]; }
  const unsigned char *port() const { return port_; }
  uint16_t portnum() const { return static_cast<uint16_t>(port_[0] << 8 | port_[1]); }

 private:
  bool open_all(const std::vector<std::string> &addrs, bool withtcp) {
    uint16_t port = 0;
    for (size_t i = 0; i < addrs.size(); ++i) {
      Fake &f = fakes_[i];
      f.text = addrs[i];
      if (!parse(addrs[i], f, port)) return false;
      int family = f.sa.ss_family;
      f.udp = socket(family, SOCK_DGRAM, 0);
      if (f.udp < 0 || bind(f.udp, reinterpret_cast<sockaddr *>(&f.sa), f.salen) != 0) return false;
      if (port == 0) {
        port = boundport(f.udp);
        parse(addrs[i], f, port);
      }
      if (withtcp) {
        f.tcp = socket(family, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(f.tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (f.tcp < 0 || bind(f.tcp, reinterpret_cast<sockaddr *>(&f.sa), f.salen) != 0 ||
            listen(f.tcp, 8) != 0)
          return false;
        fcntl(f.tcp, F_SETFL, O_NONBLOCK);
      }
    }
    port_[0] = static_cast<unsigned char>(port >> 8);
    port_[1] = static_cast<unsigned char>(port);
    return true;
  }
  void close_all() {
    for (Fake &f : fakes_) {
      if (f.udp >= 0) close(f.udp);
      if (f.tcp >= 0) close(f.tcp);
      f.udp = f.tcp = -1;
    }
  }
  std::vector<Fake> fakes_;
  unsigned char port_[2] = {};
  bool ok_ = false;
};

inline bool ipv6_loopback() {
  int s = socket(AF_INET6, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A query as one fake server received it.
struct Query {
  Bytes msg;
  sockaddr_storage from{};
  socklen_t fromlen = 0;
  uint16_t srcport = 0;
};

inline std::optional<Query> take(Fake &f, int waitms) {
  pollfd p{f.udp, POLLIN, 0};
  if (poll(&p, 1, waitms) != 1) return std::nullopt;
  Query q;
  unsigned char buf[65536];
  q.fromlen = sizeof q.from;
  ssize_t r =
      recvfrom(f.udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&q.from), &q.fromlen);
  if (r < 0) return std::nullopt;
  q.msg.assign(buf, buf + r);
  if (q.from.ss_family == AF_INET)
    q.srcport = ntohs(reinterpret_cast<sockaddr_in *>(&q.from)->sin_port);
  else
    q.srcport = ntohs(reinterpret_cast<sockaddr_in6 *>(&q.from)->sin6_port);
  return q;
}

inline void answer(int fd, const Query &q, const Bytes &r) {
  ASSERT_EQ(
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<const sockaddr *>(&q.from), q.fromlen),
      static_cast<ssize_t>(r.size()));
}

// A socket at text (port 0: any) that can send from there.
inline int sender(const std::string &text, uint16_t port) {
  Fake f;
  if (!parse(text, f, port)) return -1;
  int s = socket(f.sa.ss_family, SOCK_DGRAM, 0);
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&f.sa), f.salen) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The reply to a query message whose name has namelen bytes: same id and
// question, QR and AA set, one A record answering it.
inline Bytes reply_for(const Bytes &q, int64_t namelen, unsigned char rcode = 0, bool tc = false) {
  const unsigned char rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 127, 0, 0, 1};
  const size_t question_end = static_cast<size_t>(12 + namelen + 4);
  Bytes r(question_end + sizeof rr);
  std::copy(q.begin(), q.begin() + question_end, r.begin());
  std::copy(rr, rr + sizeof rr, r.begin() + question_end);
  r[2] = static_cast<unsigned char>(0x84 | (q[2] & 1) | (tc ? 2 : 0));
  r[3] = rcode;
  r[6] = 0;
  r[7] = 1;
  return r;
}

// ---------------------------------------------------------------------------
// Driving the transmitter the way the service loop does.

inline int drive(dns_transmit &d, int waitms) {
  pollfd x{};
  int64_t deadline = INT64_MAX;
  dns_transmit_io(&d, &x, &deadline);
  int64_t now = milliseconds();
  if (poll(&x, 1, waitms) < 0) x.revents = 0;
  return dns_transmit_get(&d, &x, now);
}

// The clock has reached the attempt's deadline with nothing received.
inline int expire(dns_transmit &d) {
  pollfd x{};
  int64_t deadline = INT64_MAX;
  dns_transmit_io(&d, &x, &deadline);
  x.revents = 0;
  return dns_transmit_get(&d, &x, d.deadline);
}

inline bool drained(const dns_transmit &d) {
  pollfd p{d.sock - 1, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

inline void expect_released(const dns_transmit &d) {
  EXPECT_EQ(d.query, nullptr);
  EXPECT_EQ(d.packet, nullptr);
  EXPECT_EQ(d.packetlen, 0);
  EXPECT_EQ(d.sock, 0);
}

struct ServerList {
  unsigned char bytes[256] = {};
  void set(int slot, const Fake &f) { std::memcpy(bytes + 16 * slot, f.ip, 16); }
};

// ---------------------------------------------------------------------------
// TCP.

// Accepts the transmitter's connection at f and reads its whole query,
// driving the transmitter meanwhile. Returns the connection (blocking) or -1.
inline int tcp_take(dns_transmit &d, Fake &f, Bytes &query) {
  int conn = -1;
  query.clear();
  for (int i = 0; i < 400; ++i) {
    if (conn < 0) {
      pollfd p{f.tcp, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) conn = accept(f.tcp, nullptr, nullptr);
    } else {
      pollfd p{conn, POLLIN, 0};
      if (poll(&p, 1, 5) == 1) {
        unsigned char buf[1024];
        ssize_t r = read(conn, buf, sizeof buf);
        if (r <= 0) break;
        query.insert(query.end(), buf, buf + r);
        if (query.size() >= 2 && query.size() == 2u + (query[0] << 8 | query[1])) return conn;
      }
    }
    if (d.state == 1 || d.state == 2) {
      if (drive(d, 5) != 0) break;
    }
  }
  if (conn >= 0) close(conn);
  return -1;
}

// Writes the TCP answer in pieces of the given size, driving the transmitter
// after each; returns the transmitter's last result.
inline int tcp_answer(dns_transmit &d, int conn, const Bytes &msg, size_t piece,
                      bool announce = true) {
  Bytes all;
  if (announce) {
    all.push_back(static_cast<unsigned char>(msg.size() >> 8));
    all.push_back(static_cast<unsigned char>(msg.size()));
  }
  all.insert(all.end(), msg.begin(), msg.end());
  int r = 0;
  for (size_t off = 0; off < all.size() && r == 0; off += piece) {
    size_t n = std::min(piece, all.size() - off);
    if (write(conn, all.data() + off, n) != static_cast<ssize_t>(n)) return -2;
    // Each piece is consumed in as many steps as the transmitter needs: the
    // first waits for the bytes to arrive, the rest only while more are ready.
    for (int i = 0; i < 8 && r == 0 && d.sock != 0; ++i) {
      pollfd p{d.sock - 1, POLLIN, 0};
      if (poll(&p, 1, i == 0 ? 1000 : 0) != 1) break;
      r = drive(d, 0);
    }
  }
  return r;
}

}  // namespace transmit_fakes
