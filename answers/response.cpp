/*
 * Builds the one answer packet of the process in the global response buffer. response_query resets
 * the buffer and writes the header and the question. Each record is then opened by
 * response_rstart, filled with data, and closed by response_rfinish, which writes the record's
 * data length and adds one to a header count. Names go through response_addname, which replaces
 * any suffix already written with a 2-byte pointer to the earlier copy. response_tc cuts the
 * packet back to the end of the question.
 */
#include "answers/response.h"

#include <array>

#include "dns/dns_domain.h"
#include "lib/byte.h"

unsigned char response[RESPONSE_MAX];
int64_t response_len = 0;

namespace {

constexpr int64_t kNames = 100;
constexpr int64_t kNameBytes = 255;
// Compression pointers carry 14 bits of offset.
constexpr int64_t kPointerLimit = 16384;

// The flag bytes set the response, recursion-desired and recursion-available bits; the question
// count is 1 and every other count starts at 0.
constexpr std::array<unsigned char, 12> kHeader = {0x00, 0x00, 0x81, 0x80, 0x00, 0x01,
                                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr unsigned char kClassIn[2] = {0x00, 0x01};
constexpr unsigned char kTypeCname[2] = {0x00, 0x05};

// Suffixes already written and their offsets in the packet, which response_addname uses for
// compression; response_query empties the table.
unsigned char name[kNames][kNameBytes];
int64_t name_ptr[kNames];
int64_t name_num = 0;
int64_t tctarget = 0;
// Offset just past the RDLENGTH field of the open record, which response_rfinish fills in.
int64_t dpos = 0;
unsigned char flaghidettl = 0;

}  // namespace

int response_addbytes(const void *buf, int64_t len) {
  // Written as a subtraction so that the check itself cannot overflow.
  if (len < 0 || len > RESPONSE_MAX - response_len) return 0;
  byte_copy(response + response_len, len, buf);
  response_len += len;
  return 1;
}

int response_addname(const unsigned char *d) {
  while (*d) {
    int64_t dlen = dns_domain_length(d);
    for (int64_t i = 0; i < name_num; ++i) {
      if (dns_domain_equal(d, name[i])) {
        const unsigned char ptr[2] = {static_cast<unsigned char>(0xc0 | (name_ptr[i] >> 8)),
                                      static_cast<unsigned char>(name_ptr[i])};
        return response_addbytes(ptr, 2);
      }
    }
    // A name longer than a table entry can only come from a caller's fault;
    // it is written but never remembered.
    if (name_num < kNames && response_len < kPointerLimit && dlen <= kNameBytes) {
      byte_copy(name[name_num], dlen, d);
      name_ptr[name_num] = response_len;
      ++name_num;
    }
    if (!response_addbytes(d, *d + 1)) return 0;
    d += *d + 1;
  }
  // The terminating zero byte of the root label.
  return response_addbytes(d, 1);
}

int response_query(const unsigned char *q, const unsigned char type[2],
                   const unsigned char dclass[2]) {
  // Offsets remembered for an earlier packet would be wrong here, so the name table is cleared
  // along with the length.
  response_len = 0;
  name_num = 0;
  if (!response_addbytes(kHeader.data(), kHeader.size())) return 0;
  if (!response_addname(q)) return 0;
  if (!response_addbytes(type, 2)) return 0;
  if (!response_addbytes(dclass, 2)) return 0;
  // response_tc cuts the packet back to this length.
  tctarget = response_len;
  return 1;
}

int response_rstart(const unsigned char *d, const unsigned char type[2], uint32_t ttl) {
  if (flaghidettl) ttl = 0;
  const unsigned char ttlbytes[4] = {
      static_cast<unsigned char>(ttl >> 24), static_cast<unsigned char>(ttl >> 16),
      static_cast<unsigned char>(ttl >> 8), static_cast<unsigned char>(ttl)};
  // Placeholder that response_rfinish overwrites.
  const unsigned char rdlength[2] = {0, 0};
  if (!response_addname(d)) return 0;
  if (!response_addbytes(type, 2)) return 0;
  if (!response_addbytes(kClassIn, 2)) return 0;
  if (!response_addbytes(ttlbytes, 4)) return 0;
  if (!response_addbytes(rdlength, 2)) return 0;
  dpos = response_len;
  return 1;
}

void response_rfinish(int64_t x) {
  if (dpos >= 2 && dpos <= response_len) {
    int64_t rdlen = response_len - dpos;
    response[dpos - 2] = static_cast<unsigned char>(rdlen >> 8);
    response[dpos - 1] = static_cast<unsigned char>(rdlen);
  }
  // Only the answer, authority and additional count offsets (6, 8, 10) are bumped.
  if (x != RESPONSE_ANSWER && x != RESPONSE_AUTHORITY && x != 10) return;
  // A 16-bit big-endian increment: when the low byte wraps to 0, the carry goes to the high byte,
  // so 0x00ff becomes 0x0100.
  if (!++response[x + 1]) ++response[x];
}

int response_cname(const unsigned char *c, const unsigned char *d, uint32_t ttl) {
  if (!response_rstart(c, kTypeCname, ttl)) return 0;
  if (!response_addname(d)) return 0;
  response_rfinish(RESPONSE_ANSWER);
  return 1;
}

void response_nxdomain() {
  // Sets rcode 3 (name error) and the authoritative-answer bit.
  response[3] |= 3;
  response[2] |= 4;
}

void response_servfail() { response[3] |= 2; }

void response_id(const unsigned char id[2]) {
  response[0] = id[0];
  response[1] = id[1];
}

// Sets the TC bit, removes all records, and zeroes the three record counts in bytes 6 to 11.
void response_tc() {
  response[2] |= 2;
  response_len = tctarget;
  byte_zero(response + 6, 6);
}

void response_hidettl() { flaghidettl = 1; }
