// vornex: the caching, iterating DNS resolver daemon. Start-up and the client
// service loop.
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "answers/response.h"
#include "answers/roots.h"
#include "cache/cache.h"
#include "daemon/droproot.h"
#include "daemon/okclient.h"
#include "dns/dns_domain.h"
#include "dns/dns_keys.h"
#include "dns/dns_nonce.h"
#include "dns/dns_packet.h"
#include "dns/dns_transmit.h"
#include "lib/alloc.h"
#include "lib/blocking.h"
#include "lib/byte.h"
#include "lib/die.h"
#include "lib/e.h"
#include "lib/env.h"
#include "lib/hexparse.h"
#include "lib/milliseconds.h"
#include "lib/numtostr.h"
#include "lib/portparse.h"
#include "lib/purge.h"
#include "lib/randombytes.h"
#include "lib/str.h"
#include "lib/strtoip.h"
#include "lib/strtonum.h"
#include "lib/warn.h"
#include "lib/xsocket.h"
#include "log/log.h"
#include "query/query.h"

namespace {

constexpr int MAXUDP = 200;
constexpr int MAXTCP = 20;
constexpr int MAXUDPDUP = 10;
constexpr int64_t TCPTIMEOUT = 10000;
constexpr int64_t IDLEWAIT = 120000;
constexpr int64_t UDPMAX = 512;

const char FATAL[] = "vornex: fatal: ";
const char WARNING[] = "vornex: warning: ";

unsigned char myipincoming[16];
int32_t mytypeincoming = 6;
const unsigned char myport[2] = {0, 53};
int32_t udp53 = -1;
int32_t tcp53 = -1;
unsigned char skseed[32];
unsigned char sk[48];
unsigned char myipoutgoing[32];
unsigned char flagokclient = 0;
const char *dnscurvetype = nullptr;

volatile sig_atomic_t flag_reload = 0;
volatile sig_atomic_t flag_dump = 0;
volatile sig_atomic_t flag_clean = 0;
volatile sig_atomic_t flag_exit = 0;

// The four signals are blocked except while the loop waits, so that one
// arriving between the flag checks and the wait ends the wait at once.
sigset_t waitmask;

void reload(int) { flag_reload = 1; }
void dump(int) { flag_dump = 1; }
void clean(int) { flag_clean = 1; }
void exitasap(int) { flag_exit = 1; }

void wipekeys() {
  query_purge();
  dns_nonce_purge();
  purge(skseed, 32);
  purge(sk, 48);
}

[[noreturn]] void die_fatal(const char *message, const char *argument = nullptr) {
  int e = errno;
  wipekeys();
  const char *space = argument ? " " : nullptr;
  const char *colon = e ? ": " : nullptr;
  const char *text = e ? e_str(e) : nullptr;
  die_9(111, FATAL, message, space, argument, colon, text, "\n");
}

struct udpclient {
  query q;
  int64_t start;
  uint64_t active;
  struct pollfd *pollfd;
  unsigned char ip[16];
  unsigned char port[2];
  uint64_t scope_id;
  unsigned char id[2];
};

struct tcpclient {
  query q;
  int64_t start;
  int64_t timeout;
  uint64_t active;
  struct pollfd *pollfd;
  unsigned char ip[16];
  unsigned char port[2];
  uint64_t scope_id;
  unsigned char id[2];
  int32_t tcp;
  int32_t state;
  unsigned char *buf;
  uint64_t len;
  uint64_t pos;
};

udpclient u[MAXUDP];
tcpclient t[MAXTCP];
struct pollfd io[2 + MAXUDP + MAXTCP];

// Datagrams read in one wake-up, each handled in turn as if read alone.
constexpr int64_t UBATCH = 32;
constexpr int64_t UDPBUF = 1024;  // a datagram this long or longer is dropped
unsigned char inspace[UBATCH][UDPBUF];
xsocket_datagram in[UBATCH];

// UDP answers of one pass, sent together at its end (or when full).
constexpr int64_t OBATCH = XSOCKET_BATCH;
unsigned char outspace[OBATCH][UDPMAX];
xsocket_datagram out[OBATCH];
int64_t outcount = 0;

void u_sendflush() {
  if (outcount) (void)xsocket_sendmany(udp53, mytypeincoming, out, outcount);
  outcount = 0;
}

// The question being vetted.
unsigned char *u_q = nullptr;
unsigned char *t_q = nullptr;
unsigned char qtype[2];
unsigned char qclass[2];

// Acceptance test: a standard query with recursion desired, one question of
// class IN or ANY. On success the name is in *q and the id in id; otherwise
// the "bad query" line is written with what could be read of the packet.
bool acceptquery(const unsigned char *ip, const unsigned char *port, const unsigned char *p,
                 int64_t len, unsigned char **q, unsigned char *id) {
  unsigned char header[12];
  bool haveid = false, havename = false, havetype = false;
  int64_t pos = dns_packet_copy(p, len, 0, header, 12);
  if (pos) {
    id[0] = header[0];
    id[1] = header[1];
    haveid = true;
    if ((header[2] & static_cast<unsigned char>(~0x04)) != 0x01) pos = 0;
    if (header[4] != 0 || header[5] != 1) pos = 0;
  }
  if (pos) pos = dns_packet_getname(p, len, pos, q);
  if (pos) {
    havename = true;
    pos = dns_packet_copy(p, len, pos, qtype, 2);
  }
  if (pos) {
    havetype = true;
    pos = dns_packet_copy(p, len, pos, qclass, 2);
  }
  if (pos && qclass[0] == 0 && (qclass[1] == 1 || qclass[1] == 255)) return true;
  log_queryreject(ip, port, haveid ? id : nullptr, havename ? *q : nullptr,
                  havetype ? qtype : nullptr, "bad query");
  return false;
}

bool clientport_ok(const unsigned char *port) {
  uint16_t p = static_cast<uint16_t>((port[0] << 8) | port[1]);
  return p >= 1024 || p == 53;
}

void u_drop(int j) {
  if (!u[j].active) return;
  log_querydrop(u[j].active);
  u[j].active = 0;
  --log_uactive;
}

void u_respond(int j) {
  if (!u[j].active) return;
  response_id(u[j].id);
  if (response_len > UDPMAX) response_tc();
  if (outcount == OBATCH) u_sendflush();
  if (response_len <= UDPMAX) {  // a cut answer always fits
    xsocket_datagram *o = &out[outcount++];
    byte_copy(o->buf, response_len, response);
    o->len = response_len;
    byte_copy(o->ip, 16, u[j].ip);
    byte_copy(o->port, 2, u[j].port);
    o->id = u[j].scope_id;
  }
  log_querydone(u[j].active, static_cast<uint64_t>(response_len));
  u[j].active = 0;
  --log_uactive;
}

// The first free slot; when every slot is busy, the oldest one (lowest
// index among equals), with *busy set.
template <typename Slot, int N>
int pickslot(Slot (&slots)[N], bool *busy) {
  *busy = false;
  for (int j = 0; j < N; ++j)
    if (!slots[j].active) return j;
  *busy = true;
  int j = 0;
  for (int i = 1; i < N; ++i)
    if (slots[i].start < slots[j].start) j = i;
  return j;
}

// One datagram, or a failed read (null): the slot is chosen first, so a
// full table gives up its oldest question whatever the datagram holds.
void u_new(const xsocket_datagram *dg) {
  bool busy;
  int j = pickslot(u, &busy);
  if (busy) {
    errno = ETIMEDOUT;
    u_drop(j);
  }
  udpclient *x = &u[j];
  x->start = milliseconds();

  if (!dg || dg->len == -1) return;
  int64_t len = dg->len;
  if (len >= UDPBUF) return;
  const unsigned char *buf = dg->buf;
  byte_copy(x->ip, 16, dg->ip);
  byte_copy(x->port, 2, dg->port);
  x->scope_id = dg->id;
  if (!clientport_ok(x->port)) return;
  if (!flagokclient && !okclient(x->ip)) {
    log_queryreject(x->ip, x->port, nullptr, nullptr, nullptr, "IP address not allowed");
    return;
  }

  errno = EPROTO;
  if (!acceptquery(x->ip, x->port, buf, len, &u_q, x->id)) return;

  int dups = 0;
  uint64_t seen = 0;  // no need to look past the last active slot
  for (int i = 0; i < MAXUDP && seen < log_uactive; ++i) {
    if (!u[i].active) continue;
    ++seen;
    if (!u[i].q.qname[0]) continue;
    if (u[i].q.type[0] == qtype[0] && u[i].q.type[1] == qtype[1] &&
        dns_domain_equal(u[i].q.qname[0], u_q))
      ++dups;
  }
  if (dups >= MAXUDPDUP) {
    log_queryreject(x->ip, x->port, x->id, u_q, qtype, "too many duplicate queries");
    return;
  }

  x->active = ++log_numqueries;
  ++log_uactive;
  log_query(x->active, x->ip, x->port, x->id, u_q, qtype);
  switch (query_start(&x->q, u_q, qtype, qclass, myipoutgoing)) {
    case -1:
      u_drop(j);
      return;
    case 1:
      u_respond(j);
      return;
    default:
      return;
  }
}

// Every datagram waiting, up to one batch.
void u_batch() {
  int64_t n = xsocket_recvmany(udp53, mytypeincoming, in, UBATCH);
  if (n <= 0) {
    u_new(nullptr);
    return;
  }
  for (int64_t i = 0; i < n; ++i) u_new(&in[i]);
}

void t_free(int j) {
  if (t[j].buf) alloc_free(t[j].buf);
  t[j].buf = nullptr;
}

void t_close(int j) {
  if (!t[j].active) return;
  t_free(j);
  log_tcpclose(t[j].ip, t[j].port);
  close(t[j].tcp);
  t[j].active = 0;
  --log_tactive;
}

void t_drop(int j) {
  log_querydrop(t[j].active);
  errno = EPIPE;
  t_close(j);
}

void t_respond(int j) {
  if (!t[j].active) return;
  log_querydone(t[j].active, static_cast<uint64_t>(response_len));
  response_id(t[j].id);
  t[j].len = static_cast<uint64_t>(response_len) + 2;
  t_free(j);
  t[j].buf = static_cast<unsigned char *>(alloc(t[j].len));
  if (!t[j].buf) {
    t_close(j);
    return;
  }
  t[j].buf[0] = static_cast<unsigned char>(response_len >> 8);
  t[j].buf[1] = static_cast<unsigned char>(response_len);
  byte_copy(t[j].buf + 2, response_len, response);
  t[j].pos = 0;
  t[j].state = -1;
}

// One byte of the length prefix; false when the connection was closed.
bool t_readbyte(int j, unsigned char *ch) {
  ssize_t r = read(t[j].tcp, ch, 1);
  if (r == 0) {
    errno = EPIPE;
    t_close(j);
    return false;
  }
  if (r < 0) {
    t_close(j);
    return false;
  }
  return true;
}

void t_rw(int j, int64_t now) {
  tcpclient *x = &t[j];
  if (x->pollfd->revents) x->timeout = milliseconds() + TCPTIMEOUT;

  if (x->state == 0) {
    switch (query_get(&x->q, x->pollfd, now)) {
      case 1:
        t_respond(j);
        break;
      case -1:
        t_drop(j);
        break;
      default:
        break;
    }
    return;
  }
  if (!x->pollfd->revents && x->timeout >= now) return;

  unsigned char ch;
  switch (x->state) {
    case 1:
      if (!t_readbyte(j, &ch)) return;
      x->len = static_cast<uint64_t>(ch) << 8;
      x->state = 2;
      return;
    case 2:
      if (!t_readbyte(j, &ch)) return;
      x->len += ch;
      if (!x->len) {
        errno = EPROTO;
        t_close(j);
        return;
      }
      x->buf = static_cast<unsigned char *>(alloc(x->len));
      if (!x->buf) {
        t_close(j);
        return;
      }
      x->pos = 0;
      x->state = 3;
      return;
    case 3: {
      ssize_t r = read(x->tcp, x->buf + x->pos, x->len - x->pos);
      if (r == 0) {
        errno = EPIPE;
        t_close(j);
        return;
      }
      if (r < 0) {
        t_close(j);
        return;
      }
      x->pos += static_cast<uint64_t>(r);
      if (x->pos < x->len) return;

      errno = EPROTO;
      if (!acceptquery(x->ip, x->port, x->buf, static_cast<int64_t>(x->len), &t_q, x->id)) {
        t_close(j);
        return;
      }
      x->active = ++log_numqueries;
      log_query(x->active, x->ip, x->port, x->id, t_q, qtype);
      switch (query_start(&x->q, t_q, qtype, qclass, myipoutgoing)) {
        case -1:
          t_drop(j);
          return;
        case 1:
          t_respond(j);
          return;
        default:
          t_free(j);
          x->state = 0;
          return;
      }
    }
    case -1: {
      ssize_t r = write(x->tcp, x->buf + x->pos, x->len - x->pos);
      if (r <= 0) {
        t_close(j);
        return;
      }
      x->pos += static_cast<uint64_t>(r);
      if (x->pos == x->len) {
        t_free(j);
        x->state = 1;
      }
      return;
    }
    default:
      return;
  }
}

void t_new() {
  bool busy;
  int j = pickslot(t, &busy);
  if (busy) {
    errno = ETIMEDOUT;
    if (t[j].state == 0) {
      log_querydrop(t[j].active);
      errno = EPIPE;
    }
    t_close(j);
  }
  tcpclient *x = &t[j];
  x->start = milliseconds();

  int fd = xsocket_accept(tcp53, mytypeincoming, x->ip, x->port, &x->scope_id);
  if (fd == -1) return;
  if (!clientport_ok(x->port)) {
    close(fd);
    return;
  }
  if (!flagokclient && !okclient(x->ip)) {
    log_queryreject(x->ip, x->port, nullptr, nullptr, nullptr, "IP address not allowed");
    close(fd);
    return;
  }
  blocking_disable(fd);
  x->tcp = fd;
  x->active = 1;
  ++log_tactive;
  x->state = 1;
  x->timeout = milliseconds() + TCPTIMEOUT;
  log_tcpopen(x->ip, x->port);
}

void signals() {
  if (flag_reload) {
    flag_reload = 0;
    if (!roots_init(dnscurvetype)) die_fatal("unable to read servers");
  }
  if (flag_dump) {
    flag_dump = 0;
    log_flush();
    if (cache_dump() == -1) warn_9(WARNING, "unable to dump cache: ", e_str(errno), "\n");
  }
  if (flag_clean) {
    flag_clean = 0;
    cache_clean();
  }
  if (flag_exit) {
    flag_exit = 0;
    wipekeys();
    log_flush();
    if (cache_dump() == -1) warn_9(WARNING, "unable to dump cache: ", e_str(errno), "\n");
    _exit(0);
  }
}

[[noreturn]] void serve() {
  for (;;) {
    signals();

    int64_t now = milliseconds();
    int64_t deadline = now + IDLEWAIT;

    io[0].fd = udp53;
    io[0].events = POLLIN;
    io[0].revents = 0;
    io[1].fd = tcp53;
    io[1].events = POLLIN;
    io[1].revents = 0;
    int n = 2;
    for (auto &x : u) {
      if (!log_uactive) break;
      if (!x.active) continue;
      x.pollfd = &io[n++];
      x.pollfd->fd = -1;
      x.pollfd->events = 0;
      x.pollfd->revents = 0;
      query_io(&x.q, x.pollfd, &deadline);
    }
    for (auto &x : t) {
      if (!log_tactive) break;
      if (!x.active) continue;
      x.pollfd = &io[n++];
      x.pollfd->fd = -1;
      x.pollfd->events = 0;
      x.pollfd->revents = 0;
      if (x.state) {
        if (x.timeout < deadline) deadline = x.timeout;
        x.pollfd->fd = x.tcp;
        x.pollfd->events = x.state > 0 ? POLLIN : POLLOUT;
      } else {
        query_io(&x.q, x.pollfd, &deadline);
      }
    }

    u_sendflush();
    log_flush();
    int64_t wait = deadline - now;
    if (wait < 0) wait = 10;
    if (wait > IDLEWAIT) wait = IDLEWAIT;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000);
    ts.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
    if (ppoll(io, static_cast<nfds_t>(n), &ts, &waitmask) < 0) {
      for (int i = 0; i < n; ++i) io[i].revents = 0;
    }

    for (int j = 0; j < MAXUDP && log_uactive; ++j) {
      if (!u[j].active) continue;
      switch (query_get(&u[j].q, u[j].pollfd, now)) {
        case 1:
          u_respond(j);
          break;
        case -1:
          u_drop(j);
          break;
        default:
          break;
      }
    }
    for (int j = 0; j < MAXTCP && log_tactive; ++j)
      if (t[j].active) t_rw(j, now);

    if (io[0].revents) u_batch();
    if (io[1].revents) t_new();
    u_sendflush();
    log_flush();
  }
}

bool envpresent(const char *name) { return env_get(name) != nullptr; }

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, reload);
  signal(SIGALRM, dump);
  signal(SIGINT, clean);
  signal(SIGTERM, exitasap);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGALRM);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // The wait restores the mask the process started with.
  sigprocmask(SIG_BLOCK, &block, &waitmask);

  const char *x = env_get("IP");
  if (!x || !strtoip(myipincoming, x)) byte_zero(myipincoming, 16);
  mytypeincoming = xsocket_type(myipincoming);

  udp53 = xsocket_udp(mytypeincoming);
  if (udp53 == -1) die_fatal("unable to create UDP socket");
  if (xsocket_bind_reuse(udp53, mytypeincoming, myipincoming, myport, 0) == -1)
    die_fatal("unable to bind UDP socket");
  tcp53 = xsocket_tcp(mytypeincoming);
  if (tcp53 == -1) die_fatal("unable to create TCP socket");
  if (xsocket_bind_reuse(tcp53, mytypeincoming, myipincoming, myport, 0) == -1)
    die_fatal("unable to bind TCP socket");

  randombytes_internal_void_voidstar_longlong(skseed, 32);
  if (char *secret = env_get("SECRETKEY")) {
    if (!hexparse(skseed, 32, secret)) {
      warn_9(WARNING, "unable to parse $SECRETKEY\n");
      randombytes_internal_void_voidstar_longlong(skseed, 32);
    }
    purge(secret, str_len(secret));
  }

  droproot(FATAL);

  dns_keys_derive(sk, 48, skseed);
  query_init(sk);
  x = env_get("NONCESTART");
  if (!dns_nonce_init(x, sk + 32)) die_fatal("too long $NONCESTART", x);
  purge(skseed, 32);
  purge(sk, 48);

  dns_transmit_magic(env_get("QUERYMAGIC"), env_get("RESPONSEMAGIC"));
  xsocket_tryreservein(udp53, 131072);

  static const unsigned char v4any[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  x = env_get("IPSEND4");
  if (!x || !strtoip(myipoutgoing, x)) byte_copy(myipoutgoing, 16, v4any);
  x = env_get("IPSEND6");
  if (!x || !strtoip(myipoutgoing + 16, x)) byte_zero(myipoutgoing + 16, 16);

  unsigned char port[2];
  x = env_get("REMOTEPORT");
  if (x && portparse(port, x)) query_remoteport(port);

  int64_t cachesize = 10000000;
  int64_t v;
  // Parsed even when absent, which leaves EINVAL as the parser's mark.
  if (strtonum(&v, env_get("CACHESIZE"))) cachesize = v;
  if (!cache_init(cachesize)) die_fatal("not enough memory for cache of size", numtostr(nullptr, cachesize));

  if (envpresent("HIDETTL")) response_hidettl();
  if (envpresent("FORWARDONLY")) query_forwardonly();
  if (envpresent("TCPONLY")) query_tcponly();
  if (envpresent("DISABLEIPV6")) query_ipv4only();
  if (strtonum(&v, env_get("MINTTL"))) query_minttl(v);
  if (envpresent("OKCLIENT")) flagokclient = 1;
  dnscurvetype = env_get("DNSCURVETYPE");
  query_dnscurvetype(dnscurvetype);

  if (!roots_init(dnscurvetype)) die_fatal("unable to read servers");
  if (xsocket_listen(tcp53, 20) == -1) die_fatal("unable to listen on TCP socket");
  if (cache_load() == -1) warn_9(WARNING, "unable to load cache: ", e_str(errno), "\n");

  for (int64_t i = 0; i < UBATCH; ++i) {
    in[i].buf = inspace[i];
    in[i].size = UDPBUF;
  }
  for (int64_t i = 0; i < OBATCH; ++i) out[i].buf = outspace[i];

  log_startup();
  log_batch();
  serve();
}
