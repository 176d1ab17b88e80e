// DNSCurve queries and replies through the transmitter: the test plays the
// server with libsodium, opening what the transmitter sends and sealing the
// replies it must (or must not) accept.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dns/dns_base32.h"
#include "dns/dns_domain.h"
#include "dns/dns_transmit.h"
#include "dns/dns_verbosity.h"
#include "fake_servers.h"
#include "stderr_capture.h"

namespace {

using namespace transmit_fakes;

// Query type A as two big-endian bytes.
const unsigned char kTypeA[2] = {0, 1};
// A 13-byte zone: the suffix of every TXT query.
const unsigned char kZone[] = "\4zone\6domain";
// Four label bytes plus the terminating zero: 1 + 4 + 1 + 6 + 1.
constexpr int64_t kZoneLen = 13;
// Eight-byte markers that open streamlined queries and replies; QueryMagics swaps them out and
// puts these back.
const char kMagicQ[] = "Q6fnvWj8";
const char kMagicR[] = "R6fnvWJ8";

// A wire name of len bytes made of 10-letter labels and a shorter last one.
Bytes name_of(int64_t len) {
  Bytes n;
  int64_t left = len - 1;
  while (left > 0) {
    int64_t label = left > 11 ? 10 : left - 1;
    // Leaving 1 byte would produce an empty label that ends the name early. With 12 bytes left, 9
    // letters are taken instead, leaving 2 bytes for a 1-letter label.
    if (left - (label + 1) == 1) --label;  // never leave room for a 0-byte label
    n.push_back(static_cast<unsigned char>(label));
    for (int64_t i = 0; i < label; ++i) n.push_back(static_cast<unsigned char>('a' + i));
    left -= label + 1;
  }
  n.push_back(0);
  return n;
}

struct Keys {
  unsigned char pk[32];
  unsigned char sk[32];
};

Keys keypair() {
  Keys k;
  crypto_box_keypair(k.pk, k.sk);
  return k;
}

Bytes randomness(size_t n) {
  Bytes b(n);
  randombytes_buf(b.data(), n);
  return b;
}

// The box of the NaCl "easy" layout: authenticator, then ciphertext.
Bytes seal(const Bytes &plain, const Bytes &nonce24, const unsigned char *pk,
           const unsigned char *sk) {
  Bytes c(plain.size() + crypto_box_MACBYTES);
  EXPECT_EQ(crypto_box_easy(c.data(), plain.data(), plain.size(), nonce24.data(), pk, sk), 0);
  return c;
}

// Empty when the box is too short for an authenticator or does not verify under the key pair and
// nonce.
std::optional<Bytes> unseal(const unsigned char *c, size_t clen, const Bytes &nonce24,
                            const unsigned char *pk, const unsigned char *sk) {
  if (clen < crypto_box_MACBYTES) return std::nullopt;
  Bytes m(clen - crypto_box_MACBYTES);
  if (crypto_box_open_easy(m.data(), c, clen, nonce24.data(), pk, sk) != 0) return std::nullopt;
  return m;
}

Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a server learns from a query it opened.
struct Opened {
  Bytes msg;          // the inner query message
  Bytes clientnonce;  // 12 bytes
  Bytes clientpk;     // 32 bytes
  Bytes outername;    // TXT form only
};

// Reads 8 magic bytes, the 32-byte client key, the 12-byte client nonce and then the box; 68 is
// that layout with an empty box's 16-byte authenticator. The full nonce is the client half
// followed by 12 zero bytes.
std::optional<Opened> open_streamlined(const Bytes &pkt, const Keys &srv) {
  if (pkt.size() < 68 || std::memcmp(pkt.data(), kMagicQ, 8) != 0) return std::nullopt;
  Opened o;
  o.clientpk.assign(pkt.begin() + 8, pkt.begin() + 40);
  o.clientnonce.assign(pkt.begin() + 40, pkt.begin() + 52);
  auto m = unseal(pkt.data() + 52, pkt.size() - 52, cat(o.clientnonce, Bytes(12, 0)),
                  o.clientpk.data(), srv.sk);
  if (!m) return std::nullopt;
  o.msg = *m;
  return o;
}

// Reads the TXT question: base32 labels of the blob, the "x1a" key label and
// the zone.
std::optional<Opened> open_txt(const Bytes &pkt, const Keys &srv) {
  // Bytes 2 to 11 must be flags 0, one question and no other records; the id may be anything.
  static const unsigned char header[10] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  if (pkt.size() < 12 || std::memcmp(pkt.data() + 2, header, 10) != 0) return std::nullopt;
  std::string digits;
  Opened o;
  size_t pos = 12;
  for (;;) {
    // Running out of name before the key label means the query is not opened.
    if (pos >= pkt.size()) return std::nullopt;
    size_t n = pkt[pos];
    if (pos + 1 + n > pkt.size()) return std::nullopt;
    // The key label: length 54, the letters x1a, then 51 digits that decode to the 32-byte client
    // key.
    if (n == 54 && std::memcmp(pkt.data() + pos + 1, "x1a", 3) == 0) {
      o.clientpk.assign(32, 0);
      if (base32_decode(o.clientpk.data(), pkt.data() + pos + 4, 51, 1) != 32) return std::nullopt;
      pos += 55;
      break;
    }
    // A zero byte means the name ended without a key label.
    if (n == 0) return std::nullopt;
    digits.append(reinterpret_cast<const char *>(pkt.data()) + pos + 1, n);
    pos += 1 + n;
  }
  // After the key label, only the zone and the TXT/IN type and class may remain.
  if (pkt.size() - pos != kZoneLen + 4) return std::nullopt;
  if (std::memcmp(pkt.data() + pos, kZone, kZoneLen) != 0) return std::nullopt;
  static const unsigned char txtin[4] = {0, 16, 0, 1};
  if (std::memcmp(pkt.data() + pos + kZoneLen, txtin, 4) != 0) return std::nullopt;
  // The outer name runs from the first label through the zone's terminating zero, the form that
  // txt_reply echoes in the reply.
  o.outername.assign(pkt.begin() + 12, pkt.begin() + static_cast<long>(pos + kZoneLen));
  // Sized by the digit count, which exceeds the number of bytes the digits decode to.
  Bytes blob(digits.size());
  int64_t bloblen =
      base32_decode(blob.data(), reinterpret_cast<const unsigned char *>(digits.data()),
                    static_cast<int64_t>(digits.size()), 0);
  // Fewer than 12 nonce bytes plus a 16-byte authenticator cannot hold a box.
  if (bloblen < 28) return std::nullopt;
  o.clientnonce.assign(blob.begin(), blob.begin() + 12);
  auto m = unseal(blob.data() + 12, static_cast<size_t>(bloblen - 12),
                  cat(o.clientnonce, Bytes(12, 0)), o.clientpk.data(), srv.sk);
  if (!m) return std::nullopt;
  o.msg = *m;
  return o;
}

// Reply layout: the reply magic, the client's nonce half, a random server half, then the box
// sealed under the 24-byte join of both halves; 48 bytes when the plain text is empty.
Bytes streamlined_reply(const Opened &o, const Bytes &plain, const Keys &srv) {
  Bytes servernonce = randomness(12);
  Bytes r(kMagicR, kMagicR + 8);
  r = cat(cat(r, o.clientnonce), servernonce);
  return cat(r, seal(plain, cat(o.clientnonce, servernonce), o.clientpk.data(), srv.sk));
}

// Server nonce half, authenticator and encrypted reply: the TXT record data
// before it is cut into character-strings.
Bytes txt_data(const Opened &o, const Bytes &plain, const Keys &srv) {
  Bytes servernonce = randomness(12);
  return cat(servernonce, seal(plain, cat(o.clientnonce, servernonce), o.clientpk.data(), srv.sk));
}

// The TXT answer to the outer query q carrying data in strings of the given
// sizes (the last size repeats until the data is used up).
Bytes txt_reply(const Bytes &q, const Opened &o, const Bytes &data,
                const std::vector<size_t> &sizes = {255}) {
  // Header: the id is copied from the query; 0x84 sets QR and AA and leaves RD, TC, RA and the
  // rcode clear; one question and one answer.
  Bytes r = {q[0], q[1], 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  r = cat(r, o.outername);
  // Question type TXT and class IN, then the answer: a pointer to offset 12 standing for the
  // question's name, TXT, IN, TTL 0 and a two-byte RDLENGTH filled in below.
  r = cat(r, {0, 16, 0, 1, 0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 0, 0, 0});
  size_t rdstart = r.size();
  size_t pos = 0;
  // Each piece becomes a character-string behind its length byte; sizes {28, 2} cut 100 data bytes
  // into 28 and then 2s. A size of 0 adds an empty string and consumes nothing.
  for (size_t i = 0; pos < data.size(); ++i) {
    size_t n = std::min(sizes[std::min(i, sizes.size() - 1)], data.size() - pos);
    r.push_back(static_cast<unsigned char>(n));
    r.insert(r.end(), data.begin() + static_cast<long>(pos),
             data.begin() + static_cast<long>(pos + n));
    pos += n;
  }
  size_t rdlength = r.size() - rdstart;
  // RDLENGTH counts every string together with its length byte.
  r[rdstart - 2] = static_cast<unsigned char>(rdlength >> 8);
  r[rdstart - 1] = static_cast<unsigned char>(rdlength);
  return r;
}

// The query message the transmitter means: id, header, name, A, IN, padding.
Bytes plain_query(const dns_transmit &d, const Bytes &name, int recursive) {
  // Byte 2 is the recursive argument itself, so a value of 1 sets RD.
  Bytes m = {d.id[0], d.id[1], static_cast<unsigned char>(recursive), 0, 0, 1, 0, 0, 0, 0, 0, 0};
  m = cat(m, name);
  m = cat(m, {0, 1, 0, 1});
  // Padding is paddinglen - 1 zero bytes followed by a final 0x80.
  if (d.paddinglen > 0) {
    m.insert(m.end(), static_cast<size_t>(d.paddinglen - 1), 0);
    m.push_back(0x80);
  }
  return m;
}

class Curve : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A write to a TCP peer that has closed then fails with an error instead of ending the test
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_GE(sodium_init(), 0);
  }
  void SetUp() override {
    // The transmitter state starts from all zeros in each test, and TearDown frees it.
    std::memset(&d, 0, sizeof d);
    client = keypair();
    server = keypair();
  }
  void TearDown() override { dns_transmit_free(&d); }

  // Slot `slot` asks f in the given form, with the shared key of srv.
  void set(int slot, const Fake &f, unsigned char kind, const Keys *srv = nullptr) {
    list.set(slot, f);
    // Each slot takes 33 bytes: a kind byte (0 plain, 1 streamlined, 2 TXT in these tests) and the
    // 32-byte key that crypto_box_beforenm derives from the server's public key and the client's
    // secret key.
    entries[33 * slot] = kind;
    ASSERT_EQ(crypto_box_beforenm(entries + 33 * slot + 1, (srv ? srv : &server)->pk, client.sk),
              0);
  }
  int start(Servers &s, const Bytes &name, int recursive = 0, int tcponly = 0) {
    return dns_transmit_startext(&d, list.bytes, recursive, tcponly, 0, txtonly, name.data(),
                                 kTypeA, nullptr, s.port(), entries, client.pk, kZone);
  }
  // Takes the query of the current attempt at f and opens it in its form.
  std::optional<Opened> take_open(Fake &f, Bytes *raw = nullptr) {
    auto q = take(f, 2000);
    if (!q) return std::nullopt;
    last = *q;
    if (raw) *raw = q->msg;
    // The form is chosen from the kind of the slot the transmitter is asking now.
    return entries[33 * d.serverindex] == 2 ? open_txt(q->msg, server)
                                            : open_streamlined(q->msg, server);
  }

  dns_transmit d;
  ServerList list;
  // 16 slots of 33 bytes; kinds of zero are plain.
  unsigned char entries[528] = {};
  int txtonly = 0;
  Keys client;
  Keys server;
  // The query taken most recently, which answer needs in order to reply to its sender.
  Query last;
};

TEST_F(Curve, StreamlinedQueryOpensToThePaddedPlainQuery) {
  // Name lengths with the two paddings that bring the inner query of 12 + len + 4 bytes to a
  // multiple of 64; for 17 bytes, 33 + 95 = 128 or 33 + 159 = 192.
  struct Case {
    int64_t len;
    int64_t pad[2];
  } cases[] = {{17, {95, 159}}, {48, {128, 192}}, {1, {111, 175}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.len);
    Bytes name = name_of(c.len);
    ASSERT_EQ(dns_domain_length(name.data()), c.len);
    Servers s({"127.0.72.1"}, false);
    ASSERT_TRUE(s.ok());
    set(0, s[0], 1);
    std::set<int64_t> pads;
    // 40 rounds must draw both paddings, with RD alternating between rounds.
    for (int round = 0; round < 40; ++round) {
      int recursive = round & 1;
      ASSERT_EQ(start(s, name, recursive), 0);
      Bytes raw;
      auto o = take_open(s[0], &raw);
      ASSERT_TRUE(o);
      // querylen counts a 2-byte length prefix that the UDP packet does not carry.
      EXPECT_EQ(static_cast<int64_t>(raw.size()), d.querylen - 2);
      // 86 bytes on top of the name and padding: a 2-byte prefix, 8 magic bytes, 32 key bytes, 12
      // nonce bytes, a 16-byte authenticator, a 12-byte header and 4 bytes for type and class.
      EXPECT_EQ(d.querylen, c.len + d.paddinglen + 86);
      EXPECT_TRUE(d.paddinglen == c.pad[0] || d.paddinglen == c.pad[1]) << d.paddinglen;
      pads.insert(d.paddinglen);
      EXPECT_EQ(o->msg.size() % 64, 0u);
      EXPECT_EQ(o->msg, plain_query(d, name, recursive));
      EXPECT_EQ(o->clientpk, Bytes(client.pk, client.pk + 32));
      EXPECT_EQ(o->clientnonce, Bytes(d.nonce, d.nonce + 12));
      EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 8), Bytes(kMagicQ, kMagicQ + 8));
      // Only the last round is answered; the other rounds are freed while still waiting.
      if (round == 39) {
        Bytes plain = reply_for(o->msg, c.len);
        answer(s[0].udp, last, streamlined_reply(*o, plain, server));
        ASSERT_EQ(drive(d, 2000), 1);
        EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
      }
      dns_transmit_free(&d);
    }
    EXPECT_EQ(pads.size(), 2u);
  }
}

TEST_F(Curve, TxtQueryCarriesTheBoxInItsName) {
  // 70 bytes under a 13-byte zone make an outer name of exactly 255 bytes.
  for (int64_t len : {17, 70}) {
    for (int recursive : {0, 1}) {
      SCOPED_TRACE(len * 10 + recursive);
      Bytes name = name_of(len);
      Servers s({"127.0.72.2"}, false);
      ASSERT_TRUE(s.ok());
      set(0, s[0], 2);
      txtonly = recursive;  // the TXT form is used either way
      ASSERT_EQ(start(s, name, recursive), 0);
      Bytes raw;
      auto o = take_open(s[0], &raw);
      ASSERT_TRUE(o);
      // The box holds the 12-byte nonce, the 16-byte authenticator and the inner query of len + 16
      // bytes: len + 44 bytes, coded into base32 labels.
      int64_t b = dns_base32_bytessize(len + 44);
      EXPECT_EQ(d.paddinglen, 0);
      // 73 bytes: a 2-byte length prefix, a 12-byte header, the 55-byte key label and 4 bytes for
      // type and class.
      EXPECT_EQ(d.querylen, b + kZoneLen + 73);
      EXPECT_EQ(static_cast<int64_t>(raw.size()), d.querylen - 2);
      // For len 70 the box is 114 bytes, which make 183 digits and 187 label bytes; 187 + 55 + 13
      // = 255.
      EXPECT_EQ(static_cast<int64_t>(o->outername.size()), b + 55 + kZoneLen);
      EXPECT_LE(o->outername.size(), 255u);
      EXPECT_EQ(o->msg, plain_query(d, name, recursive));
      EXPECT_EQ(o->clientpk, Bytes(client.pk, client.pk + 32));
      EXPECT_EQ(o->clientnonce, Bytes(d.nonce, d.nonce + 12));
      Bytes plain = reply_for(o->msg, len);
      answer(s[0].udp, last, txt_reply(raw, *o, txt_data(*o, plain, server)));
      ASSERT_EQ(drive(d, 2000), 1);
      EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
      dns_transmit_free(&d);
    }
  }
}

TEST_F(Curve, QuestionTooLongForTheTxtFormGoesStreamlined) {
  // From 71 bytes under a 13-byte zone the outer name would exceed 255 bytes:
  // the TXT slot asks in the streamlined form, over UDP and over TCP, and
  // accepts only a streamlined reply.
  for (int64_t len : {71, 255}) {
    for (int tcponly : {0, 1}) {
      SCOPED_TRACE(len * 10 + tcponly);
      Bytes name = name_of(len);
      Servers s({"127.0.72.4"}, true);
      ASSERT_TRUE(s.ok());
      set(0, s[0], 2);
      ASSERT_EQ(start(s, name, 0, tcponly), 0);
      Bytes raw;
      if (tcponly) {
        // The TCP query arrives with its 2-byte length, which is dropped before opening.
        int conn = tcp_take(d, s[0], raw);
        ASSERT_GE(conn, 0);
        raw.erase(raw.begin(), raw.begin() + 2);
        auto o = open_streamlined(raw, server);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->msg, plain_query(d, name, 0));
        Bytes plain = reply_for(o->msg, len);
        ASSERT_EQ(tcp_answer(d, conn, streamlined_reply(*o, plain, server), 100), 1);
        EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
        close(conn);
      } else {
        auto q = take(s[0], 2000);
        ASSERT_TRUE(q);
        last = *q;
        auto o = open_streamlined(q->msg, server);
        ASSERT_TRUE(o);
        EXPECT_EQ(d.querylen, len + d.paddinglen + 86);
        EXPECT_EQ(o->msg, plain_query(d, name, 0));
        Bytes plain = reply_for(o->msg, len);
        answer(s[0].udp, last, streamlined_reply(*o, plain, server));
        ASSERT_EQ(drive(d, 2000), 1);
        EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
      }
      dns_transmit_free(&d);
    }
  }
}

TEST_F(Curve, TxtOnlyGivesUpTheServerForAQuestionTooLong) {
  Bytes name = name_of(71);
  Servers s({"127.0.72.5", "127.0.72.6"}, false);
  ASSERT_TRUE(s.ok());
  txtonly = 1;
  // Slot 0 fails at once on every pass; the plain server of slot 1 is asked.
  set(0, s[0], 2);
  list.set(1, s[1]);
  ASSERT_EQ(start(s, name), 0);
  // Slot 0's form cannot carry this name, so start moves straight to slot 1.
  EXPECT_EQ(d.serverindex, 1);
  ASSERT_TRUE(take(s[1], 2000));
  // After a time-out, the second UDP pass again skips slot 0 and asks slot 1.
  ASSERT_EQ(expire(d), 0);
  EXPECT_EQ(d.udppass, 1);
  EXPECT_EQ(d.serverindex, 1);
  ASSERT_TRUE(take(s[1], 2000));
  EXPECT_FALSE(take(s[0], 20));
  dns_transmit_free(&d);
  // With no other server the transmission cannot start.
  list = ServerList{};
  set(3, s[0], 2);
  // Only a TXT slot remains, so start fails with EIO for UDP and TCP alike and sends nothing.
  for (int tcponly : {0, 1}) {
    errno = 0;
    EXPECT_EQ(start(s, name, 0, tcponly), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(take(s[0], 20));
  }
}

// Every reply is sent first in a broken form, which must leave the attempt
// waiting, and then in its good form, which must be accepted.
class CurveRejects : public Curve {
 protected:
  template <typename Break>
  void check(unsigned char kind, const char *ip, Break brk) {
    Bytes name = name_of(17);
    // Both servers use the same form; the second must stay unasked while the first is still
    // awaited.
    Servers s({ip, "127.0.72.99"}, false);
    ASSERT_TRUE(s.ok());
    set(0, s[0], kind);
    set(1, s[1], kind);
    ASSERT_EQ(start(s, name), 0);
    Bytes raw;
    auto o = take_open(s[0], &raw);
    ASSERT_TRUE(o);
    Bytes plain = reply_for(o->msg, 17);
    Bytes good = kind == 2 ? txt_reply(raw, *o, txt_data(*o, plain, server))
                           : streamlined_reply(*o, plain, server);
    Bytes bad = brk(raw, *o, plain, good);
    // The bad reply must not close or replace the socket, move on to the next server or finish the
    // attempt; the test expects drained to hold afterwards.
    int32_t sock = d.sock;
    answer(s[0].udp, last, bad);
    ASSERT_EQ(drive(d, 2000), 0);
    EXPECT_TRUE(drained(d));
    EXPECT_EQ(d.sock, sock);
    EXPECT_EQ(d.serverindex, 0);
    EXPECT_FALSE(take(s[1], 20));
    // The good reply to the same query must still be accepted.
    answer(s[0].udp, last, good);
    ASSERT_EQ(drive(d, 2000), 1);
    EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
    dns_transmit_free(&d);
  }
  // A key pair the client does not know, used for boxes that must not open.
  Keys other = keypair();
};

// Each value breaks a TXT reply in one way: a header bit or count, the answer's TTL, owner or
// RDLENGTH, the outer id or name, or the box and its contents.
enum class Txt {
  ttl,
  owner,
  aa_clear,
  ra_set,
  tc_set,
  rcode,
  additional,
  authority,
  questions,
  past_rdlength,
  rdlength_zero,
  rdlength_beyond,
  outer_id,
  outer_name,
  short_data,
  authenticator,
  other_key,
  other_nonce,
  irrelevant_inside
};

TEST_F(CurveRejects, TxtRepliesThatDoNotOpen) {
  const Txt cases[] = {
      Txt::ttl,       Txt::owner,         Txt::aa_clear,         Txt::ra_set,
      Txt::tc_set,    Txt::rcode,         Txt::additional,       Txt::authority,
      Txt::questions, Txt::past_rdlength, Txt::rdlength_zero,    Txt::rdlength_beyond,
      Txt::outer_id,  Txt::outer_name,    Txt::short_data,       Txt::authenticator,
      Txt::other_key, Txt::other_nonce,   Txt::irrelevant_inside};
  for (Txt c : cases) {
    SCOPED_TRACE(static_cast<int>(c));
    check(2, "127.0.72.3", [&](const Bytes &raw, const Opened &o, const Bytes &plain, Bytes r) {
      // base is the offset of the question's type, just after the header and outer name. RDLENGTH
      // lies 14 bytes further on, past type, class, the 2-byte pointer, the answer's type and
      // class, and the 4-byte TTL.
      size_t base = 12 + o.outername.size();  // the question's type
      size_t rd = base + 14;                  // RDLENGTH
      auto setrd = [&](int v) {
        r[rd] = static_cast<unsigned char>(v >> 8);
        r[rd + 1] = static_cast<unsigned char>(v);
      };
      int rdlength = r[rd] << 8 | r[rd + 1];
      Bytes data;
      switch (c) {
        case Txt::ttl:
          // The last byte of the answer's TTL, which makes the TTL nonzero.
          r[base + 13] = 1;
          break;
        case Txt::owner:
          // Spells the owner out in full in place of the pointer to the question.
          r.erase(r.begin() + static_cast<long>(base + 4), r.begin() + static_cast<long>(base + 6));
          r.insert(r.begin() + static_cast<long>(base + 4), o.outername.begin(), o.outername.end());
          break;
        case Txt::aa_clear:
          r[2] &= static_cast<unsigned char>(~0x04);
          break;
        case Txt::ra_set:
          r[3] |= 0x80;
          break;
        case Txt::tc_set:
          r[2] |= 0x02;
          break;
        case Txt::rcode:
          r[3] = 2;
          break;
        case Txt::additional:
          r[11] = 1;
          // Sets ARCOUNT to 1 and appends an A record under the root name.
          r = cat(r, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 66});
          break;
        case Txt::authority:
          // NSCOUNT claims a record that is not present.
          r[9] = 1;
          break;
        case Txt::questions:
          r[5] = 2;
          break;
        case Txt::past_rdlength:
          r[rd + 2] += 1;
          break;  // the one string claims a byte more
        case Txt::rdlength_zero:
          setrd(0);
          break;
        case Txt::rdlength_beyond:
          // Makes RDLENGTH reach one byte past the end of the packet.
          setrd(rdlength + 1);
          break;
        case Txt::outer_id:
          // Changes the outer id so that it no longer matches the query.
          r[1] ^= 1;
          break;
        case Txt::outer_name:
          // r[13] is the first digit of the outer name; swapping it for another digit changes the
          // name, whereas a case change would not.
          r[13] = r[13] == '0' ? '1' : '0';
          break;
        case Txt::short_data:
          data = txt_data(o, plain, server);
          // 27 bytes, one short of the nonce plus the authenticator.
          data.resize(27);
          r = txt_reply(raw, o, data);
          break;
        case Txt::authenticator:
          // The data starts at rd + 3; 14 bytes further on lies inside the authenticator, which
          // follows the 12-byte server nonce.
          r[rd + 2 + 1 + 14] ^= 1;
          break;
        case Txt::other_key:
          r = txt_reply(raw, o, txt_data(o, plain, other));
          break;
        case Txt::other_nonce: {
          Opened o2 = o;
          // A box sealed under a client nonce other than the query's.
          o2.clientnonce[11] ^= 1;
          r = txt_reply(raw, o, txt_data(o2, plain, server));
          break;
        }
        case Txt::irrelevant_inside: {
          Bytes p = plain;
          p[0] ^= 1;  // another inner id
          r = txt_reply(raw, o, txt_data(o, p, server));
          break;
        }
      }
      return r;
    });
  }
}

// Ways to break a streamlined reply made of 8 magic bytes, a 12-byte client nonce, a 12-byte
// server nonce and the box; at its shortest it is 48 bytes.
enum class Stream { short47, magic, clientnonce, servernonce, authenticator, other_key, empty };

TEST_F(CurveRejects, StreamlinedRepliesThatDoNotOpen) {
  for (Stream c : {Stream::short47, Stream::magic, Stream::clientnonce, Stream::servernonce,
                   Stream::authenticator, Stream::other_key, Stream::empty}) {
    SCOPED_TRACE(static_cast<int>(c));
    check(1, "127.0.72.4", [&](const Bytes &, const Opened &o, const Bytes &plain, Bytes r) {
      switch (c) {
        case Stream::short47:
          r.resize(47);
          break;
        case Stream::magic:
          // Flips the letter case of the magic's last byte.
          r[7] ^= 0x20;
          break;
        case Stream::clientnonce:
          // The last byte of the client's nonce half.
          r[19] ^= 1;
          break;
        case Stream::servernonce:
          // The last byte of the server's nonce half.
          r[31] ^= 1;
          break;
        case Stream::authenticator:
          // The first byte of the authenticator.
          r[32] ^= 1;
          break;
        case Stream::other_key:
          r = streamlined_reply(o, plain, other);
          break;
        case Stream::empty:
          r = streamlined_reply(o, {}, server);
          break;  // opens, irrelevant
      }
      return r;
    });
  }
}

TEST_F(Curve, TxtReplySplitOverStringsOpensLikeOneString) {
  // String sizes for txt_reply, with the last size repeating; zeros insert empty strings between
  // the pieces.
  const std::vector<std::vector<size_t>> splits = {
      {255}, {1}, {13}, {28, 2}, {0, 12, 0, 16, 0, 255}, {200, 7}};
  Bytes name = name_of(17);
  Servers s({"127.0.72.5"}, false);
  ASSERT_TRUE(s.ok());
  set(0, s[0], 2);
  for (const auto &split : splits) {
    // Trace key built from the number of sizes and the first size.
    SCOPED_TRACE(split.size() * 1000 + split[0]);
    ASSERT_EQ(start(s, name), 0);
    Bytes raw;
    auto o = take_open(s[0], &raw);
    ASSERT_TRUE(o);
    Bytes plain = reply_for(o->msg, 17);
    plain.resize(600, 0x55);  // enough data for several strings of any size
    Bytes r = txt_reply(raw, *o, txt_data(*o, plain, server), split);
    // Letter case of the outer name and bytes after the record data do not matter.
    for (size_t i = 12; i < 12 + o->outername.size(); ++i)
      if (r[i] >= 'a' && r[i] <= 'z') r[i] = static_cast<unsigned char>(r[i] - 32);
    r = cat(r, {1, 2, 3});
    answer(s[0].udp, last, r);
    ASSERT_EQ(drive(d, 2000), 1);
    EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
    dns_transmit_free(&d);
  }
}

TEST_F(Curve, ReplyOpeningInPlace) {
  Bytes name = name_of(17);
  Servers s({"127.0.72.6"}, false);
  ASSERT_TRUE(s.ok());
  set(0, s[0], 2);
  ASSERT_EQ(start(s, name), 0);
  Bytes raw;
  auto o = take_open(s[0], &raw);
  ASSERT_TRUE(o);
  // 28 bytes of data: an empty reply.
  Bytes r = txt_reply(raw, *o, txt_data(*o, {}, server));
  int64_t len = static_cast<int64_t>(r.size());
  // The reply is replaced by its plain text, and an empty plain text leaves a length of 0.
  EXPECT_EQ(dns_transmit_testing_open(&d, r.data(), &len), 0);
  EXPECT_EQ(len, 0);
  // A plain slot leaves the reply alone.
  entries[0] = 0;
  Bytes junk = {1, 2, 3};
  len = 3;
  EXPECT_EQ(dns_transmit_testing_open(&d, junk.data(), &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(junk, Bytes({1, 2, 3}));
}

TEST_F(Curve, OverTcpAFailedOpeningMovesToTheNextServer) {
  Bytes name = name_of(17);
  Servers s({"127.0.72.7", "127.0.72.8"}, true);
  ASSERT_TRUE(s.ok());
  // Slot 0 is TXT and its reply is sealed with an unknown key; slot 1 is streamlined.
  Keys other = keypair();
  set(0, s[0], 2);
  set(1, s[1], 1);
  ASSERT_EQ(start(s, name, 0, 1), 0);
  for (int slot = 0; slot < 2; ++slot) {
    SCOPED_TRACE(slot);
    Bytes tq;
    int conn = tcp_take(d, s[slot], tq);
    ASSERT_GE(conn, 0);
    Bytes raw(tq.begin() + 2, tq.end());
    auto o = slot == 0 ? open_txt(raw, server) : open_streamlined(raw, server);
    ASSERT_TRUE(o);
    Bytes plain = reply_for(o->msg, 17);
    if (slot == 0) {
      // Over TCP, a reply that fails to open ends that server's attempt and the next slot is
      // asked, instead of the attempt waiting as it does over UDP.
      EXPECT_EQ(tcp_answer(d, conn, txt_reply(raw, *o, txt_data(*o, plain, other)), 100), 0);
      EXPECT_EQ(d.serverindex, 1);
    } else {
      EXPECT_EQ(tcp_answer(d, conn, streamlined_reply(*o, plain, server), 100), 1);
      EXPECT_EQ(Bytes(d.packet, d.packet + d.packetlen), plain);
    }
    close(conn);
  }
}

TEST_F(Curve, QueryMagics) {
  Bytes name = name_of(17);
  Servers s({"127.0.72.9"}, false);
  ASSERT_TRUE(s.ok());
  set(0, s[0], 1);
  static const char q8[] = "qqqqqqqq";
  static const char r8[] = "rrrrrrrr";
  // The custom magics are expected to take effect, and the calls with a 7- or 9-character string
  // or with null pointers must leave them in place.
  dns_transmit_magic(q8, r8);
  dns_transmit_magic("QQQQQQQ", "RRRRRRRRR");  // 7 and 9 characters: ignored
  dns_transmit_magic(nullptr, nullptr);
  ASSERT_EQ(start(s, name), 0);
  auto q = take(s[0], 2000);
  ASSERT_TRUE(q);
  EXPECT_EQ(Bytes(q->msg.begin(), q->msg.begin() + 8), Bytes(q8, q8 + 8));
  Bytes pkt = q->msg;
  // The test's server knows only the built-in query magic, so that magic is put back before
  // opening.
  std::memcpy(pkt.data(), kMagicQ, 8);
  auto o = open_streamlined(pkt, server);
  ASSERT_TRUE(o);
  Bytes r = streamlined_reply(*o, reply_for(o->msg, 17), server);
  answer(s[0].udp, *q, r);  // the built-in reply magic no longer counts
  EXPECT_EQ(drive(d, 2000), 0);
  std::memcpy(r.data(), r8, 8);
  answer(s[0].udp, *q, r);
  EXPECT_EQ(drive(d, 2000), 1);
  // Puts the built-in magics back for the tests that follow.
  dns_transmit_magic(kMagicQ, kMagicR);
}

TEST_F(Curve, EveryQueryCarriesAFreshNonce) {
  Bytes name = name_of(17);
  Servers s({"127.0.72.10"}, false);
  ASSERT_TRUE(s.ok());
  set(0, s[0], 1);
  set(1, s[0], 2);
  // Every client nonce seen; a repeated nonce would make the set smaller.
  std::set<std::array<unsigned char, 12>> seen;
  auto remember = [&seen](const Bytes &nonce) {
    std::array<unsigned char, 12> n;
    std::copy_n(nonce.begin(), n.size(), n.begin());
    seen.insert(n);
  };
  constexpr int kQueries = 3000;
  for (int i = 0; i < kQueries; ++i) {
    // Alternate the forms: slot 1 is reached by a time-out of slot 0.
    ASSERT_EQ(start(s, name), 0);
    // Odd rounds take two queries: slot 0 in the streamlined form, then, after expire, slot 1 in
    // the TXT form from the same server.
    if (i & 1) {
      auto first = take_open(s[0]);
      ASSERT_TRUE(first);
      remember(first->clientnonce);
      ASSERT_EQ(expire(d), 0);
    }
    auto o = take_open(s[0]);
    ASSERT_TRUE(o);
    ASSERT_EQ(o->clientnonce, Bytes(d.nonce, d.nonce + 12));
    remember(o->clientnonce);
    dns_transmit_free(&d);
  }
  // 3000 rounds, with two queries in 1500 of them: 4500 distinct nonces.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kQueries) + kQueries / 2);
}

// Lower-case hex, two digits per byte, as the trace prints it.
std::string hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

TEST_F(Curve, TraceOfATxtExchange) {
  Bytes name = name_of(17);
  Servers s({"127.0.72.11"}, false);
  ASSERT_TRUE(s.ok());
  set(0, s[0], 2);
  // Level 3 turns on the DNSCurve trace lines; the level is set to 1 once the text has been taken.
  dns_verbosity_setflag(3);
  StderrCapture cap;
  ASSERT_EQ(start(s, name), 0);
  Bytes raw;
  auto o = take_open(s[0], &raw);
  ASSERT_TRUE(o);
  Bytes r = txt_reply(raw, *o, txt_data(*o, reply_for(o->msg, 17), server));
  answer(s[0].udp, last, r);
  ASSERT_EQ(drive(d, 2000), 1);
  std::string text = cap.text();
  dns_verbosity_setflag(1);
  std::string outer;
  // Builds the dotted text of the outer name. The loop stops before the final zero byte, and the
  // trailing dot is removed afterwards.
  for (size_t i = 0; i + 1 < o->outername.size(); i += o->outername[i] + 1)
    outer +=
        std::string(reinterpret_cast<const char *>(&o->outername[i + 1]), o->outername[i]) + ".";
  outer.pop_back();
  // The reply's nonce: the client half and the server half from the reply.
  size_t data = 12 + o->outername.size() + 16 + 1;
  // data is the offset of the first string's data: the header, the outer name, 16 bytes of
  // question type and class plus answer fields, and the string's length byte. That data opens with
  // the server's nonce half.
  Bytes replynonce = cat(o->clientnonce, Bytes(r.begin() + static_cast<long>(data),
                                               r.begin() + static_cast<long>(data + 12)));
  std::string port = std::to_string(s.portnum());
  // name_of(17) reads as a 10-letter label and a 4-letter label.
  std::string q = "dns: info: DNSCurve query: abcdefghij.abcd A UDP 127.0.72.11 " + port;
  // The query nonce is printed as all 24 bytes: the client half followed by 12 zero bytes.
  EXPECT_EQ(text, "dns: info: DNSCurve pk: " + hex(client.pk, 32) + "\n" +
                      "dns: info: DNSCurve nonce: " + hex(d.nonce, 12) + std::string(24, '0') +
                      "\n" + "dns: info: DNSCurve txt: " + outer + "\n" + q + ": sent\n" +
                      "dns: info: DNSCurve nonce: " + hex(replynonce.data(), 24) + "\n" + q +
                      ": received\n");
}

}  // namespace
