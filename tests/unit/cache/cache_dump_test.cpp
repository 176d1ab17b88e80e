// cache_dump, cache_load and cache_clean, each test in a fresh working
// directory.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cachetest.h"

using namespace cachetest;

namespace {

// Fixed clock, so every expiry and ttl in these tests is exact.
constexpr int64_t kNow = 1700000000;

struct Record {
  Bytes key, data;
  uint64_t expiry;
  unsigned char flag;
};

// Writes the 16-byte header read by decode: key length in 4 bytes and data length in 4 bytes, both
// little-endian, then the expiry in 7 bytes and one flag byte. Key "a" with data "first" gives 16
// + 1 + 5 = 22 bytes.
Bytes encode(const Record &r) {
  Bytes b;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(r.key.size(), 4);
  put(r.data.size(), 4);
  put(r.expiry, 7);
  b.push_back(static_cast<char>(r.flag));
  return b + r.key + r.data;
}

// Walks whole records. A record whose lengths run past the end fails the test and stops the walk.
// The final check makes any trailing bytes shorter than a header fail too.
std::vector<Record> decode(const Bytes &file) {
  std::vector<Record> out;
  size_t pos = 0;
  while (pos + 16 <= file.size()) {
    auto *p = reinterpret_cast<const unsigned char *>(file.data() + pos);
    uint32_t k = le32(p), d = le32(p + 4);
    EXPECT_LE(pos + 16 + k + d, file.size()) << "dump ends inside a record";
    if (pos + 16 + k + d > file.size()) break;
    out.push_back({file.substr(pos + 16, k), file.substr(pos + 16 + k, d), le56(p + 8), p[15]});
    pos += 16 + k + d;
  }
  EXPECT_EQ(pos, file.size());
  return out;
}

Bytes slurp(const char *path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void spit(const char *path, const Bytes &content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

bool hidden(const Bytes &key) {
  // Keys the dump must leave out: at least two bytes long, a zero first byte, and 0xfc or 0xff
  // second. So "\0", "\0\xfe" and "\xfc\0" are kept.
  return key.size() >= 2 && key[0] == 0 && (key[1] == '\xfc' || key[1] == '\xff');
}

// In a child process: dumps with files limited to the given size; exits 0
// when the dump fails with EFBIG.
[[noreturn]] void dump_with_file_limit(rlim_t limit) {
  // Without this, passing the file size limit raises SIGXFSZ and kills the child. Ignored, the
  // write fails with EFBIG instead, which the exit code reports.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit r;
  r.rlim_cur = r.rlim_max = limit;
  setrlimit(RLIMIT_FSIZE, &r);
  int rc = cache_dump();
  _exit(rc == -1 && errno == EFBIG ? 0 : 1);
}

class CacheDump : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornex-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A descriptor to the starting directory, for fchdir in TearDown.
    back_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(back_, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // cache_dump writes dump/dnsdata and uses dump/dnsdata.tmp on the way.
    ASSERT_EQ(mkdir("dump", 0700), 0);
    cache_testing_clock(kNow);
    ASSERT_EQ(cache_init(20000), 1);
  }
  void TearDown() override {
    cache_testing_clock(-1);
    EXPECT_EQ(fchdir(back_), 0);
    close(back_);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  int back_ = -1;
};

TEST_F(CacheDump, LeavesOutPrivateKeysAndIsMode0600) {
  // The stale temporary file is larger and mode 0644. After the dump, the final file must be 0600
  // and the temporary name gone, so the dump cannot keep its mode or its leftover bytes.
  spit("dump/dnsdata.tmp", Bytes(100000, 'j'));  // stale, larger, mode 0644
  chmod("dump/dnsdata.tmp", 0644);
  std::vector<Record> all = {
      {Bytes("\0\xfc", 2) + "shared", "k", 0, 1}, {Bytes("\0\xff", 2) + "nx", "", 0, 2},
      {Bytes("\0\xfc", 2), "two", 0, 3},          {Bytes("\0", 1), "one", 0, 4},
      {"", "empty key", 0, 5},                     {Bytes("\0\x01", 2) + "www", "1234", 0, 6},
      {Bytes("\xfc\0", 2), "x", 0, 7},             {Bytes("\0\xfe", 2), "y", 0, 8},
  };
  std::vector<Record> want;
  for (Record &r : all) {
    // The ttl is 50 + flag, so flag 6 stores ttl 56 and is expected back with expiry kNow + 56.
    r.expiry = kNow + 50 + r.flag;
    set(r.key, r.data, 50 + r.flag, r.flag);
    if (!hidden(r.key)) want.push_back(r);
  }
  ASSERT_EQ(cache_dump(), 0);

  struct stat st;
  ASSERT_EQ(stat("dump/dnsdata", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(stat("dump/dnsdata.tmp", &st), 0);
  std::vector<Record> got = decode(slurp("dump/dnsdata"));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key);
    EXPECT_EQ(got[i].data, want[i].data);
    EXPECT_EQ(got[i].expiry, want[i].expiry);
    EXPECT_EQ(got[i].flag, want[i].flag);
  }
}

// 600 random sets over 150 keys, with data up to 119 bytes, wrap the 20000-byte cache several
// times. The dump must hold, oldest first, each live entry that is neither hidden nor followed by
// a live entry with the same key. After a reload 20 seconds later, each surviving answer must come
// back with its ttl 20 lower.
TEST_F(CacheDump, LoadAnswersLikeTheDumpedCache) {
  std::mt19937 rng(7);
  auto pick = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  std::vector<Bytes> keys;
  for (int i = 0; i < 150; ++i) {
    // Key i's second byte is 0xfc when i ends in 0, 0xff when it ends in 1, and 1 otherwise, so a
    // fifth of the keys are hidden.
    Bytes k = Bytes(1, '\0') + static_cast<char>(i % 10 == 0 ? 0xfc : i % 10 == 1 ? 0xff : 1) +
              "name" + std::to_string(i);
    keys.push_back(k);
  }
  for (int i = 0; i < 600; ++i) {  // several wraps, with shadowed entries
    const Bytes &k = keys[pick(keys.size())];
    set(k, Bytes(pick(120), static_cast<char>('a' + pick(26))), 1 + pick(100), pick(200));
  }

  // The dump holds the live entries that answer for their key, oldest first.
  ::testing::AssertionResult ok = ::testing::AssertionSuccess();
  std::vector<Entry> live = check_area(&ok);
  ASSERT_TRUE(ok);
  std::vector<Got> before;
  for (const Bytes &k : keys) before.push_back(get(k));
  // Dumping 20 seconds on makes entries with a ttl of 20 or less expire, and those must not come
  // back.
  cache_testing_clock(kNow + 20);
  ASSERT_EQ(cache_dump(), 0);
  std::vector<Record> dumped = decode(slurp("dump/dnsdata"));
  std::vector<Bytes> livekeys;
  for (size_t i = 0; i < live.size(); ++i) {
    bool shadowed = false;
    // A later live entry with the same key is the one get answers with.
    for (size_t j = i + 1; j < live.size(); ++j) shadowed |= live[j].key == live[i].key;
    if (!hidden(live[i].key) && !shadowed) livekeys.push_back(live[i].key);
  }
  ASSERT_EQ(dumped.size(), livekeys.size());
  for (size_t i = 0; i < dumped.size(); ++i) EXPECT_EQ(dumped[i].key, livekeys[i]);

  // Empties the cache, so every later hit must come from the dump.
  ASSERT_EQ(cache_init(20000), 1);
  ASSERT_EQ(cache_load(), 0);
  int kept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    Got g = get(keys[i]);
    const Got &b = before[i];
    if (b.hit && b.ttl > 20 && !hidden(keys[i])) {
      ++kept;
      ASSERT_TRUE(g.hit) << i;
      EXPECT_EQ(g.data, b.data) << i;
      EXPECT_EQ(g.flag, b.flag) << i;
      EXPECT_EQ(g.ttl, b.ttl - 20) << i;
    } else {
      EXPECT_FALSE(g.hit) << i;
    }
  }
  // Guards against a seed that leaves almost nothing to compare.
  EXPECT_GT(kept, 10);
  EXPECT_TRUE(area_ok());
}

// An entry shadowed by a newer one is not dumped: loading it would revive
// data the cache had replaced once the newer entry expired.
TEST_F(CacheDump, LeavesOutShadowedEntries) {
  set("k", "old", 1000, 1);
  set("k", "new", 10, 2);
  ASSERT_EQ(cache_dump(), 0);
  std::vector<Record> got = decode(slurp("dump/dnsdata"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "new");
  // The surviving "new" entry has expired, and the shadowed "old" entry must stay unreachable
  // after a reload as well.
  cache_testing_clock(kNow + 20);
  EXPECT_FALSE(get("k").hit);
  ASSERT_EQ(cache_init(20000), 1);
  ASSERT_EQ(cache_load(), 0);
  EXPECT_FALSE(get("k").hit);
}

TEST_F(CacheDump, LoadStopsAtFirstIncompleteRecord) {
  std::vector<Record> recs = {
      {"a", "first", kNow + 100, 1},
      {Bytes(1001, 'k'), "key too long", kNow + 100, 2},
      {"b", "", kNow + 30, 3},
      {"expired", "x", kNow, 4},
      {"c", "capped", kNow + 10000000, 5},
  };
  Bytes file;
  for (const Record &r : recs) file += encode(r);
  Bytes last = encode({"d", "last record", kNow + 100, 6});

  // Cut points inside the last record's header, key and data; none, and all.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, last.size() - 1,
                     last.size()}) {
    SCOPED_TRACE("cut " + std::to_string(cut));
    spit("dump/dnsdata", file + last.substr(0, cut));
    ASSERT_EQ(cache_init(20000), 1);
    ASSERT_EQ(cache_load(), 0);
    EXPECT_EQ(get("a").data, "first");
    EXPECT_EQ(get("a").flag, 1);
    Got b = get("b");
    EXPECT_TRUE(b.hit);
    EXPECT_EQ(b.ttl, 30);
    // The 1001-byte key is over the length limit and is skipped. The test looks up a 1000-byte key
    // in case a shortened copy was stored.
    EXPECT_FALSE(get(Bytes(1000, 'k')).hit);
    EXPECT_FALSE(get("expired").hit);
    // A negative flag from get means no entry at all, as against an expired entry, which reports
    // its flag.
    EXPECT_EQ(get("expired").flag, -1);
    // An expiry ten million seconds ahead loads with its ttl capped at 604800.
    EXPECT_EQ(get("c").ttl, 604800);
    EXPECT_EQ(get("d").hit, cut == last.size());
  }

  spit("dump/dnsdata", "");
  ASSERT_EQ(cache_init(20000), 1);
  EXPECT_EQ(cache_load(), 0);
  // An empty dump loads nothing: the writer is still at its fresh position.
  EXPECT_EQ(state().writer, state().hsize);

  // A length word that runs past the end stops the load there.
  Bytes huge = encode({"e", "", kNow + 100, 0});
  // Bytes 4 and 7 set the data length to 0xff0000ff, about 4.28e9, far past the end of the file.
  huge[4] = '\xff';
  huge[7] = '\xff';
  spit("dump/dnsdata", encode({"a", "first", kNow + 100, 1}) + huge + encode(recs[0]));
  ASSERT_EQ(cache_init(20000), 1);
  EXPECT_EQ(cache_load(), 0);
  EXPECT_TRUE(get("a").hit);
  EXPECT_FALSE(get("e").hit);
}

TEST_F(CacheDump, LoadSkipsPrivateKeys) {
  // A planted shared key or servfail marker (0x00 0xfc), or name error
  // (0x00 0xff), is not loaded; the records around it are, with keys that
  // only resemble the private ones.
  std::vector<Record> recs = {
      {Bytes("\0\x01", 2) + "www", "1234", kNow + 100, 1},
      {Bytes("\0\xfc", 2) + Bytes(32, 'p'), Bytes(32, 's'), kNow + 100, 0},
      {Bytes("\0\xfc", 2) + "servfail", "", kNow + 100, 0},
      {Bytes("\0\xff", 2) + "nx", "", kNow + 100, 0},
      {Bytes("\0\xfc", 2), "bare", kNow + 100, 0},
      {Bytes("\0", 1), "one byte", kNow + 100, 2},
      {Bytes("\xfc\0", 2), "swapped", kNow + 100, 3},
      {Bytes("\0\xfe", 2), "near", kNow + 100, 4},
  };
  Bytes file;
  for (const Record &r : recs) file += encode(r);
  spit("dump/dnsdata", file);
  ASSERT_EQ(cache_load(), 0);
  for (const Record &r : recs) {
    SCOPED_TRACE(r.data);
    Got g = get(r.key);
    EXPECT_EQ(g.hit, !hidden(r.key));
    if (g.hit) {
      EXPECT_EQ(g.data, r.data);
    }
  }
  EXPECT_TRUE(area_ok());
}

// With no dump file, cache_load returns 0. Without the dump directory, cache_dump fails with
// ENOENT, while cache_load still returns 0 and leaves the cache empty.
TEST_F(CacheDump, MissingDumpOrDirectory) {
  set("k", "v", 100);
  EXPECT_EQ(cache_load(), 0);  // directory, but no dump
  ASSERT_EQ(rmdir("dump"), 0);
  errno = 0;
  EXPECT_EQ(cache_dump(), -1);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(cache_init(20000), 1);
  EXPECT_EQ(cache_load(), 0);
  EXPECT_EQ(state().writer, state().hsize);
}

TEST_F(CacheDump, UnmappableDumpFails) {
  // A directory in the dump's place can be opened but not read as a file, so cache_load must
  // return -1 with errno set.
  ASSERT_EQ(mkdir("dump/dnsdata", 0700), 0);
  EXPECT_EQ(cache_load(), -1);
  EXPECT_NE(errno, 0);
}

// Two failures: the file size limit stops the write partway, in a child process, and a directory
// blocks the temporary name. Each time dump/dnsdata must keep the previous dump byte for byte.
TEST_F(CacheDump, FailedDumpKeepsThePreviousOne) {
  set("k", "v", 100);
  ASSERT_EQ(cache_dump(), 0);
  const Bytes previous = slurp("dump/dnsdata");
  ASSERT_FALSE(previous.empty());
  for (int i = 0; i < 100; ++i) {
    Bytes key = "n";
    key += std::to_string(i);
    set(key, Bytes(100, 'x'), 100);
  }

  // Fails while writing: the file size limit stops it after some bytes.
  EXPECT_EXIT(dump_with_file_limit(1000), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(slurp("dump/dnsdata"), previous);

  // Fails on opening the temporary file.
  std::filesystem::remove("dump/dnsdata.tmp");
  ASSERT_EQ(mkdir("dump/dnsdata.tmp", 0700), 0);
  EXPECT_EQ(cache_dump(), -1);
  EXPECT_EQ(slurp("dump/dnsdata"), previous);
}

TEST_F(CacheDump, CorruptRingEndsTheDump) {
  set("victim", "data", 100);
  set("other", "data", 100);
  EXPECT_EXIT(
      {
        cache_testing_state st = state();
        st.area[st.hsize + 8] = 200;  // the first entry's data now runs past the writer
        (void)cache_dump();
        _exit(0);
      },
      ::testing::ExitedWithCode(111), "");
}

// cache_clean removes the dump and exits 0 without touching the temporary file.
TEST_F(CacheDump, CleanRemovesTheDumpAndExits) {
  set("k", "v", 100);
  ASSERT_EQ(cache_dump(), 0);
  spit("dump/dnsdata.tmp", "left alone");
  EXPECT_EXIT(cache_clean(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(std::filesystem::exists("dump/dnsdata"));
  EXPECT_EQ(slurp("dump/dnsdata.tmp"), "left alone");
}

}  // namespace
