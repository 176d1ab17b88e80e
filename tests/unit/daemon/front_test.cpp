// The front door without sockets: the acceptance test of client questions
// and the framing of questions on a TCP stream.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/front.h"
#include "dns/dns_domain.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A question for a.b, type A, class IN, with RD set and id 0x1234.
Bytes question(unsigned char flags = 0x01, unsigned char qdcount = 1,
               unsigned char cls = 1) {
  // 21 bytes: the id, the flags byte, a zero second flag byte, QDCOUNT as 0 and qdcount, three
  // zero counts, the name \1a\1b\0, type 0 1 and class 0 cls.
  return {0x12, 0x34, flags, 0, 0, qdcount, 0, 0, 0, 0, 0, 0,
          1,    'a',  1,     'b', 0, 0,      1, 0, cls};
}

// Drops n trailing bytes: 2 removes the class, and 4 removes the type as well.
Bytes cut(Bytes b, size_t n) {
  b.resize(b.size() - n);
  return b;
}

// ok is the return of front_accept, and the have flags record how far it read before deciding.
// Flag rejections come before the name is read, so havename stays false; class CH is refused after
// the name and type are read. Flags 0x05 add AA to RD and are still accepted.
TEST(FrontAccept, StandardQueriesWithRecursionDesiredOnly) {
  struct Case {
    const char *what;
    Bytes packet;
    int ok;
    bool haveid, havename, havetype;
  } cases[] = {
      {"plain", question(), 1, true, true, true},
      {"AA bit set", question(0x05), 1, true, true, true},
      {"class ANY", question(0x01, 1, 255), 1, true, true, true},
      {"RD clear", question(0x00), 0, true, false, false},
      {"a response", question(0x81), 0, true, false, false},
      {"truncated", question(0x03), 0, true, false, false},
      {"opcode 1", question(0x09), 0, true, false, false},
      {"two questions", question(0x01, 2), 0, true, false, false},
      {"class CH", question(0x01, 1, 3), 0, true, true, true},
      {"short header", Bytes{0x12, 0x34, 1}, 0, false, false, false},
      {"no class", cut(question(), 2), 0, true, true, true},
      {"no type", cut(question(), 4), 0, true, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char *q = nullptr;
    front_question fq;
    EXPECT_EQ(front_accept(c.packet.data(), static_cast<int64_t>(c.packet.size()), &q, &fq), c.ok);
    EXPECT_EQ(fq.haveid, c.haveid);
    EXPECT_EQ(fq.havename, c.havename);
    EXPECT_EQ(fq.havetype, c.havetype);
    if (c.haveid) {
      EXPECT_EQ(fq.id[0] << 8 | fq.id[1], 0x1234);
    }
    if (c.havename) {
      // Compares five bytes: the name's wire form with its terminating zero.
      EXPECT_EQ(std::memcmp(q, "\1a\1b", 5), 0);
    }
    if (c.ok) {
      EXPECT_EQ(fq.type[1], 1);
    }
    dns_domain_free(&q);
  }
}

// Feeds stream to the framing in reads of at most `step` bytes; returns the
// questions framed and the event that ended the stream.
std::vector<Bytes> frame(const Bytes &stream, size_t step, front_tcp_event *last) {
  // front_tcp_want names where the next bytes go and how many are wanted, and each read of r bytes
  // is reported with front_tcp_got. Once the stream is used up, r is 0, which stands for the end
  // of the peer's data. Each complete question is copied from f.buf and the framing is restarted
  // for the next one.
  std::vector<Bytes> got;
  front_tcp f = {};
  front_tcp_start(&f);
  size_t at = 0;
  for (;;) {
    unsigned char *where;
    uint64_t want;
    front_tcp_want(&f, &where, &want);
    int64_t r = 0;
    if (at < stream.size()) {
      // Never more than the framing wants, the step allows, or the stream has left.
      size_t n = std::min<size_t>({step, want, stream.size() - at});
      std::memcpy(where, stream.data() + at, n);
      at += n;
      r = static_cast<int64_t>(n);
    }
    *last = front_tcp_got(&f, r);
    if (*last == front_tcp_event::more) continue;
    if (*last != front_tcp_event::complete) break;
    got.emplace_back(f.buf, f.buf + f.len);
    front_tcp_start(&f);
  }
  front_tcp_free(&f);
  return got;
}

TEST(FrontTcp, QuestionsBackToBackInAnyReadSizes) {
  // Two copies of the 21-byte question, each behind a two-byte big-endian length of 0 21.
  Bytes q = question(), stream;
  for (int i = 0; i < 2; ++i) {
    stream.push_back(0);
    stream.push_back(static_cast<unsigned char>(q.size()));
    stream.insert(stream.end(), q.begin(), q.end());
  }
  // Steps of 1, 2 and 7 split the length prefix and the body at different points; a step of 100 is
  // limited only by want.
  for (size_t step : {1, 2, 7, 100}) {
    SCOPED_TRACE(step);
    front_tcp_event last;
    errno = 0;
    auto got = frame(stream, step, &last);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], q);
    EXPECT_EQ(got[1], q);
    EXPECT_EQ(last, front_tcp_event::eof);
    // Ending cleanly between questions is expected to leave EPIPE in errno.
    EXPECT_EQ(errno, EPIPE);
  }
}

TEST(FrontTcp, ZeroLengthFailedReadAndShortBody) {
  front_tcp_event last;
  errno = 0;
  // A zero length prefix is refused as empty with EPROTO, before any body is read.
  EXPECT_TRUE(frame(Bytes{0, 0, 1, 2}, 1, &last).empty());
  EXPECT_EQ(last, front_tcp_event::empty);
  EXPECT_EQ(errno, EPROTO);
  // A body that ends early is the peer closing.
  EXPECT_TRUE(frame(Bytes{0, 5, 1, 2}, 3, &last).empty());
  EXPECT_EQ(last, front_tcp_event::eof);

  front_tcp f = {};
  front_tcp_start(&f);
  // A failed read of -1 reports failed and keeps errno as the read left it.
  errno = EAGAIN;
  EXPECT_EQ(front_tcp_got(&f, -1), front_tcp_event::failed);
  EXPECT_EQ(errno, EAGAIN);
  front_tcp_free(&f);
}

}  // namespace
