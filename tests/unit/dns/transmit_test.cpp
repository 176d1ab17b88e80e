/*
 * Exercises the DNS transmitter against the fake loopback servers, driving a dns_transmit record
 * through start, dns_transmit_io, poll and dns_transmit_get as a service loop would. The UDP tests
 * cover the query bytes, the source address, per-pass timeouts of 1000, 3000, 11000 and 45000 ms,
 * and a fresh id and port on each attempt. They also cover replies that must be ignored, accepted
 * or counted as a server failure, plus the IPv4-only and source-address rules. The TCP tests cover
 * the switch after a truncated reply, answers in pieces, rejected answers, refused connections and
 * deadlines of about 10 s. The last test checks the verbosity trace of one whole exchange on
 * stderr.
 */
#include "dns/dns_transmit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_verbosity.h"
#include "fake_servers.h"
#include "lib/milliseconds.h"
#include "stderr_capture.h"

namespace {

using namespace transmit_fakes;

// www.example.com in mixed case: the query must carry the caller's case.
const unsigned char kName[] = "\3wWw\7ExAmPlE\3cOm";
// The literal's terminating NUL is the root label: 1+3+1+7+1+3+1 = 17 bytes.
constexpr int64_t kNameLen = 17;
// Query type A in network byte order.
const unsigned char kTypeA[2] = {0, 1};

// reply_for copies the first 12 + 17 + 4 = 33 bytes of the query as header and question.
Bytes reply_to(const Bytes &q, unsigned char rcode = 0, bool tc = false) {
  return reply_for(q, kNameLen, rcode, tc);
}

class Transmit : public ::testing::Test {
 protected:
  // A write to a TCP connection the peer has closed would otherwise raise SIGPIPE and end the test
  // binary.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  // Every test starts from an all-zero record, the same zeros expect_released checks for after a
  // failure.
  void SetUp() override { std::memset(&d, 0, sizeof d); }
  // Frees whatever a test leaves behind, including after a failed ASSERT.
  void TearDown() override { dns_transmit_free(&d); }

  // Starts a transmission of kName, type A, to the servers in list on the fake servers' shared
  // port.
  int start(Servers &s, int recursive = 0, int tcponly = 0, int ipv4only = 0,
            const unsigned char *localip = nullptr) {
    return dns_transmit_startext(&d, list.bytes, recursive, tcponly, ipv4only, 0, kName, kTypeA,
                                 localip, s.port(), nullptr, nullptr, nullptr);
  }

  dns_transmit d;
  ServerList list;
};

// ---------------------------------------------------------------------------

TEST_F(Transmit, PlainQueryBytesAndFirstDeadline) {
  for (int recursive : {0, 1}) {
    SCOPED_TRACE(recursive);
    Servers s({"127.0.71.1"}, false);
    ASSERT_TRUE(s.ok());
    list.set(0, s[0]);
    unsigned char local[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 71, 2};
    int64_t before = milliseconds();
    ASSERT_EQ(start(s, recursive, 0, 0, local), 0);
    int64_t after = milliseconds();
    // Recursive queries start at pass 1, whose timeout is 3000 ms instead of 1000 (see the
    // silent-servers test).
    int64_t timeout = recursive ? 3000 : 1000;
    EXPECT_GE(d.deadline, before + timeout);
    EXPECT_LE(d.deadline, after + timeout);
    EXPECT_EQ(d.state, 0);
    EXPECT_EQ(d.serverindex, 0);
    // 17 name bytes + 12 header + 4 type and class = 33, plus 2: the stored query carries the TCP
    // length prefix, as the 35-byte TCP read in the truncation test shows.
    EXPECT_EQ(d.querylen, kNameLen + 18);

    auto q = take(s[0], 2000);
    ASSERT_TRUE(q);
    // Header: the id, a flags byte with only RD set for recursive, QDCOUNT 1, and all other counts
    // zero.
    Bytes expect = {d.id[0], d.id[1], static_cast<unsigned char>(recursive), 0, 0, 1, 0, 0, 0,
                    0,       0,       0};
    expect.insert(expect.end(), kName, kName + kNameLen);
    expect.insert(expect.end(), {0, 1, 0, 1});
    EXPECT_EQ(q->msg, expect);
    EXPECT_EQ(reinterpret_cast<sockaddr_in *>(&q->from)->sin_addr.s_addr, inet_addr("127.0.71.2"));

    // The reply's question may differ in letter case.
    Bytes r = reply_to(q->msg);
    // Flips the case of each letter of the echoed name, for example 'w' to 'W'.
    for (int i = 12; i < 12 + kNameLen; ++i)
      if (std::isalpha(r[i])) r[i] ^= 0x20;
    answer(s[0].udp, *q, r);
    ASSERT_EQ(drive(d, 2000), 1);
    // The reply is kept byte for byte, and on success the query and socket are released.
    EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), r);
    EXPECT_EQ(d.serverindex, 0);
    EXPECT_EQ(d.query, nullptr);
    EXPECT_EQ(d.sock, 0);
    dns_transmit_free(&d);
  }
}

// Each start gives four attempts (passes 0-3) before failing, so 50 attempts span 13 starts, the
// last cut short after two.
TEST_F(Transmit, FreshIdAndSourcePortOnEveryAttempt) {
  Servers s({"127.0.71.3"}, false);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  std::set<std::pair<int, int>> seen;
  int attempts = 0;
  while (attempts < 50) {
    ASSERT_EQ(start(s), 0);
    for (int pass = 0; pass < 4 && attempts < 50; ++pass, ++attempts) {
      auto q = take(s[0], 2000);
      ASSERT_TRUE(q);
      int id = q->msg[0] << 8 | q->msg[1];
      EXPECT_EQ(id, d.id[0] << 8 | d.id[1]);
      EXPECT_GE(q->srcport, 1025);
      EXPECT_LE(q->srcport, 65534);
      // Every id/source-port pair must be new across all attempts.
      EXPECT_TRUE(seen.insert({id, q->srcport}).second) << "repeated id/port pair";
      int r = expire(d);
      // Expiry on pass 3 ends the transmission with -1; on earlier passes it moves on to the next
      // attempt.
      ASSERT_EQ(r, pass < 3 ? 0 : -1);
    }
  }
  EXPECT_EQ(seen.size(), 50u);
}

// Two silent servers are asked slot 0, then slot 1, on every pass. Each attempt's deadline is the
// current time plus the pass timeout, and a recursive query skips pass 0.
TEST_F(Transmit, SilentServersAskedInTurnWithGrowingTimeouts) {
  for (int recursive : {0, 1}) {
    SCOPED_TRACE(recursive);
    Servers s({"127.0.71.4", "127.0.71.5"}, false);
    ASSERT_TRUE(s.ok());
    list.set(0, s[0]);
    list.set(1, s[1]);
    const int64_t timeouts[] = {1000, 3000, 11000, 45000};
    int64_t before = milliseconds();
    ASSERT_EQ(start(s, recursive), 0);
    for (int pass = recursive; pass < 4; ++pass) {
      for (int slot = 0; slot < 2; ++slot) {
        SCOPED_TRACE(pass * 2 + slot);
        int64_t after = milliseconds();
        EXPECT_EQ(d.serverindex, slot);
        EXPECT_EQ(d.udppass, pass);
        EXPECT_GE(d.deadline, before + timeouts[pass]);
        EXPECT_LE(d.deadline, after + timeouts[pass]);
        ASSERT_TRUE(take(s[slot], 2000));
        // Only one server is asked per attempt.
        EXPECT_FALSE(take(s[1 - slot], 20));
        // Still waiting just before the deadline.
        pollfd x{};
        int64_t dl = INT64_MAX;
        // dns_transmit_io lowers dl from INT64_MAX to the attempt's deadline and points the poll
        // entry at the socket, whose descriptor is d.sock - 1.
        dns_transmit_io(&d, &x, &dl);
        EXPECT_EQ(dl, d.deadline);
        EXPECT_EQ(x.fd, d.sock - 1);
        EXPECT_EQ(x.events, POLLIN);
        int64_t lower = d.deadline - 5;
        // A deadline that is already earlier than the attempt's is left as it is.
        dns_transmit_io(&d, &x, &lower);
        EXPECT_EQ(lower, d.deadline - 5);
        x.revents = 0;
        // One millisecond before the deadline, with nothing readable, the attempt stays open.
        ASSERT_EQ(dns_transmit_get(&d, &x, d.deadline - 1), 0);
        // Taken again here because the next attempt's deadline comes from the clock during expire.
        before = milliseconds();
        int r = expire(d);
        // The eighth attempt is the last, and it ends with ETIMEDOUT.
        if (pass == 3 && slot == 1) {
          EXPECT_EQ(r, -1);
          EXPECT_EQ(errno, ETIMEDOUT);
        } else {
          ASSERT_EQ(r, 0);
        }
      }
    }
    expect_released(d);
  }
}

// Ways a datagram can fail to be the answer to the current query. Each must be dropped without
// ending the attempt.
enum class Bad {
  id,
  questions,
  name,
  type,
  klass,
  short_header,
  oversized,
  other_address,
  other_port,
  echo,
  qr_clear,
  opcode,
  // A header without the question: a query, or a response to another id.
  bare_query,
  bare_other_id
};

// The 12-byte header of a reply to q that leaves the question out.
Bytes bare_reply(const Bytes &q, unsigned char rcode) {
  Bytes r(q.begin(), q.begin() + 12);
  // Sets QR and AA and clears QDCOUNT's low byte; the high byte is already zero in a one-question
  // query.
  r[2] = 0x84;
  r[3] = rcode;
  r[5] = 0;
  return r;
}

TEST_F(Transmit, IrrelevantUdpRepliesAreIgnored) {
  const Bad cases[] = {Bad::id,       Bad::questions,     Bad::name,      Bad::type,
                       Bad::klass,    Bad::short_header,  Bad::oversized, Bad::other_address,
                       Bad::other_port, Bad::echo,        Bad::qr_clear,  Bad::opcode,
                       Bad::bare_query, Bad::bare_other_id};
  for (Bad bad : cases) {
    SCOPED_TRACE(static_cast<int>(bad));
    Servers s({"127.0.71.6", "127.0.71.7"}, false);
    ASSERT_TRUE(s.ok());
    list.set(0, s[0]);
    list.set(1, s[1]);
    ASSERT_EQ(start(s), 0);
    auto q = take(s[0], 2000);
    ASSERT_TRUE(q);
    Bytes good = reply_to(q->msg);
    Bytes r = good;
    int from = s[0].udp;
    int extra = -1;
    switch (bad) {
      case Bad::id: r[1] ^= 1; break;
      case Bad::questions: r[5] = 2; break;
      // Byte 13 is the first letter of the first label, 'w'. 'v' is a different letter, not a
      // change of case.
      case Bad::name: r[13] = 'v'; break;
      // Byte 29 is the high byte of QTYPE and byte 30 the low byte; 28 turns the type into AAAA.
      case Bad::type: r[12 + kNameLen + 1] = 28; break;
      // Byte 32 is the low byte of QCLASS; 3 replaces IN (1).
      case Bad::klass: r[12 + kNameLen + 3] = 3; break;
      // One byte short of a 12-byte DNS header.
      case Bad::short_header: r.resize(11); break;
      // 4097 bytes, one more than the 4096-byte reply that UdpRepliesThatAreAccepted takes.
      case Bad::oversized: r.resize(4097, 0); break;
      // Same port, but another loopback address.
      case Bad::other_address: extra = from = sender("127.0.71.8", s.portnum()); break;
      // Same address, but a port chosen by the kernel.
      case Bad::other_port: extra = from = sender("127.0.71.6", 0); break;
      // The query itself, as a reflector would send it back.
      case Bad::echo: r = q->msg; break;
      case Bad::qr_clear: r[2] &= 0x7f; break;
      case Bad::opcode: r[2] |= 0x10; break;  // opcode 2, a status response
      case Bad::bare_query: r = bare_reply(q->msg, 0); r[2] = 0; break;
      case Bad::bare_other_id: r = bare_reply(q->msg, 0); r[0] ^= 0xff; break;
    }
    ASSERT_GE(from, 0);
    // The attempt must keep its socket, so d.sock is compared after the bad datagram.
    int32_t sock = d.sock;
    answer(from, *q, r);
    ASSERT_EQ(drive(d, 2000), 0);
    // The bad datagram must have been read and dropped, not left queued.
    EXPECT_TRUE(drained(d));
    EXPECT_EQ(d.state, 0);
    EXPECT_EQ(d.serverindex, 0);
    EXPECT_EQ(d.sock, sock);
    EXPECT_FALSE(take(s[1], 20));
    // The attempt is still open for the real answer.
    answer(s[0].udp, *q, good);
    ASSERT_EQ(drive(d, 2000), 1);
    EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), good);
    if (extra >= 0) close(extra);
    dns_transmit_free(&d);
  }
}

TEST_F(Transmit, StreamOfIgnoredDatagramsCannotHoldTheAttemptOpen) {
  // Junk from the server's own address and port keeps the socket readable;
  // once the clock has passed the deadline the next server is asked anyway.
  Servers s({"127.0.71.16", "127.0.71.17"}, false);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  list.set(1, s[1]);
  ASSERT_EQ(start(s), 0);
  auto q = take(s[0], 2000);
  ASSERT_TRUE(q);
  Bytes junk = reply_to(q->msg);
  junk[0] ^= 0xff;  // another id
  int64_t deadline = d.deadline;
  // Sends junk to the transmitter from the current server, waits until the socket is readable, and
  // passes the chosen clock reading to dns_transmit_get.
  auto feed = [&](int64_t now) {
    answer(s[d.serverindex].udp, *q, junk);
    pollfd x{};
    int64_t dl = INT64_MAX;
    dns_transmit_io(&d, &x, &dl);
    EXPECT_EQ(poll(&x, 1, 2000), 1);
    return dns_transmit_get(&d, &x, now);
  };
  ASSERT_EQ(feed(deadline - 1), 0);
  EXPECT_EQ(d.serverindex, 0);
  EXPECT_EQ(d.deadline, deadline);
  // At the deadline, readable junk does not save the attempt: server 1 is asked, the call returns
  // 0 and errno is ETIMEDOUT.
  ASSERT_EQ(feed(deadline), 0);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(d.serverindex, 1);
  EXPECT_TRUE(take(s[1], 2000));
  // The same holds on the last attempt: the transmission ends timed out.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(expire(d), 0);
  // Six expiries lead from pass 0 slot 1 through passes 1 and 2 to pass 3 slot 1, the last
  // attempt.
  ASSERT_EQ(d.udppass, 3);
  ASSERT_EQ(d.serverindex, 1);
  while (auto t = take(s[1], 50)) q = t;
  // q now holds the latest query, so the junk goes to the current socket's address. At that
  // attempt's deadline the transmission fails with ETIMEDOUT and releases its buffers.
  ASSERT_EQ(feed(d.deadline), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  expect_released(d);
}

// NXDOMAIN (rcode 3) counts as an answer, not a server failure, and a 4096-byte reply is still
// taken.
TEST_F(Transmit, UdpRepliesThatAreAccepted) {
  struct Case {
    unsigned char rcode;
    size_t size;
  } cases[] = {{0, 0}, {3, 0}, {0, 4096}};
  for (const Case &c : cases) {
    Servers s({"127.0.71.9"}, false);
    ASSERT_TRUE(s.ok());
    list.set(0, s[0]);
    ASSERT_EQ(start(s), 0);
    auto q = take(s[0], 2000);
    ASSERT_TRUE(q);
    Bytes r = reply_to(q->msg, c.rcode);
    if (c.size) r.resize(c.size, 0xaa);
    answer(s[0].udp, *q, r);
    ASSERT_EQ(drive(d, 2000), 1);
    EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), r);
    dns_transmit_free(&d);
  }
}

TEST_F(Transmit, FailingUdpRepliesMoveToNextServer) {
  // A reply without the question section is a failure of the server too.
  enum class Kind { rcode2, rcode5, empty, bare, bare_formerr };
  for (Kind k : {Kind::rcode2, Kind::rcode5, Kind::empty, Kind::bare, Kind::bare_formerr}) {
    SCOPED_TRACE(static_cast<int>(k));
    Servers s({"127.0.71.10", "127.0.71.11"}, false);
    ASSERT_TRUE(s.ok());
    // An empty slot before each server: serverindex names the slot.
    list = ServerList{};
    list.set(1, s[0]);
    list.set(3, s[1]);
    ASSERT_EQ(start(s), 0);
    EXPECT_EQ(d.serverindex, 1);
    auto q = take(s[0], 2000);
    ASSERT_TRUE(q);
    Bytes r;
    switch (k) {
      case Kind::rcode2: r = reply_to(q->msg, 2); break;
      case Kind::rcode5: r = reply_to(q->msg, 5); break;
      case Kind::empty: break;
      case Kind::bare: r = bare_reply(q->msg, 0); break;
      case Kind::bare_formerr: r = bare_reply(q->msg, 1); break;
    }
    int64_t before = milliseconds();
    answer(s[0].udp, *q, r);
    // Each failure moves at once to the next server in slot 3, still on pass 0 and with a fresh
    // 1000 ms deadline.
    ASSERT_EQ(drive(d, 2000), 0);
    // errno is not checked for the zero-length datagram.
    if (k != Kind::empty) {
      EXPECT_EQ(errno, EAGAIN);
    }
    EXPECT_EQ(d.serverindex, 3);
    EXPECT_EQ(d.udppass, 0);
    EXPECT_GE(d.deadline, before + 1000);
    auto q2 = take(s[1], 2000);
    ASSERT_TRUE(q2);
    answer(s[1].udp, *q2, reply_to(q2->msg));
    ASSERT_EQ(drive(d, 2000), 1);
    EXPECT_EQ(d.serverindex, 3);
    dns_transmit_free(&d);
  }
}

// One server answers SERVFAIL on all four passes. Each failure advances udppass, and the fourth
// ends the transmission.
TEST_F(Transmit, ServerFailureOnEveryPassEndsWithEagain) {
  Servers s({"127.0.71.12"}, false);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  ASSERT_EQ(start(s), 0);
  for (int pass = 0; pass < 4; ++pass) {
    auto q = take(s[0], 2000);
    ASSERT_TRUE(q);
    answer(s[0].udp, *q, reply_to(q->msg, 2));
    int r = drive(d, 2000);
    if (pass < 3) {
      ASSERT_EQ(r, 0);
      EXPECT_EQ(d.udppass, pass + 1);
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, EAGAIN);
    }
  }
  expect_released(d);
}

// An all-zero list has no server, so start fails with EIO both for UDP and for TCP only.
TEST_F(Transmit, EmptyServerListFailsAtOnce) {
  Servers s({"127.0.71.13"}, false);
  ASSERT_TRUE(s.ok());
  for (int tcponly : {0, 1}) {
    errno = 0;
    EXPECT_EQ(start(s, 0, tcponly), -1);
    EXPECT_EQ(errno, EIO);
    expect_released(d);
  }
}

// With the IPv4-only flag, slot 0's ::1 is skipped and an IPv4 socket (socktype 4) is used.
// Without the flag, slot 0 is asked over IPv6 (socktype 6).
TEST_F(Transmit, IPv6SlotsAndIPv4Only) {
  if (!ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Servers s({"::1", "127.0.71.14"}, false);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  list.set(1, s[1]);

  ASSERT_EQ(start(s, 0, 0, 1), 0);
  EXPECT_EQ(d.serverindex, 1);
  EXPECT_EQ(d.socktype, 4);
  EXPECT_FALSE(take(s[0], 20));
  auto q = take(s[1], 2000);
  ASSERT_TRUE(q);
  // Every pass skips the IPv6 slot.
  ASSERT_EQ(expire(d), 0);
  EXPECT_EQ(d.serverindex, 1);
  EXPECT_EQ(d.udppass, 1);
  ASSERT_TRUE(take(s[1], 2000));
  dns_transmit_free(&d);

  ASSERT_EQ(start(s), 0);
  EXPECT_EQ(d.serverindex, 0);
  EXPECT_EQ(d.socktype, 6);
  q = take(s[0], 2000);
  ASSERT_TRUE(q);
  answer(s[0].udp, *q, reply_to(q->msg));
  ASSERT_EQ(drive(d, 2000), 1);
  EXPECT_EQ(d.serverindex, 0);

  // Only IPv6 servers under IPv4-only: nothing to ask.
  list = ServerList{};
  // Slot 5 holds the only server, and it is IPv6.
  list.set(5, s[0]);
  EXPECT_EQ(start(s, 0, 0, 1), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(Transmit, WrongFamilySourceAddressFails) {
  Servers s({"127.0.71.15"}, false);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  // An IPv6 address configured as the IPv4 source cannot be bound.
  unsigned char local[32] = {};
  local[15] = 1;  // ::1 in the IPv4 half
  EXPECT_EQ(start(s, 0, 0, 0, local), -1);
  EXPECT_EQ(errno, EPROTO);
  expect_released(d);
}

// ---------------------------------------------------------------------------
// TCP.

TEST_F(Transmit, TruncatedUdpReplyRestartsOverTcpFromSlotZero) {
  // Slot 0 times out and slot 1 replies with TC set. The transmitter then restarts over TCP from
  // slot 0 with a deadline at least 10 s away.
  Servers s({"127.0.71.20", "127.0.71.21"}, true);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  list.set(1, s[1]);
  ASSERT_EQ(start(s), 0);
  ASSERT_TRUE(take(s[0], 2000));
  ASSERT_EQ(expire(d), 0);
  auto q = take(s[1], 2000);
  ASSERT_TRUE(q);
  answer(s[1].udp, *q, reply_to(q->msg, 0, true));
  int64_t before = milliseconds();
  ASSERT_EQ(drive(d, 2000), 0);
  EXPECT_EQ(d.serverindex, 0);
  // tcp_take keeps driving the record while the state is 1 or 2. Once the server has read the
  // whole query, the state is 3.
  EXPECT_TRUE(d.state == 1 || d.state == 2);
  EXPECT_GE(d.deadline, before + 10000);

  Bytes tq;
  int conn = tcp_take(d, s[0], tq);
  ASSERT_GE(conn, 0);
  // Two length bytes, then the 33-byte message, so the name starts at 2 + 12 = 14.
  ASSERT_EQ(tq.size(), static_cast<size_t>(kNameLen + 18));
  EXPECT_EQ(Bytes(tq.begin() + 14, tq.begin() + 14 + kNameLen), Bytes(kName, kName + kNameLen));
  EXPECT_EQ(d.state, 3);
  Bytes msg = reply_to(Bytes(tq.begin() + 2, tq.end()));
  // Feeding the answer one byte at a time checks that the length and body are assembled across
  // many reads.
  ASSERT_EQ(tcp_answer(d, conn, msg, 1), 1);
  EXPECT_EQ(d.serverindex, 0);
  EXPECT_GE(d.packetlen, 0);
  EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), msg);
  EXPECT_EQ(d.sock, 0);
  EXPECT_EQ(d.query, nullptr);
  close(conn);
  // Once over TCP, never back to UDP.
  EXPECT_FALSE(take(s[0], 20));
}

TEST_F(Transmit, TcpAnswerInManyPieces) {
  Servers s({"127.0.71.22"}, true);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  for (size_t piece : {size_t{1}, size_t{3}, size_t{1000}}) {
    // Recursive and TCP only, so the query goes straight to TCP.
    ASSERT_EQ(start(s, 1, 1), 0);
    Bytes tq;
    int conn = tcp_take(d, s[0], tq);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(tq[4], 1);  // RD with flagrecursive
    Bytes msg = reply_to(Bytes(tq.begin() + 2, tq.end()));
    msg.resize(5000, 0x11);  // TCP answers may exceed 4096 bytes
    ASSERT_EQ(tcp_answer(d, conn, msg, piece), 1);
    EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), msg);
    close(conn);
  }
}

// Each rejected TCP answer, closed connection or expired TCP deadline counts as a failure of
// server 0 and moves on to server 1. If server 1 then fails the same way, the transmission ends
// with EAGAIN.
TEST_F(Transmit, RejectedTcpAnswersMoveToNextServer) {
  enum class Kind {
    zero_length,
    wrong_id,
    echo,
    tc,
    rcode2,
    bare,
    closed,
    timeout_connected,
    timeout_written
  };
  const Kind cases[] = {Kind::zero_length, Kind::wrong_id,          Kind::echo,
                        Kind::tc,          Kind::rcode2,            Kind::bare,
                        Kind::closed,      Kind::timeout_connected, Kind::timeout_written};
  for (Kind k : cases) {
    SCOPED_TRACE(static_cast<int>(k));
    Servers s({"127.0.71.23", "127.0.71.24"}, true);
    ASSERT_TRUE(s.ok());
    list.set(0, s[0]);
    list.set(1, s[1]);
    ASSERT_EQ(start(s, 0, 1), 0);
    if (k == Kind::timeout_connected) {
      // Connected (accepted by the kernel) but never finishing: 10 s.
      EXPECT_GE(d.deadline, milliseconds() + 9000);
      // No tcp_take here: the server never accepts the connection, and expiry moves on to server
      // 1.
      ASSERT_EQ(expire(d), 0);
    } else {
      Bytes tq;
      int conn = tcp_take(d, s[0], tq);
      ASSERT_GE(conn, 0);
      Bytes msg = reply_to(Bytes(tq.begin() + 2, tq.end()));
      int r = 0;
      switch (k) {
        // Two zero bytes sent without a length prefix of their own, so they read as a length of
        // zero.
        case Kind::zero_length: r = tcp_answer(d, conn, {0, 0}, 2, false); break;
        case Kind::wrong_id: msg[0] ^= 0xff; r = tcp_answer(d, conn, msg, 7); break;
        // The query sent back unchanged, with QR clear.
        case Kind::echo: r = tcp_answer(d, conn, Bytes(tq.begin() + 2, tq.end()), 7); break;
        case Kind::tc: msg[2] |= 2; r = tcp_answer(d, conn, msg, 7); break;
        case Kind::rcode2: msg[3] = 2; r = tcp_answer(d, conn, msg, 7); break;
        case Kind::bare: r = tcp_answer(d, conn, bare_reply(msg, 0), 7); break;
        case Kind::closed:
          // The server hangs up without answering, and the next drive must count this as a failure
          // of server 0.
          close(conn);
          conn = -1;
          r = drive(d, 2000);
          break;
        case Kind::timeout_written:
          EXPECT_EQ(d.state, 3);
          // The query has been read but no answer comes; the deadline is still about 10 s away.
          EXPECT_GE(d.deadline, milliseconds() + 9000);
          r = expire(d);
          break;
        default: break;
      }
      EXPECT_EQ(r, 0);
      if (conn >= 0) close(conn);
    }
    EXPECT_EQ(d.serverindex, 1);
    Bytes tq;
    int conn = tcp_take(d, s[1], tq);
    ASSERT_GE(conn, 0);
    Bytes msg = reply_to(Bytes(tq.begin() + 2, tq.end()));
    if (k == Kind::rcode2 || k == Kind::bare) {
      // The last server fails too: the whole transmission fails with EAGAIN.
      if (k == Kind::bare)
        msg = bare_reply(msg, 0);
      else
        msg[3] = 2;
      EXPECT_EQ(tcp_answer(d, conn, msg, 100), -1);
      EXPECT_EQ(errno, EAGAIN);
      expect_released(d);
    } else {
      EXPECT_EQ(tcp_answer(d, conn, msg, 100), 1);
      EXPECT_EQ(d.serverindex, 1);
    }
    close(conn);
    dns_transmit_free(&d);
  }
}

// Slot 0's listener is closed before the start, so connecting there fails and slot 1 is tried.
// tcp_take drives the record until slot 1 has the query.
TEST_F(Transmit, TcpConnectionRefusedMovesOn) {
  Servers s({"127.0.71.25", "127.0.71.26"}, true);
  ASSERT_TRUE(s.ok());
  close(s[0].tcp);
  s[0].tcp = -1;
  list.set(0, s[0]);
  list.set(1, s[1]);
  ASSERT_EQ(start(s, 0, 1), 0);
  Bytes tq;
  int conn = tcp_take(d, s[1], tq);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(d.serverindex, 1);
  EXPECT_EQ(tcp_answer(d, conn, reply_to(Bytes(tq.begin() + 2, tq.end())), 50), 1);
  close(conn);
}

// ---------------------------------------------------------------------------
// The trace of a whole exchange.

TEST_F(Transmit, TraceOfTimeoutTruncationAndTcpAnswer) {
  // A lower-case name, spelled as in the expected trace lines.
  static const unsigned char name[] = "\3www\7example\3com";
  Servers s({"127.0.71.30", "127.0.71.31"}, true);
  ASSERT_TRUE(s.ok());
  list.set(0, s[0]);
  list.set(1, s[1]);
  // Verbosity 3 prints the info lines checked below, and stderr is captured from here until
  // cap.text().
  dns_verbosity_setflag(3);
  StderrCapture cap;
  ASSERT_EQ(dns_transmit_startext(&d, list.bytes, 0, 0, 0, 0, name, kTypeA, nullptr, s.port(),
                                  nullptr, nullptr, nullptr),
            0);
  ASSERT_TRUE(take(s[0], 2000));
  ASSERT_EQ(expire(d), 0);
  auto q = take(s[1], 2000);
  ASSERT_TRUE(q);
  answer(s[1].udp, *q, reply_to(q->msg, 0, true));
  ASSERT_EQ(drive(d, 2000), 0);
  Bytes tq;
  int conn = tcp_take(d, s[0], tq);
  ASSERT_GE(conn, 0);
  ASSERT_EQ(tcp_answer(d, conn, reply_to(Bytes(tq.begin() + 2, tq.end())), 100), 1);
  close(conn);
  // text() restores descriptor 2 before the verbosity is set back to 1.
  std::string text = cap.text();
  dns_verbosity_setflag(1);
  std::string port = std::to_string(s.portnum());
  std::string a = "dns: info: DNS query: www.example.com A UDP 127.0.71.30 " + port;
  std::string b = "dns: info: DNS query: www.example.com A UDP 127.0.71.31 " + port;
  std::string t = "dns: info: DNS query: www.example.com A TCP 127.0.71.30 " + port;
  // One sent/failed pair for each UDP attempt, naming the cause (timed out, then truncated), then
  // sent/received for the TCP attempt to slot 0.
  EXPECT_EQ(text, a + ": sent\n" + a + ": failed: timed out\n" + b + ": sent\n" + b +
                      ": failed: truncated\n" + t + ": sent\n" + t + ": received\n");
}

}  // namespace
