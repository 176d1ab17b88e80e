#pragma once
#include <cstdint>

// The daemon's front door without its sockets: the test every client
// question must pass, and the reading of questions framed on a TCP stream.

// What the acceptance test read of a packet. On failure the fields that
// could be read are still marked (the "bad query" line shows them).
struct front_question {
  unsigned char id[2];
  unsigned char type[2];
  unsigned char class_[2];
  bool haveid;
  bool havename;
  bool havetype;
};

// 1 when p/len is a standard query with recursion desired (the AA bit is
// ignored) and one question of class IN or ANY; the name goes to *q (which
// keeps the last name read, also on failure). 0 otherwise.
[[nodiscard]] int front_accept(const unsigned char *p, int64_t len, unsigned char **q,
                               front_question *out);

// A TCP question in transit: a 2-byte big-endian length, then that many
// bytes. The caller reads into front_tcp_want's place and reports each
// read's result to front_tcp_got.
struct front_tcp {
  int32_t state;       // 1: high length byte; 2: low length byte; 3: body
  unsigned char *buf;  // the body, from alloc
  uint64_t len;        // bytes of the body
  uint64_t pos;        // body bytes read so far
  unsigned char byte;  // a length byte as read
};

enum class front_tcp_event {
  more,      // keep reading
  complete,  // buf holds len bytes: one question
  eof,       // the peer closed (errno EPIPE)
  failed,    // the read failed (errno as it left it)
  empty,     // a length of zero (errno EPROTO)
  nomemory,  // no memory for the body (errno from the allocator)
};

// Starts reading a question: state 1, no body.
void front_tcp_start(front_tcp *f);
// Where the next read goes and how many bytes it may take (at least 1).
void front_tcp_want(front_tcp *f, unsigned char **where, uint64_t *n);
// Advances by a read's result r (bytes, 0 at end of stream, -1 on error).
[[nodiscard]] front_tcp_event front_tcp_got(front_tcp *f, int64_t r);
// Releases the body, if any.
void front_tcp_free(front_tcp *f);
