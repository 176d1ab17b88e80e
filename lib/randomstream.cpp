#include "lib/randomstream.h"

#include <sodium/crypto_stream_chacha20.h>

#include "lib/byte.h"
#include "lib/purge.h"
#include "lib/randombytes.h"

namespace {

constexpr int64_t kKey = crypto_stream_chacha20_KEYBYTES;
constexpr int64_t kBlock = 512;  // key for the next refill, then output
constexpr uint32_t kReseed = 8192;  // refills between fresh kernel keys
static_assert(kKey == 32 && kBlock > 2 * kKey);

unsigned char block[kBlock];
int64_t used = kBlock;  // bytes of block consumed; all at first
uint32_t refills = 0;

void refill() {
  unsigned char key[kKey];
  if (refills % kReseed == 0) {
    randombytes_internal_void_voidstar_longlong(key, kKey);
  } else {
    byte_copy(key, kKey, block);
  }
  ++refills;
  static const unsigned char nonce[crypto_stream_chacha20_NONCEBYTES] = {};
  crypto_stream_chacha20(block, kBlock, nonce, key);
  purge(key, kKey);
  // The first bytes key the next refill and are never handed out.
  used = kKey;
}

}  // namespace

void randomstream_bytes(void *buf, int64_t n) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    if (used == kBlock) refill();
    int64_t take = kBlock - used;
    if (take > n) take = n;
    byte_copy(p, take, block + used);
    purge(block + used, take);
    used += take;
    p += take;
    n -= take;
  }
}

uint64_t randomstream_u64() {
  unsigned char x[8];
  randomstream_bytes(x, 8);
  uint64_t v = 0;
  for (unsigned char c : x) v = v << 8 | c;
  purge(x, 8);
  return v;
}
