// buffer_* and writeall.
#include "lib/buffer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/writeall.h"

namespace {

// Records every call of the write function; optionally writes at most
// `partial` bytes per call, or fails the next `failures` calls with `error`.
struct Recorder {
  // Each entry is the length asked for, before any partial trimming.
  std::vector<int64_t> calls;
  std::string data;
  // 0 means no limit on bytes per call.
  int64_t partial = 0;
  int failures = 0;
  int error = 0;
};
// The write function has no context argument, so it reaches the recorder through this global; it
// must be set before any buffer using recording_op writes.
Recorder *rec = nullptr;

int64_t recording_op(int fd, const void *p, int64_t n) {
  // Every buffer here uses 42, which confirms the buffer passes its own fd to the write function.
  EXPECT_EQ(fd, 42);
  rec->calls.push_back(n);
  if (rec->failures > 0) {
    --rec->failures;
    errno = rec->error;
    return -1;
  }
  if (rec->partial > 0 && n > rec->partial) n = rec->partial;
  rec->data.append(static_cast<const char *>(p), static_cast<size_t>(n));
  return n;
}

std::string pattern(size_t n, char base = 'a') {
  std::string s;
  // Cycling letters make lost, repeated or shifted bytes show up when data is compared.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(base + i % 26));
  return s;
}

struct BufferTest : ::testing::Test {
  Recorder r;
  unsigned char space[256];
  buffer b{};
  void SetUp() override {
    rec = &r;
    buffer_init(&b, recording_op, 42, space, sizeof space);
  }
  void TearDown() override { rec = nullptr; }
};

TEST_F(BufferTest, StagesSmallPiecesAndWritesLargeOnesDirectly) {
  std::string s300 = pattern(300), s200 = pattern(200, 'A'), s100 = pattern(100);
  // 300 exceeds the 256-byte area, so it is written in one direct call and nothing is staged.
  ASSERT_EQ(buffer_put(&b, s300.data(), 300), 0);
  EXPECT_EQ(r.calls, std::vector<int64_t>{300});
  EXPECT_EQ(b.pending, 0);
  ASSERT_EQ(buffer_put(&b, s200.data(), 200), 0);
  EXPECT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(b.pending, 200);
  // 200 staged + 100 = 300 doesn't fit in 256, so the staged 200 is written first and the 100 is
  // then staged.
  ASSERT_EQ(buffer_put(&b, s100.data(), 100), 0);
  EXPECT_EQ(r.calls, (std::vector<int64_t>{300, 200}));
  EXPECT_EQ(b.pending, 100);
  ASSERT_EQ(buffer_flush(&b), 0);
  ASSERT_EQ(buffer_flush(&b), 0);  // nothing staged: no call
  EXPECT_EQ(r.calls, (std::vector<int64_t>{300, 200, 100}));
  EXPECT_EQ(r.data, s300 + s200 + s100);
}

TEST_F(BufferTest, DirectWritesUseChunksAndStageTheRemainder) {
  std::string big = pattern(20000);
  ASSERT_EQ(buffer_put(&b, "x", 1), 0);
  // Trace: the staged "x" is written first. Then 20000 - 8192 - 8192 = 3616 remain, still over
  // 256, so they go in one more direct call.
  ASSERT_EQ(buffer_put(&b, big.data(), 20000), 0);
  // Flush of the staged byte, then 8192-byte chunks until at most 256 remain.
  EXPECT_EQ(r.calls, (std::vector<int64_t>{1, 8192, 8192, 3616}));
  EXPECT_EQ(b.pending, 0);
  r.calls.clear();
  // 16500 - 2 * 8192 = 116, which fits the area and stays staged.
  ASSERT_EQ(buffer_put(&b, big.data(), 16500), 0);
  EXPECT_EQ(r.calls, (std::vector<int64_t>{8192, 8192}));
  EXPECT_EQ(b.pending, 116);
  ASSERT_EQ(buffer_flush(&b), 0);
  EXPECT_EQ(r.data, "x" + big + big.substr(0, 16500));

  // A staging area larger than 8192 bytes sets the chunk size.
  std::vector<unsigned char> large(10000);
  // With a 10000-byte area, one 10000-byte write leaves exactly 10000, which fills the area and is
  // staged.
  buffer_init(&b, recording_op, 42, large.data(), 10000);
  r.calls.clear();
  ASSERT_EQ(buffer_put(&b, big.data(), 20000), 0);
  EXPECT_EQ(r.calls, (std::vector<int64_t>{10000}));
  EXPECT_EQ(b.pending, 10000);
}

TEST_F(BufferTest, PartialWritesAndRetriesContinue) {
  // Short writes of 7 bytes and two EINTR failures are retried until all 300 bytes arrive, so put
  // still returns 0.
  r.partial = 7;
  r.failures = 2;
  r.error = EINTR;
  std::string s = pattern(300);
  ASSERT_EQ(buffer_put(&b, s.data(), 300), 0);
  EXPECT_EQ(r.data, s);
  r.failures = 1;
  // EAGAIN is retried as well.
  r.error = EAGAIN;
  ASSERT_EQ(buffer_puts(&b, "hello"), 0);
  ASSERT_EQ(buffer_flush(&b), 0);
  EXPECT_EQ(r.data, s + "hello");
}

TEST_F(BufferTest, HardErrorReportedAndStagedBytesDropped) {
  ASSERT_EQ(buffer_puts(&b, "lost"), 0);
  r.failures = 1;
  r.error = EIO;
  errno = 0;
  // EIO is reported, and the staged "lost" is discarded rather than kept for a later flush.
  EXPECT_EQ(buffer_flush(&b), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(b.pending, 0);
  EXPECT_EQ(buffer_flush(&b), 0);
  EXPECT_EQ(r.data, "");
  r.failures = 1;
  std::string s = pattern(300);
  // A failing direct write reports the error too.
  EXPECT_EQ(buffer_put(&b, s.data(), 300), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(BufferTest, AlignedPutsFillTheAreaBeforeEachWrite) {
  std::string s = pattern(1000);
  ASSERT_EQ(buffer_putsalign(&b, "0123456789"), 0);
  ASSERT_EQ(buffer_putalign(&b, s.data(), 1000), 0);
  ASSERT_EQ(buffer_flush(&b), 0);
  // Each write waits until the 256-byte area is full: 10 + 246 gives the first 256, then two more
  // 256s, and the rest, 1000 - 246 - 512 = 242, goes out at flush.
  EXPECT_EQ(r.calls, (std::vector<int64_t>{256, 256, 256, 242}));
  EXPECT_EQ(r.data, "0123456789" + s);
}

TEST_F(BufferTest, PutflushWritesStagedThenGiven) {
  ASSERT_EQ(buffer_puts(&b, "ab"), 0);
  ASSERT_EQ(buffer_putflush(&b, "cde", 3), 0);
  ASSERT_EQ(buffer_putsflush(&b, "fg"), 0);
  EXPECT_EQ(r.calls, (std::vector<int64_t>{2, 3, 2}));
  EXPECT_EQ(r.data, "abcdefg");
  EXPECT_EQ(b.pending, 0);
}

TEST_F(BufferTest, BadArgumentsAndCorruptState) {
  // Clears errno after each check so a stale EINVAL can't pass the next one.
  auto einval = [](int rc) {
    bool ok = rc == -1 && errno == EINVAL;
    errno = 0;
    return ok;
  };
  ASSERT_EQ(buffer_puts(&b, "ab"), 0);
  EXPECT_TRUE(einval(buffer_put(&b, nullptr, 1)));
  EXPECT_TRUE(einval(buffer_put(&b, "x", -1)));
  EXPECT_TRUE(einval(buffer_puts(&b, nullptr)));
  // A null pointer is rejected even with length 0.
  EXPECT_TRUE(einval(buffer_putalign(&b, nullptr, 0)));
  EXPECT_TRUE(einval(buffer_putsalign(&b, nullptr)));
  // The argument checks come before the staged "ab" is flushed.
  EXPECT_TRUE(r.calls.empty());  // nothing written before the check
  // putflush flushes first, then checks.
  EXPECT_TRUE(einval(buffer_putflush(&b, nullptr, 1)));
  EXPECT_EQ(r.data, "ab");
  EXPECT_TRUE(einval(buffer_putsflush(&b, nullptr)));

  // Negative pending, pending beyond the area, and pending with a null area are all rejected as
  // EINVAL.
  b.pending = -3;
  EXPECT_TRUE(einval(buffer_flush(&b)));
  b.pending = 300;  // beyond the area
  EXPECT_TRUE(einval(buffer_put(&b, "x", 1)));
  b.pending = 5;
  b.space = nullptr;
  EXPECT_TRUE(einval(buffer_flush(&b)));
  // With no staging area at all, puts go straight through.
  buffer_init(&b, recording_op, 42, nullptr, 0);
  r.calls.clear();
  ASSERT_EQ(buffer_puts(&b, "abc"), 0);
  ASSERT_EQ(buffer_putsalign(&b, "def"), 0);
  EXPECT_EQ(r.calls, (std::vector<int64_t>{3, 3}));
}

TEST(Buffer2, IsReadyOnDescriptorTwo) {
  ASSERT_NE(buffer_2, nullptr);
  EXPECT_EQ(buffer_2->fd, 2);
  EXPECT_EQ(buffer_2->spacelen, 256);
  EXPECT_NE(buffer_2->space, nullptr);
  EXPECT_EQ(buffer_2->pending, 0);
  EXPECT_EQ(buffer_2->op, &buffer_unixwrite);

  // The staging behaviour on buffer_2 itself, with its write function
  // swapped for the recorder.
  Recorder r;
  rec = &r;
  // buffer_2 is restored by value afterwards, so later output to descriptor 2 is unaffected.
  buffer saved = *buffer_2;
  buffer_2->fd = 42;
  buffer_2->op = recording_op;
  std::string s300 = pattern(300), s200 = pattern(200), s100 = pattern(100);
  EXPECT_EQ(buffer_put(buffer_2, s300.data(), 300), 0);
  EXPECT_EQ(buffer_2->pending, 0);
  EXPECT_EQ(buffer_put(buffer_2, s200.data(), 200), 0);
  EXPECT_EQ(buffer_2->pending, 200);
  EXPECT_EQ(buffer_put(buffer_2, s100.data(), 100), 0);
  EXPECT_EQ(buffer_2->pending, 100);
  EXPECT_EQ(r.calls, (std::vector<int64_t>{300, 200}));
  // Drops the 100 staged bytes so they never reach the real descriptor 2.
  buffer_2->pending = 0;
  *buffer_2 = saved;
  rec = nullptr;
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

TEST(Writeall, ZeroLengthMakesNoCall) {
  // Zero or negative lengths return 0 without touching the descriptor; the EBADF below shows a
  // length of 1 does make the call.
  EXPECT_EQ(writeall(-1, "x", 0), 0);
  EXPECT_EQ(writeall(-1, nullptr, -5), 0);
  errno = 0;
  EXPECT_EQ(writeall(-1, "x", 1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(Writeall, WaitsOnFullNonBlockingPipe) {
  Pipe p;
  ASSERT_EQ(fcntl(p.fd[1], F_SETFL, fcntl(p.fd[1], F_GETFL) | O_NONBLOCK), 0);
  // Fill the pipe completely first.
  std::string chunk(4096, 'f');
  int64_t prefill = 0;
  // Writes until the pipe is full, which shows up as EAGAIN; the bound only guards against endless
  // looping.
  for (int i = 0; i < 10000; ++i) {
    ssize_t w = write(p.fd[1], chunk.data(), chunk.size());
    if (w < 0) break;
    prefill += w;
  }
  ASSERT_EQ(errno, EAGAIN);
  std::string data = pattern(3 * 1048576 + 123);

  std::string got;
  std::thread reader([&] {
    // Drain slowly at first so that the writer meets a full pipe repeatedly.
    std::vector<char> buf(65536);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reader must also drain the prefill bytes, and it keeps them out of got.
    int64_t want = prefill + static_cast<int64_t>(data.size());
    int64_t total = 0;
    while (total < want && std::chrono::steady_clock::now() < deadline) {
      // The first 200000 bytes after the prefill are read 4 KiB per millisecond, so writeall keeps
      // meeting a full pipe.
      if (total < prefill + 200000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ssize_t n = read(p.fd[0], buf.data(), total < prefill + 200000 ? 4096 : buf.size());
      if (n <= 0) break;
      total += n;
      // skip is how much of this read is still prefill; for example prefill 65536, 61440 read
      // before and n 8192 gives skip 4096, so only the last 4096 bytes are kept.
      int64_t skip = prefill - (total - n);
      if (skip < n) got.append(buf.data() + (skip > 0 ? skip : 0), static_cast<size_t>(n - (skip > 0 ? skip : 0)));
    }
  });
  int rc = writeall(p.fd[1], data.data(), static_cast<int64_t>(data.size()));
  close(p.fd[1]);  // lets the reader see the end even if writeall gave up
  p.fd[1] = -1;
  reader.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
}

TEST(Writeall, HardErrorIsReported) {
  Pipe p;
  close(p.fd[0]);
  p.fd[0] = -1;
  // Ignoring SIGPIPE makes a write to the closed pipe fail with EPIPE instead of ending the
  // process; the old action is restored afterwards.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  errno = 0;
  EXPECT_EQ(writeall(p.fd[1], "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  errno = 0;
  EXPECT_EQ(buffer_unixwrite(p.fd[1], "abc", 3), -1);
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(Writeall, UnixwriteReturnsTheLength) {
  Pipe p;
  // On success buffer_unixwrite returns the byte count written.
  EXPECT_EQ(buffer_unixwrite(p.fd[1], "hello", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(read(p.fd[0], buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "hello");
}

}  // namespace
