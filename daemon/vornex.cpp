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
#include "daemon/front.h"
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
  int32_t state;      // 1: reading a question; 0: question in progress; -1: writing
  front_tcp in;       // the question being read
  unsigned char *out; // the framed answer being written
  uint64_t outlen;
  uint64_t outpos;
};

udpclient u[MAXUDP];
tcpclient t[MAXTCP];
struct pollfd io[2 + MAXUDP + MAXTCP];

// Datagrams read in one wake-up, each handled in turn as if read alone.
constexpr int64_t UBATCH = 64;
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

// The question being vetted: the last name read from each transport.
unsigned char *u_q = nullptr;
unsigned char *t_q = nullptr;

bool clientport_ok(const unsigned char *port) {
  uint16_t p = static_cast<uint16_t>((port[0] << 8) | port[1]);
  return p >= 1024 || p == 53;
}

bool client_ok(const unsigned char *ip, const unsigned char *port) {
  if (flagokclient || okclient(ip)) return true;
  log_queryreject(ip, port, nullptr, nullptr, nullptr, "IP address not allowed");
  return false;
}

// The acceptance test, with the "bad query" line for a question that fails.
bool acceptquery(const unsigned char *ip, const unsigned char *port, const unsigned char *p,
                 int64_t len, unsigned char **q, front_question *fq) {
  errno = EPROTO;
  if (front_accept(p, len, q, fq)) return true;
  log_queryreject(ip, port, fq->haveid ? fq->id : nullptr, fq->havename ? *q : nullptr,
                  fq->havetype ? fq->type : nullptr, "bad query");
  return false;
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

// A question given up: what the engine holds for it goes at once.
void u_drop(int j) {
  if (!u[j].active) return;
  log_querydrop(u[j].active);
  query_abandon(&u[j].q);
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

// UDP questions in progress with this type and name (any letter case).
int duplicates(const unsigned char *type, const unsigned char *q) {
  int dups = 0;
  uint64_t seen = 0;  // no need to look past the last active slot
  for (int i = 0; i < MAXUDP && seen < log_uactive; ++i) {
    if (!u[i].active) continue;
    ++seen;
    if (!u[i].q.qname[0]) continue;
    if (u[i].q.type[0] == type[0] && u[i].q.type[1] == type[1] &&
        dns_domain_equal(u[i].q.qname[0], q))
      ++dups;
  }
  return dups;
}

// One datagram. It takes a slot, and with a full table evicts the oldest
// question, only once it has passed every check: a datagram that starts
// nothing costs no client its question.
void u_new(const xsocket_datagram *dg) {
  if (dg->len == -1 || dg->len >= UDPBUF) return;
  if (!clientport_ok(dg->port)) return;
  if (!client_ok(dg->ip, dg->port)) return;
  front_question fq;
  if (!acceptquery(dg->ip, dg->port, dg->buf, dg->len, &u_q, &fq)) return;
  if (duplicates(fq.type, u_q) >= MAXUDPDUP) {
    log_queryreject(dg->ip, dg->port, fq.id, u_q, fq.type, "too many duplicate queries");
    return;
  }

  bool busy;
  int j = pickslot(u, &busy);
  if (busy) {
    errno = ETIMEDOUT;
    u_drop(j);
  }
  udpclient *x = &u[j];
  x->start = milliseconds();
  byte_copy(x->ip, 16, dg->ip);
  byte_copy(x->port, 2, dg->port);
  x->scope_id = dg->id;
  byte_copy(x->id, 2, fq.id);

  x->active = ++log_numqueries;
  ++log_uactive;
  log_query(x->active, x->ip, x->port, x->id, u_q, fq.type);
  switch (query_start(&x->q, u_q, fq.type, fq.class_, myipoutgoing)) {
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

// Every datagram waiting, up to one batch, each handled as if read alone.
// Returns how many were read.
int64_t u_batch() {
  int64_t n = xsocket_recvmany(udp53, mytypeincoming, in, UBATCH);
  for (int64_t i = 0; i < n; ++i) u_new(&in[i]);
  return n;
}

void t_free(int j) {
  front_tcp_free(&t[j].in);
  if (t[j].out) alloc_free(t[j].out);
  t[j].out = nullptr;
}

void t_close(int j) {
  if (!t[j].active) return;
  t_free(j);
  query_abandon(&t[j].q);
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
  t_free(j);
  t[j].outlen = static_cast<uint64_t>(response_len) + 2;
  t[j].out = static_cast<unsigned char *>(alloc(t[j].outlen));
  if (!t[j].out) {
    t_close(j);
    return;
  }
  t[j].out[0] = static_cast<unsigned char>(response_len >> 8);
  t[j].out[1] = static_cast<unsigned char>(response_len);
  byte_copy(t[j].out + 2, response_len, response);
  t[j].outpos = 0;
  t[j].state = -1;
}

// A whole question read from the connection.
void t_question(int j) {
  tcpclient *x = &t[j];
  front_question fq;
  if (!acceptquery(x->ip, x->port, x->in.buf, static_cast<int64_t>(x->in.len), &t_q, &fq)) {
    t_close(j);  // the close line carries EPROTO's text
    return;
  }
  byte_copy(x->id, 2, fq.id);
  x->active = ++log_numqueries;
  log_query(x->active, x->ip, x->port, x->id, t_q, fq.type);
  switch (query_start(&x->q, t_q, fq.type, fq.class_, myipoutgoing)) {
    case -1:
      t_drop(j);
      return;
    case 1:
      t_respond(j);
      return;
    default:
      front_tcp_free(&x->in);
      x->state = 0;
      return;
  }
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
  // A passed deadline without an event shows as a read or write failing
  // with EAGAIN, which closes the connection.
  if (!x->pollfd->revents && x->timeout >= now) return;

  if (x->state > 0) {
    unsigned char *where;
    uint64_t n;
    front_tcp_want(&x->in, &where, &n);
    switch (front_tcp_got(&x->in, read(x->tcp, where, n))) {
      case front_tcp_event::more:
        return;
      case front_tcp_event::complete:
        t_question(j);
        return;
      default:
        t_close(j);
        return;
    }
  }

  ssize_t r = write(x->tcp, x->out + x->outpos, x->outlen - x->outpos);
  if (r <= 0) {
    t_close(j);
    return;
  }
  x->outpos += static_cast<uint64_t>(r);
  if (x->outpos == x->outlen) {
    t_free(j);
    x->state = 1;
    front_tcp_start(&x->in);
  }
}

// One connection. Like a datagram, it takes a slot (and may close the
// oldest connection) only once its port and its client have passed.
void t_new() {
  unsigned char ip[16], port[2];
  uint64_t scope_id;
  int fd = xsocket_accept(tcp53, mytypeincoming, ip, port, &scope_id);
  if (fd == -1) return;
  if (!clientport_ok(port) || !client_ok(ip, port)) {
    close(fd);
    return;
  }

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
  byte_copy(x->ip, 16, ip);
  byte_copy(x->port, 2, port);
  x->scope_id = scope_id;
  blocking_disable(fd);
  x->tcp = fd;
  x->active = 1;
  ++log_tactive;
  x->state = 1;
  front_tcp_start(&x->in);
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

// The last pass read several client datagrams: more are probably waiting.
bool clientsbusy = false;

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
    int64_t wait = deadline - now;
    if (wait < 0) wait = 10;
    if (wait > IDLEWAIT) wait = IDLEWAIT;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wait / 1000);
    ts.tv_nsec = static_cast<long>((wait % 1000) * 1000000);
    // While clients keep the loop busy, the log lines stay in their area
    // (it writes itself out when nearly full): a first look that does not
    // wait finds the next datagrams at once. Before the loop really waits,
    // every line is written.
    int ready = 0;
    if (clientsbusy) {
      static const struct timespec nowait = {0, 0};
      ready = ppoll(io, static_cast<nfds_t>(n), &nowait, &waitmask);
    }
    if (ready == 0) {
      log_flush();
      ready = ppoll(io, static_cast<nfds_t>(n), &ts, &waitmask);
    }
    if (ready < 0) {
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

    clientsbusy = io[0].revents && u_batch() > 1;
    if (io[1].revents) t_new();
    u_sendflush();
  }
}

bool envpresent(const char *name) { return env_get(name) != nullptr; }

// The upstream source address of one family from the variable `name`. An
// address of the other family would make every query of this family fail:
// it counts as unparsable, with a warning, since it was meant as something.
bool sourceaddress(unsigned char *ip, const char *name, int type) {
  const char *x = env_get(name);
  if (!x || !strtoip(ip, x)) return false;
  if (xsocket_type(ip) == type) return true;
  warn_9(WARNING, "unable to parse $", name, "\n");
  return false;
}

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
  if (!sourceaddress(myipoutgoing, "IPSEND4", 4)) byte_copy(myipoutgoing, 16, v4any);
  if (!sourceaddress(myipoutgoing + 16, "IPSEND6", 6)) byte_zero(myipoutgoing + 16, 16);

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
