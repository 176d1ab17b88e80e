// Feeds arbitrary bytes to DNSCurve reply opening, as the reply to a
// streamlined and to a TXT query. Bytes that were not sealed with the shared
// key must never open; a genuine box around arbitrary bytes (in TXT record
// data cut into strings of arbitrary sizes) must always open to exactly those
// bytes. Nothing may be read outside the reply.
//
// First input byte: bit 0 the form (0 streamlined, 1 TXT); bit 1 sealed;
// bit 2 (unsealed only) puts the input behind a correct reply head (magic and
// client nonce half, or outer ID, header and outer name). Sealed TXT input:
// the next byte is the string size (0 means 255), the rest is the reply.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns/dns_transmit.h"

namespace {

using Bytes = std::vector<unsigned char>;

const unsigned char name[] = "\003www\007example\003com";
const unsigned char zone[] = "\007example\003com";
const unsigned char type_a[2] = {0, 1};
const unsigned char localip[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const unsigned char discard[2] = {0, 9};
const char magicr[] = "R6fnvWJ8";

unsigned char clientpk[32];
unsigned char clientsk[32];
unsigned char serverpk[32];
unsigned char serversk[32];
unsigned char servers[256];
unsigned char keys[2][528];
dns_transmit record[2];  // [0] streamlined, [1] TXT

void add(Bytes &b, const unsigned char *p, size_t n) { b.insert(b.end(), p, p + n); }

// Server nonce half, authenticator and the sealed plaintext.
Bytes sealed(const dns_transmit &d, const unsigned char *plain, size_t n) {
  unsigned char nonce[24];
  memcpy(nonce, d.nonce, 12);
  randombytes_buf(nonce + 12, 12);
  Bytes out(nonce + 12, nonce + 24);
  out.resize(12 + crypto_box_MACBYTES + n);
  if (crypto_box_easy(out.data() + 12, plain, n, nonce, clientpk, serversk) != 0) abort();
  return out;
}

// Outer ID, the fixed reply header and the outer name of the TXT query.
Bytes txthead(const dns_transmit &d) {
  static const unsigned char header[10] = {0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  const unsigned char *q = d.query + 2;
  Bytes r(q, q + 2);
  add(r, header, 10);
  add(r, q + 12, static_cast<size_t>(d.querylen - 2 - 12 - 4));
  return r;
}

Bytes build(const uint8_t *data, size_t size, bool *genuine, Bytes *plain) {
  unsigned char mode = data[0];
  bool txt = mode & 1;
  const dns_transmit &d = record[txt];
  data += 1;
  size -= 1;
  Bytes r;
  *genuine = mode & 2;
  if (!*genuine) {
    if (mode & 4) {
      if (txt) {
        r = txthead(d);
      } else {
        add(r, reinterpret_cast<const unsigned char *>(magicr), 8);
        add(r, d.nonce, 12);
      }
    }
    add(r, data, size);
    return r;
  }
  if (!txt) {
    add(r, reinterpret_cast<const unsigned char *>(magicr), 8);
    Bytes box = sealed(d, data, size);
    add(r, d.nonce, 12);
    add(r, box.data(), box.size());
    plain->assign(data, data + size);
    return r;
  }
  size_t piece = 255;
  if (size) {
    piece = data[0] ? data[0] : 255;
    data += 1;
    size -= 1;
  }
  if (size > 30000) size = 30000;  // keeps RDLENGTH within 16 bits
  plain->assign(data, data + size);
  Bytes box = sealed(d, data, size);
  r = txthead(d);
  static const unsigned char fixed[14] = {0, 16, 0, 1, 0xc0, 12, 0, 16, 0, 1, 0, 0, 0, 0};
  add(r, fixed, 14);
  size_t rd = r.size();
  r.resize(rd + 2);
  for (size_t pos = 0; pos < box.size(); pos += piece) {
    size_t n = box.size() - pos < piece ? box.size() - pos : piece;
    r.push_back(static_cast<unsigned char>(n));
    add(r, box.data() + pos, n);
  }
  size_t rdlength = r.size() - rd - 2;
  r[rd] = static_cast<unsigned char>(rdlength >> 8);
  r[rd + 1] = static_cast<unsigned char>(rdlength);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (sodium_init() < 0) abort();
  crypto_box_keypair(clientpk, clientsk);
  crypto_box_keypair(serverpk, serversk);
  memcpy(servers, localip, 16);
  for (int form = 0; form < 2; ++form) {
    keys[form][0] = static_cast<unsigned char>(form + 1);
    if (crypto_box_beforenm(keys[form] + 1, serverpk, clientsk) != 0) abort();
    // The query goes to the discard port; only the record's state matters.
    if (dns_transmit_startext(&record[form], servers, 0, 0, 0, 0, name, type_a, localip, discard,
                              keys[form], clientpk, zone) != 0)
      abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  bool genuine;
  Bytes plain;
  Bytes reply = build(data, size, &genuine, &plain);
  // A block of exactly the reply's size, so reads past it are caught.
  int64_t len = static_cast<int64_t>(reply.size());
  auto *buf = static_cast<unsigned char *>(malloc(reply.empty() ? 1 : reply.size()));
  if (!buf) abort();
  if (!reply.empty()) memcpy(buf, reply.data(), reply.size());
  int r = dns_transmit_testing_open(&record[data[0] & 1], buf, &len);
  if (genuine) {
    if (r != 0 || len != static_cast<int64_t>(plain.size())) abort();
    if (len && memcmp(buf, plain.data(), plain.size()) != 0) abort();
  } else if (r != 1) {
    abort();
  }
  free(buf);
  return 0;
}
