/*
 * Vets a client packet and reads questions framed on TCP. front_accept reads the header, the name,
 * the type and the class in order, and marks each field once it has been read, so a rejection can
 * still report them. The TCP reader is a three-state machine: the caller asks front_tcp_want where
 * to read, then passes the read's result to front_tcp_got. That reads the high length byte, the
 * low length byte, and then a body of that length allocated with alloc.
 */
#include "daemon/front.h"

#include <cerrno>

#include "dns/dns_packet.h"
#include "lib/alloc.h"

int front_accept(const unsigned char *p, int64_t len, unsigned char **q, front_question *out) {
  unsigned char header[12];
  out->haveid = out->havename = out->havetype = false;
  int64_t pos = dns_packet_copy(p, len, 0, header, 12);
  if (pos) {
    out->id[0] = header[0];
    out->id[1] = header[1];
    out->haveid = true;
    // With the AA bit masked off, byte 2 must be exactly 0x01: a query with opcode 0, not
    // truncated, and recursion desired.
    if ((header[2] & static_cast<unsigned char>(~0x04)) != 0x01) pos = 0;
    // The question count must be exactly 1.
    if (header[4] != 0 || header[5] != 1) pos = 0;
  }
  if (pos) pos = dns_packet_getname(p, len, pos, q);
  if (pos) {
    out->havename = true;
    pos = dns_packet_copy(p, len, pos, out->type, 2);
  }
  if (pos) {
    out->havetype = true;
    pos = dns_packet_copy(p, len, pos, out->class_, 2);
  }
  return pos && out->class_[0] == 0 && (out->class_[1] == 1 || out->class_[1] == 255);
}

void front_tcp_start(front_tcp *f) {
  front_tcp_free(f);
  f->state = 1;
  f->len = 0;
  f->pos = 0;
}

void front_tcp_want(front_tcp *f, unsigned char **where, uint64_t *n) {
  // Outside the body state, and also once the body is complete, the read takes a single byte into
  // f->byte.
  if (f->state == 3 && f->buf && f->pos < f->len) {
    *where = f->buf + f->pos;
    *n = f->len - f->pos;
    return;
  }
  *where = &f->byte;
  *n = 1;
}

front_tcp_event front_tcp_got(front_tcp *f, int64_t r) {
  if (r == 0) {
    errno = EPIPE;
    return front_tcp_event::eof;
  }
  if (r < 0) return front_tcp_event::failed;
  switch (f->state) {
    case 1:
      // For example, length bytes 0x01 0x2c give a body length of 300.
      f->len = static_cast<uint64_t>(f->byte) << 8;
      f->state = 2;
      return front_tcp_event::more;
    case 2:
      f->len += f->byte;
      if (!f->len) {
        errno = EPROTO;
        return front_tcp_event::empty;
      }
      f->buf = static_cast<unsigned char *>(alloc(f->len));
      if (!f->buf) return front_tcp_event::nomemory;
      f->pos = 0;
      f->state = 3;
      return front_tcp_event::more;
    default: {
      uint64_t got = static_cast<uint64_t>(r);
      uint64_t left = f->len - f->pos;
      // A read that claims more than is left still cannot move pos past len.
      f->pos += got < left ? got : left;
      return f->pos < f->len ? front_tcp_event::more : front_tcp_event::complete;
    }
  }
}

void front_tcp_free(front_tcp *f) {
  if (f->buf) alloc_free(f->buf);
  f->buf = nullptr;
}
