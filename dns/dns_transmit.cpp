#include "dns/dns_transmit.h"

#include <poll.h>
#include <sodium/crypto_box_curve25519xsalsa20poly1305.h>
#include <unistd.h>

#include <cerrno>

#include "dns/dns_base32.h"
#include "dns/dns_domain.h"
#include "dns/dns_nonce.h"
#include "dns/dns_packet.h"
#include "dns/dns_verbosity.h"
#include "lib/alloc.h"
#include "lib/byte.h"
#include "lib/case.h"
#include "lib/milliseconds.h"
#include "lib/randomstream.h"
#include "lib/randommod.h"
#include "lib/xsocket.h"

namespace {

constexpr int64_t timeouts[4] = {1000, 3000, 11000, 45000};
constexpr int64_t kUdpPasses = 4;
constexpr int64_t kSlots = 16;
constexpr int64_t kKeyEntry = 33;
constexpr int64_t kTcpTimeout = 10000;
constexpr int64_t kMaxUdpReply = 4096;
constexpr int kBindTries = 10;
constexpr int UDP = 0;
constexpr int TCP = 1;

constexpr unsigned char kDefaultLocal[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr unsigned char kDefaultPort[2] = {0, 53};
constexpr unsigned char kRoot[1] = {0};
constexpr unsigned char kZero[16] = {};

// Streamlined DNSCurve markers, process-wide.
const char *magicq = "Q6fnvWj8";
const char *magicr = "R6fnvWJ8";

// Scratch name for the relevance test, reused by every reply.
unsigned char *qname_scratch = nullptr;

const unsigned char *server(const dns_transmit *d) { return d->servers + 16 * d->serverindex; }

unsigned char slotkind(const dns_transmit *d) {
  return d->keys ? d->keys[kKeyEntry * d->serverindex] : 0;
}

// The outer name of a TXT query (the box in base32 labels, the client key
// label and the zone) must be a DNS name of at most 255 bytes.
bool txtfits(const dns_transmit *d) {
  int64_t outer = dns_base32_bytessize(dns_domain_length(d->name) + 44) + DNS_BASE32_KEYLABEL +
                  dns_domain_length(d->suffix);
  return outer <= 255;
}

// Form of the current attempt: 0 plain, 1 streamlined, 2 TXT. A TXT slot
// whose question does not fit the TXT form is asked streamlined.
unsigned char slotform(const dns_transmit *d) {
  unsigned char kind = slotkind(d);
  if (kind == 0) return 0;
  return kind == 2 && txtfits(d) ? 2 : 1;
}

// Cleanup never disturbs the errno that explains a failure.
void sock_close(dns_transmit *d) {
  if (d->sock) {
    int e = errno;
    close(d->sock - 1);
    d->sock = 0;
    errno = e;
  }
}

void block_free(unsigned char **p) {
  int e = errno;
  alloc_free(*p);
  *p = nullptr;
  errno = e;
}

// Leaves the record holding no query, no socket and no packet.
void release(dns_transmit *d) {
  block_free(&d->query);
  sock_close(d);
  block_free(&d->packet);
  d->querylen = 0;
  d->packetlen = 0;
  d->pos = 0;
}

// The largest query any slot of the list may need: the TXT form, or the
// streamlined form (at most namelen + 278 bytes), which a TXT slot also uses
// when the question does not fit the TXT form.
int64_t querysize(int64_t namelen, const unsigned char *keys, const unsigned char *suffix) {
  if (!keys) return namelen + 18;
  int64_t blob = namelen - ((namelen + 16) % 64) + 236;
  return dns_base32_bytessize(blob) + dns_domain_length(suffix) + 73;
}

// Writes the query message (id, header, question, padding) at m.
void writemessage(const dns_transmit *d, unsigned char *m) {
  static constexpr unsigned char header[2][10] = {{0, 0, 0, 1, 0, 0, 0, 0, 0, 0},
                                                  {1, 0, 0, 1, 0, 0, 0, 0, 0, 0}};
  int64_t len = dns_domain_length(d->name);
  byte_copy(m, 2, d->id);
  byte_copy(m + 2, 10, header[d->flagrecursive ? 1 : 0]);
  byte_copy(m + 12, len, d->name);
  byte_copy(m + 12 + len, 2, d->qtype);
  m[14 + len] = 0;
  m[15 + len] = 1;
  if (d->paddinglen > 0) {
    byte_zero(m + 16 + len, d->paddinglen - 1);
    m[15 + len + d->paddinglen] = 0x80;
  }
}

void makequery_plain(dns_transmit *d) {
  int64_t len = dns_domain_length(d->name);
  d->paddinglen = 0;
  d->querylen = len + 18;
  d->query[0] = static_cast<unsigned char>((len + 16) >> 8);
  d->query[1] = static_cast<unsigned char>(len + 16);
  randomstream_bytes(d->id, 2);
  writemessage(d, d->query + 2);
}

// DNSCurve. Every box is made and opened in place: the NaCl layout needs 32
// zero bytes in front of a message and 16 in front of an authenticator.
constexpr int64_t kZeroBytes = crypto_box_curve25519xsalsa20poly1305_ZEROBYTES;
constexpr int64_t kBoxZeroBytes = crypto_box_curve25519xsalsa20poly1305_BOXZEROBYTES;
constexpr int64_t kAuth = kZeroBytes - kBoxZeroBytes;
constexpr int64_t kNonce = DNS_NONCE_LEN;
static_assert(kZeroBytes == 32 && kBoxZeroBytes == 16 && kNonce == 12);

// Streamlined packets: magic, public key, client nonce half, then the box.
constexpr int64_t kMagic = 8;
constexpr int64_t kStreamlinedHead = kMagic + 32 + kNonce;      // 52
constexpr int64_t kStreamlinedReplyHead = kMagic + 2 * kNonce;  // 32
// TXT queries: the outer header, then the name at offset 12 of the message.
constexpr unsigned char kTxtQueryHeader[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
constexpr unsigned char kTxtReplyHeader[10] = {0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
// Question TXT IN, answer owner C0 0C, TXT IN, TTL 0.
constexpr unsigned char kTxtReplyFixed[14] = {0, 16, 0, 1, 0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 0};
constexpr unsigned char kTypeTxt[2] = {0, 16};
constexpr unsigned char kClassIn[2] = {0, 1};

const unsigned char *sharedkey(const dns_transmit *d) {
  return d->keys + kKeyEntry * d->serverindex + 1;
}

void putlength(unsigned char *q, int64_t querylen) {
  q[0] = static_cast<unsigned char>((querylen - 2) >> 8);
  q[1] = static_cast<unsigned char>(querylen - 2);
}

// A fresh client nonce half; n receives it followed by 12 zero bytes.
void freshnonce(dns_transmit *d, unsigned char *n) {
  dns_nonce(d->nonce);
  byte_copy(n, kNonce, d->nonce);
  byte_zero(n + kNonce, kNonce);
  dns_verbosity_writehex("DNSCurve pk: ", d->pk, 32);
  dns_verbosity_writehex("DNSCurve nonce: ", n, 2 * kNonce);
}

// Kind 1: magic, public key, client nonce half, authenticator, and the padded
// query message encrypted, in one datagram.
void makequery_streamlined(dns_transmit *d) {
  int64_t len = dns_domain_length(d->name);
  unsigned char n[2 * kNonce];
  d->paddinglen = 128 + 64 * randommod(2) - ((len + 16) % 64);
  d->querylen = len + d->paddinglen + 86;
  freshnonce(d, n);
  unsigned char *box = d->query + 2 + kStreamlinedHead - kBoxZeroBytes;  // offset 38
  byte_zero(box, kZeroBytes);
  randomstream_bytes(d->id, 2);
  writemessage(d, box + kZeroBytes);
  crypto_box_curve25519xsalsa20poly1305_afternm(
      box, box, static_cast<uint64_t>(len + d->paddinglen + 48), n, sharedkey(d));
  putlength(d->query, d->querylen);
  byte_copy(d->query + 2, kMagic, magicq);
  byte_copy(d->query + 2 + kMagic, 32, d->pk);
  byte_copy(d->query + 2 + kMagic + 32, kNonce, d->nonce);
}

// Kind 2: a TXT question whose name is the client nonce half, authenticator
// and encrypted message in base32 labels, the client key label and the zone.
void makequery_txt(dns_transmit *d) {
  int64_t len = dns_domain_length(d->name);
  int64_t blob = len + 44;
  int64_t b = dns_base32_bytessize(blob);
  int64_t s = dns_domain_length(d->suffix);
  unsigned char n[2 * kNonce];
  unsigned char *q = d->query;
  d->paddinglen = 0;
  d->querylen = b + s + 73;
  freshnonce(d, n);
  byte_zero(q, kZeroBytes);
  randomstream_bytes(d->id, 2);
  writemessage(d, q + kZeroBytes);
  crypto_box_curve25519xsalsa20poly1305_afternm(q, q, static_cast<uint64_t>(len + 48), n,
                                                sharedkey(d));
  // Nonce half, authenticator and ciphertext end at querylen; the encoding
  // below then writes behind what it still has to read.
  unsigned char *blobstart = q + d->querylen - blob;
  byte_copyr(blobstart + kNonce, blob - kNonce, q + kBoxZeroBytes);
  byte_copy(blobstart, kNonce, d->nonce);
  putlength(q, d->querylen);
  randomstream_bytes(q + 2, 2);
  byte_copy(q + 4, 10, kTxtQueryHeader);
  dns_base32_encodebytes(q + 14, blobstart, blob);
  dns_base32_encodekey(q + 14 + b, d->pk);
  byte_copy(q + 14 + b + DNS_BASE32_KEYLABEL, s, d->suffix);
  dns_verbosity_writedomain("DNSCurve txt: ", q + 14);
  byte_copy(q + 69 + b + s, 2, kTypeTxt);
  byte_copy(q + 71 + b + s, 2, kClassIn);
}

void makequery(dns_transmit *d) {
  unsigned char form = slotform(d);
  if (form == 0)
    makequery_plain(d);
  else if (form == 2)
    makequery_txt(d);
  else
    makequery_streamlined(d);
}

// Opens the box whose 16 zero bytes, authenticator and ciphertext start at
// buf (clen bytes in all) and moves the plaintext to out: 0, or 1 when the
// authenticator fails.
int openbox(unsigned char *buf, int64_t clen, const unsigned char *n, const dns_transmit *d,
            unsigned char *out, int64_t *len) {
  dns_verbosity_writehex("DNSCurve nonce: ", n, 2 * kNonce);
  byte_zero(buf, kBoxZeroBytes);
  if (crypto_box_curve25519xsalsa20poly1305_open_afternm(buf, buf, static_cast<uint64_t>(clen), n,
                                                         sharedkey(d)) != 0)
    return 1;
  *len = clen - kZeroBytes;
  byte_copy(out, *len, buf + kZeroBytes);
  return 0;
}

int getquery_streamlined(const dns_transmit *d, unsigned char *buf, int64_t *len) {
  if (*len < kStreamlinedReplyHead + kAuth) return 1;
  if (!byte_isequal(buf, kMagic, magicr)) return 1;
  if (!byte_isequal(buf + kMagic, kNonce, d->nonce)) return 1;
  unsigned char n[2 * kNonce];
  byte_copy(n, 2 * kNonce, buf + kMagic);
  return openbox(buf + kBoxZeroBytes, *len - kBoxZeroBytes, n, d, buf, len);
}

int getquery_txt(const dns_transmit *d, unsigned char *buf, int64_t *len) {
  const unsigned char *q = d->query + 2;  // the outer query message
  int64_t namelen = d->querylen - 2 - 12 - 4;
  int64_t pos = 12 + namelen;
  if (*len < pos + 16) return 1;
  if (!byte_isequal(buf, 2, q)) return 1;
  if (!byte_isequal(buf + 2, 10, kTxtReplyHeader)) return 1;
  if (case_diffb(buf + 12, namelen, q + 12)) return 1;
  if (!byte_isequal(buf + pos, 14, kTxtReplyFixed)) return 1;
  int64_t rdlength = buf[pos + 14] << 8 | buf[pos + 15];
  pos += 16;
  if (rdlength == 0 || rdlength > *len - pos) return 1;
  // Join the character-strings at offset 4.
  int64_t data = 0;
  int64_t left = 0;
  for (int64_t i = pos; i < pos + rdlength; ++i) {
    if (left == 0) {
      left = buf[i];
    } else {
      buf[4 + data++] = buf[i];
      --left;
    }
  }
  if (left != 0 || data < kNonce + kAuth) return 1;
  unsigned char n[2 * kNonce];
  byte_copy(n, kNonce, d->nonce);
  byte_copy(n + kNonce, kNonce, buf + 4);
  return openbox(buf, data + 4, n, d, buf, len);
}

// 0: the reply (now in plain form) may be examined further; 1: not opened.
int getquery(const dns_transmit *d, unsigned char *buf, int64_t *len) {
  unsigned char form = slotform(d);
  if (form == 0) return 0;
  if (form == 2) return getquery_txt(d, buf, len);
  return getquery_streamlined(d, buf, len);
}

// A response (QR set) to a standard query (opcode 0) with our id: an echo of
// the query itself is no answer.
bool response_to(const dns_transmit *d, const unsigned char *buf, int64_t len) {
  if (len < 12) return false;
  if (!(buf[2] & 0x80) || (buf[2] & 0x78)) return false;
  return byte_isequal(buf, 2, d->id);
}

// Such a response that carries our question.
int relevant(const dns_transmit *d, const unsigned char *buf, int64_t len) {
  if (!response_to(d, buf, len)) return 0;
  if (buf[4] != 0 || buf[5] != 1) return 0;
  int64_t pos = dns_packet_getname(buf, len, 12, &qname_scratch);
  if (!pos) return 0;
  if (!dns_domain_equal(qname_scratch, d->name)) return 0;
  unsigned char out[4];
  if (!dns_packet_copy(buf, len, pos, out, 4)) return 0;
  if (!byte_isequal(out, 2, d->qtype)) return 0;
  return out[2] == 0 && out[3] == 1;
}

// The packet readers leave EPROTO behind; an irrelevant reply explains nothing.
int irrelevant(const dns_transmit *d, const unsigned char *buf, int64_t len) {
  int e = errno;
  int r = !relevant(d, buf, len);
  errno = e;
  return r;
}

// Some servers answer with our id but without the question section: they
// have failed the query, and waiting out the attempt brings nothing better.
int noquestion(const dns_transmit *d, const unsigned char *buf, int64_t len) {
  if (!response_to(d, buf, len) || buf[4] != 0 || buf[5] != 0) return 0;
  errno = EAGAIN;
  return 1;
}

int truncated(const unsigned char *buf, int64_t len) { return len < 12 || (buf[2] & 0x02); }

int serverfailed(const unsigned char *buf, int64_t len) {
  if (len < 12) return 1;
  unsigned char rcode = buf[3] & 0x0f;
  if (rcode == 0 || rcode == 3) return 0;
  errno = EAGAIN;
  return 1;
}

int giveup(dns_transmit *d) {
  release(d);
  return -1;
}

int randombind(dns_transmit *d) {
  const unsigned char *ip = d->localip + (d->socktype == 6 ? 16 : 0);
  for (int i = 0; i < kBindTries; ++i) {
    int64_t p = 1025 + randommod(64510);
    unsigned char port[2] = {static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p)};
    if (xsocket_bind(d->sock - 1, d->socktype, ip, port, 0) == 0) return 0;
  }
  static constexpr unsigned char any[2] = {0, 0};
  return xsocket_bind(d->sock - 1, d->socktype, ip, any, 0);
}

// The host lacks the address family of the slot: skip it, not the whole list.
bool familymissing() { return errno == EPROTONOSUPPORT || errno == EAFNOSUPPORT; }

enum class slot_setup { ready, skip, fatal };

// Common start of a UDP or TCP attempt on the current slot: family, query,
// socket and source port.
slot_setup setup(dns_transmit *d, int tcp) {
  const unsigned char *ip = server(d);
  if (byte_isequal(ip, 16, kZero)) return slot_setup::skip;
  d->socktype = xsocket_type(ip);
  if (d->socktype == 6 && d->flagipv4only) return slot_setup::skip;
  // Only the TXT form may be used and the question does not fit it.
  if (d->flagtxtonly && slotkind(d) == 2 && !txtfits(d)) {
    dns_verbosity_queryfailed(d, tcp);
    return slot_setup::skip;
  }
  makequery(d);
  int s = tcp ? xsocket_tcp(d->socktype) : xsocket_udp(d->socktype);
  if (s != -1) {
    d->sock = s + 1;
    if (randombind(d) == 0) return slot_setup::ready;
    sock_close(d);
  }
  if (!familymissing()) return slot_setup::fatal;
  dns_verbosity_queryfailed(d, tcp);
  return slot_setup::skip;
}

int udp_attempt(dns_transmit *d) {
  sock_close(d);
  while (d->udppass < kUdpPasses) {
    for (; d->serverindex < kSlots; ++d->serverindex) {
      slot_setup r = setup(d, UDP);
      if (r == slot_setup::fatal) return giveup(d);
      if (r == slot_setup::skip) continue;
      if (xsocket_send(d->sock - 1, d->socktype, d->query + 2, d->querylen - 2, server(d), d->port,
                       0) == d->querylen - 2) {
        dns_verbosity_querysent(d, UDP);
        d->deadline = milliseconds() + timeouts[d->udppass];
        d->state = 0;
        return 0;
      }
      dns_verbosity_queryfailed(d, UDP);
      sock_close(d);
    }
    ++d->udppass;
    d->serverindex = 0;
  }
  return giveup(d);
}

int tcp_attempt(dns_transmit *d) {
  sock_close(d);
  block_free(&d->packet);
  for (; d->serverindex < kSlots; ++d->serverindex) {
    slot_setup r = setup(d, TCP);
    if (r == slot_setup::fatal) return giveup(d);
    if (r == slot_setup::skip) continue;
    d->deadline = milliseconds() + kTcpTimeout;
    if (xsocket_connect(d->sock - 1, d->socktype, server(d), d->port, 0) == 0) {
      d->pos = 0;
      d->state = 2;
      dns_verbosity_querysent(d, TCP);
      return 0;
    }
    if (errno == EINPROGRESS || errno == EAGAIN) {
      d->state = 1;
      dns_verbosity_querysent(d, TCP);
      return 0;
    }
    dns_verbosity_queryfailed(d, TCP);
    sock_close(d);
  }
  return giveup(d);
}

int next_udp(dns_transmit *d) {
  dns_verbosity_queryfailed(d, UDP);
  ++d->serverindex;
  return udp_attempt(d);
}

int next_tcp(dns_transmit *d) {
  dns_verbosity_queryfailed(d, TCP);
  ++d->serverindex;
  return tcp_attempt(d);
}

int accept_reply(dns_transmit *d) {
  block_free(&d->query);
  dns_verbosity_queryok(d);
  return 1;
}

int get_udp(dns_transmit *d) {
  unsigned char udpbuf[kMaxUdpReply + 1];
  unsigned char fromip[16];
  unsigned char fromport[2];
  int64_t r =
      xsocket_recv(d->sock - 1, d->socktype, udpbuf, sizeof udpbuf, fromip, fromport, nullptr);
  if (r == -1) return next_udp(d);
  // Only the server that was asked may answer (RFC 5452): a datagram from any
  // other address or port is ignored like an irrelevant reply.
  if (!byte_isequal(fromip, 16, server(d)) || !byte_isequal(fromport, 2, d->port)) return 0;
  if (r == 0) return next_udp(d);
  if (r > kMaxUdpReply) return 0;
  int64_t len = r;
  if (getquery(d, udpbuf, &len)) return 0;
  if (irrelevant(d, udpbuf, len)) return noquestion(d, udpbuf, len) ? next_udp(d) : 0;
  if (truncated(udpbuf, len)) {
    dns_verbosity_queryfailedtc(d);
    d->serverindex = 0;
    return tcp_attempt(d);
  }
  if (serverfailed(udpbuf, len)) return next_udp(d);
  sock_close(d);
  d->packet = static_cast<unsigned char *>(alloc(static_cast<uint64_t>(len)));
  if (!d->packet) return giveup(d);
  byte_copy(d->packet, len, udpbuf);
  d->packetlen = len;
  return accept_reply(d);
}

int get_tcp_answer(dns_transmit *d) {
  sock_close(d);
  int64_t len = d->packetlen;
  if (getquery(d, d->packet, &len)) return next_tcp(d);
  d->packetlen = len;
  // Any irrelevant answer ends the attempt; one without the question counts
  // as a failure of the server, as over UDP.
  if (irrelevant(d, d->packet, len)) {
    noquestion(d, d->packet, len);
    return next_tcp(d);
  }
  if (truncated(d->packet, len)) {
    dns_verbosity_queryfailedtc(d);
    return next_tcp(d);
  }
  if (serverfailed(d->packet, len)) return next_tcp(d);
  return accept_reply(d);
}

// Acts on the events the poll call reported for the current state.
int advance(dns_transmit *d) {
  int fd = d->sock - 1;
  unsigned char ch;
  ssize_t r;
  switch (d->state) {
    case 0:
      return get_udp(d);
    case 1:
      if (!xsocket_connected(fd)) return next_tcp(d);
      d->pos = 0;
      d->state = 2;
      return 0;
    case 2:
      r = write(fd, d->query + d->pos, static_cast<size_t>(d->querylen - d->pos));
      if (r <= 0) return next_tcp(d);
      d->pos += r;
      if (d->pos == d->querylen) {
        d->deadline = milliseconds() + kTcpTimeout;
        d->state = 3;
      }
      return 0;
    case 3:
      r = read(fd, &ch, 1);
      if (r <= 0) return next_tcp(d);
      d->packetlen = ch;
      d->state = 4;
      return 0;
    case 4:
      r = read(fd, &ch, 1);
      if (r <= 0) return next_tcp(d);
      d->packetlen = d->packetlen * 256 + ch;
      // An empty answer cannot be a DNS message: fail the server now rather
      // than wait for a read of nothing.
      if (d->packetlen == 0) return next_tcp(d);
      d->state = 5;
      d->pos = 0;
      d->packet = static_cast<unsigned char *>(alloc(static_cast<uint64_t>(d->packetlen)));
      if (!d->packet) return giveup(d);
      return 0;
    case 5:
      r = read(fd, d->packet + d->pos, static_cast<size_t>(d->packetlen - d->pos));
      if (r <= 0) return next_tcp(d);
      d->pos += r;
      if (d->pos < d->packetlen) return 0;
      return get_tcp_answer(d);
    default:
      return giveup(d);
  }
}

}  // namespace

int dns_transmit_startext(dns_transmit *d, unsigned char *servers, int flagrecursive,
                          int flagtcponly, int flagipv4only, int flagtxtonly,
                          const unsigned char *name,
                          const unsigned char *qtype, const unsigned char *localip,
                          const unsigned char *port, const unsigned char *keys,
                          const unsigned char *pk, const unsigned char *suffix) {
  dns_transmit_free(d);
  errno = EIO;
  if (!suffix) suffix = kRoot;
  d->query = static_cast<unsigned char *>(
      alloc(static_cast<uint64_t>(querysize(dns_domain_length(name), keys, suffix))));
  if (!d->query) return -1;
  byte_copy(d->qtype, 2, qtype);
  d->servers = servers;
  byte_copy(d->localip, 32, localip ? localip : kDefaultLocal);
  d->flagrecursive = flagrecursive;
  d->flagipv4only = flagipv4only;
  d->flagtxtonly = flagtxtonly;
  d->name = name;
  d->keys = keys;
  d->pk = pk;
  d->suffix = suffix;
  byte_copy(d->port, 2, port ? port : kDefaultPort);
  d->udppass = flagrecursive ? 1 : 0;
  d->serverindex = 0;
  d->state = 0;
  d->pos = 0;
  if (flagtcponly) return tcp_attempt(d);
  return udp_attempt(d);
}

int dns_transmit_start(dns_transmit *d, unsigned char *servers, int flagrecursive,
                       const unsigned char *name, const unsigned char *qtype,
                       const unsigned char *localip) {
  return dns_transmit_startext(d, servers, flagrecursive, 0, 0, 0, name, qtype, localip, nullptr,
                               nullptr, nullptr, nullptr);
}

void dns_transmit_io(dns_transmit *d, struct pollfd *x, int64_t *deadline) {
  x->fd = d->sock - 1;
  x->events = (d->state == 1 || d->state == 2) ? POLLOUT : POLLIN;
  x->revents = 0;
  if (d->sock && d->deadline < *deadline) *deadline = d->deadline;
}

int dns_transmit_get(dns_transmit *d, const struct pollfd *x, int64_t now) {
  errno = EIO;
  // A finished or freed record has nothing in progress.
  if (!d->query) return -1;
  int64_t deadline = d->deadline;
  int r = x->revents ? advance(d) : 0;
  // The deadline holds whatever arrives, so replies that are ignored cannot
  // keep an attempt open; a new attempt or a renewed deadline starts afresh.
  if (r != 0 || d->deadline != deadline || now < deadline) return r;
  errno = ETIMEDOUT;
  return d->state == 0 ? next_udp(d) : next_tcp(d);
}

void dns_transmit_free(dns_transmit *d) { release(d); }

void dns_transmit_magic(const char *querymagic, const char *responsemagic) {
  auto eight = [](const char *s) {
    if (!s) return false;
    int64_t n = 0;
    while (n <= 8 && s[n]) ++n;
    return n == 8;
  };
  if (eight(querymagic)) magicq = querymagic;
  if (eight(responsemagic)) magicr = responsemagic;
}

int dns_transmit_testing_open(const dns_transmit *d, unsigned char *buf, int64_t *len) {
  return getquery(d, buf, len);
}
