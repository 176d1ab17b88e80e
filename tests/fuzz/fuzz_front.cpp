// The daemon's front door without sockets: arbitrary bytes through the
// acceptance test, and the same bytes as a TCP stream through the question
// framing, delivered in reads of varying sizes, every framed question then
// going through the acceptance test too. What must hold for any input: no
// read outside the data (AddressSanitizer), an accepted question is a
// standard query with recursion desired, one question, class IN or ANY and
// a well-formed name, and the framing never claims more than it was given.
#include <cstdint>
#include <cstring>

#include "daemon/front.h"
#include "dns/dns_domain.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

unsigned char *name = nullptr;

void accept(const unsigned char *p, int64_t len) {
  front_question fq;
  int ok = front_accept(p, len, &name, &fq);
  check(ok == 0 || ok == 1);
  if (!ok) return;
  check(fq.haveid && fq.havename && fq.havetype);
  check(len >= 17 && p[0] == fq.id[0] && p[1] == fq.id[1]);
  check((p[2] & 0xfb) == 0x01 && p[4] == 0 && p[5] == 1);
  check(fq.class_[0] == 0 && (fq.class_[1] == 1 || fq.class_[1] == 255));
  int64_t n = dns_domain_length(name);
  check(n >= 1 && n <= 255);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  accept(data, static_cast<int64_t>(size));

  front_tcp f = {};
  front_tcp_start(&f);
  size_t at = 0;
  unsigned step = 1;
  for (;;) {
    unsigned char *where;
    uint64_t want;
    front_tcp_want(&f, &where, &want);
    check(want >= 1);
    int64_t r = 0;  // end of stream once the data is used up
    if (at < size) {
      uint64_t give = step < want ? step : want;
      if (give > size - at) give = size - at;
      std::memcpy(where, data + at, give);
      at += give;
      r = static_cast<int64_t>(give);
    }
    step = step % 7 + 1;
    front_tcp_event e = front_tcp_got(&f, r);
    check(f.pos <= f.len);
    if (e == front_tcp_event::more) continue;
    if (e != front_tcp_event::complete) break;
    check(f.buf && f.pos == f.len && f.len >= 1);
    accept(f.buf, static_cast<int64_t>(f.len));
    front_tcp_start(&f);
    check(!f.buf && f.state == 1);
  }
  front_tcp_free(&f);
  return 0;
}
