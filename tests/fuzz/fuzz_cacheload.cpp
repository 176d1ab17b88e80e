// Loads arbitrary bytes as the cache dump into a small cache, then looks up
// every key the input holds: the loader must stay inside the file, every hit
// must be the newest record stored under its key, and no record with a
// private key (0x00 0xfc, 0x00 0xff) may be loaded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cache/cache.h"

namespace {

constexpr int64_t kNow = 1700000000;
constexpr int64_t kCacheSize = 4096;

uint32_t le32(const uint8_t *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t le56(const uint8_t *p) {
  uint64_t u = 0;
  for (int i = 6; i >= 0; --i) u = (u << 8) | p[i];
  return u;
}

void check(bool ok) {
  if (!ok) std::abort();
}

bool privatekey(const std::string &k) {
  return k.size() >= 2 && k[0] == 0 && (k[1] == '\xfc' || k[1] == '\xff');
}

struct Record {
  std::string key, data;
  int64_t remaining;
  uint8_t flag;
};

char workdir[] = "/tmp/fuzz-cacheload-XXXXXX";

void cleanup() {
  unlink("dump/dnsdata");
  rmdir("dump");
  rmdir(workdir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!mkdtemp(workdir) || chdir(workdir) != 0 || mkdir("dump", 0700) != 0) std::abort();
  std::atexit(cleanup);
  cache_testing_clock(kNow);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t len) {
  // A new file each time: truncating one in place makes some file systems
  // flush it on close.
  unlink("dump/dnsdata");
  int fd = open("dump/dnsdata", O_WRONLY | O_CREAT | O_EXCL, 0600);
  check(fd >= 0);
  check(write(fd, in, len) == static_cast<ssize_t>(len));
  close(fd);

  check(cache_init(kCacheSize) == 1);
  check(cache_load() == 0);
  cache_testing_state st;
  cache_testing_get(&st);
  const uint64_t ring = st.size - st.hsize;

  // The records the loader must have stored, in file order.
  std::vector<Record> all;
  std::map<std::string, size_t> newest;  // key -> index of its newest stored record
  std::vector<std::string> refused;
  size_t pos = 0;
  while (pos + 16 <= len) {
    uint64_t k = le32(in + pos), d = le32(in + pos + 4);
    if (pos + 16 + k + d > len) break;
    Record r{std::string(reinterpret_cast<const char *>(in + pos + 16), k),
             std::string(reinterpret_cast<const char *>(in + pos + 16 + k), d),
             static_cast<int64_t>(le56(in + pos + 8)) - kNow, in[pos + 15]};
    if (privatekey(r.key)) {
      refused.push_back(r.key);
    } else if (r.remaining > 0 && k <= 1000 && d <= 1000000 && 20 + k + d <= ring) {
      newest[r.key] = all.size();
      all.push_back(r);
    }
    pos += 16 + k + d;
  }

  for (const auto &[key, index] : newest) {
    const Record &r = all[index];
    uint64_t dlen = 0;
    int64_t ttl = 0;
    uint8_t flag = 0;
    unsigned char *p = cache_get(key.data(), static_cast<int64_t>(key.size()), &dlen, &ttl, &flag);
    if (p) {
      check(dlen == r.data.size() && std::memcmp(p, r.data.data(), dlen) == 0);
      check(flag == r.flag);
      check(ttl == (r.remaining < 604800 ? r.remaining : 604800));
    } else {
      // The newest record of the file is always still in the cache.
      check(index + 1 != all.size());
    }
  }
  for (const std::string &key : refused) {
    uint64_t dlen = 0;
    int64_t ttl = 0;
    check(!cache_get(key.data(), static_cast<int64_t>(key.size()), &dlen, &ttl, nullptr));
  }
  return 0;
}
