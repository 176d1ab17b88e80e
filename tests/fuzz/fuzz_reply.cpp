// Feeds arbitrary upstream replies to the query engine's response
// processing: a question is started against a configured server, then the
// input is handed over as the reply of its transmission. The engine must
// never crash or read outside the packet, and must end in 1, 0 or -1.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>

#include "answers/roots.h"
#include "cache/cache.h"
#include "lib/buffer.h"
#include "query/query.h"

namespace {
query q;
const unsigned char name[] = "\003www\007example\003com";
const unsigned char type_a[2] = {0, 1};
const unsigned char type_any[2] = {0, 255};
const unsigned char class_in[2] = {0, 1};
const unsigned char outgoing[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char dir[] = "/tmp/vornex-fuzz-reply.XXXXXX";
  if (!mkdtemp(dir)) abort();
  if (chdir(dir) != 0) abort();
  mkdir("servers", 0755);
  FILE *f = fopen("servers/@", "w");
  if (!f) abort();
  fputs("127.0.0.1\n", f);
  fclose(f);
  f = fopen("servers/example.com", "w");
  if (!f) abort();
  fputs("127.0.0.1\n", f);
  fclose(f);
  if (!roots_init(nullptr)) abort();
  // Log lines would drown the fuzzer's own output.
  buffer_2->fd = open("/dev/null", O_WRONLY);
  static const unsigned char discard[2] = {0, 9};
  query_remoteport(discard);
  query_minttl(0);
  unsigned char sk[48] = {1};
  query_init(sk);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The first byte picks the question type; the rest is the reply.
  // A fresh cache each run, so the question always goes upstream.
  if (!cache_init(16384)) abort();
  const unsigned char *type = (size && (data[0] & 1)) ? type_any : type_a;
  if (query_start(&q, name, type, class_in, outgoing) != 0) return 0;
  // Copy into a block of exactly the input's size so reads past it are caught.
  int64_t len = size ? static_cast<int64_t>(size) - 1 : 0;
  unsigned char *packet = static_cast<unsigned char *>(malloc(len ? len : 1));
  if (len) memcpy(packet, data + 1, len);
  int r = query_testing_reply(&q, packet, len);
  free(packet);
  if (r != 1 && r != 0 && r != -1) abort();
  return 0;
}
