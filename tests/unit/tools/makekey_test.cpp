/*
 * Runs the vornex-makekey binary as a child process and checks its output. Each run picks what the
 * child's stdout is: a pipe, a closed descriptor, or /dev/full. It collects stdout, stderr and the
 * exit status. The tests check the key's format, that two runs give different keys, and that a
 * failed write exits 111 with no output.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/hexparse.h"

namespace {

const char *const makekey = VORNEX_BINARY_DIR "/vornex-makekey";

// closed leaves descriptor 1 unopened in the child; full points it at /dev/full, so every write to
// it fails.
enum class Stdout { pipe, closed, full };

struct Outcome {
  // Stays -1 when the pipes cannot be made and no child is started.
  int status = -1;
  std::string out;
  std::string err;
};

// Appends what is readable on fd; false at end of file.
bool drain(int fd, std::string &to) {
  char buf[4096];
  // End of file (0) and a read error both give false, so the caller stops polling that pipe.
  ssize_t r = read(fd, buf, sizeof buf);
  if (r > 0) to.append(buf, static_cast<size_t>(r));
  return r > 0;
}

Outcome run(Stdout how, std::vector<std::string> args = {}) {
  Outcome result;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], 2);
    if (how == Stdout::pipe) {
      dup2(out[1], 1);
    } else if (how == Stdout::closed) {
      close(1);
    } else {
      int f = open("/dev/full", O_WRONLY);
      // If descriptor 1 was free, open already returned 1, and dup2 plus close would close the
      // very descriptor meant as stdout.
      if (f != 1) {
        dup2(f, 1);
        close(f);
      }
    }
    // Once stdout and stderr are redirected, these originals are closed so that the only open
    // write ends belong to the child's descriptors 1 and 2.
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    std::vector<char *> argv{const_cast<char *>(makekey)};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(makekey, argv.data());
    _exit(127);
  }
  // The parent closes its write ends, or its reads would never reach end of file.
  close(out[1]);
  close(err[1]);
  // Read both pipes to their end, for at most ten seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool outopen = true, erropen = true;
  while ((outopen || erropen) && std::chrono::steady_clock::now() < deadline) {
    // A negative descriptor makes poll skip that entry.
    pollfd p[2] = {{outopen ? out[0] : -1, POLLIN, 0}, {erropen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, 1000) <= 0) continue;
    if (p[0].revents) outopen = drain(out[0], result.out);
    if (p[1].revents) erropen = drain(err[0], result.err);
  }
  // A child still holding a pipe open at the deadline is killed, so waitpid cannot hang.
  if (outopen || erropen) kill(pid, SIGKILL);
  waitpid(pid, &result.status, 0);
  close(out[0]);
  close(err[0]);
  return result;
}

TEST(Makekey, PrintsOneLowercaseHexKey) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"ignored", "-x"}}) {
    Outcome r = run(Stdout::pipe, args);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_EQ(r.err, "");
    // 32 bytes give 64 hex digits, plus the newline.
    ASSERT_EQ(r.out.size(), 65u);
    EXPECT_EQ(r.out[64], '\n');
    for (int i = 0; i < 64; ++i)
      EXPECT_NE(std::string("0123456789abcdef").find(r.out[i]), std::string::npos) << i;
    std::string key = r.out.substr(0, 64);
    unsigned char sk[32];
    EXPECT_EQ(hexparse(sk, 32, key.c_str()), 1);
    // The digits are the bytes, high half first.
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) {
      EXPECT_EQ(key[2 * i], digits[sk[i] >> 4]);
      EXPECT_EQ(key[2 * i + 1], digits[sk[i] & 15]);
    }
  }
}

TEST(Makekey, TwoRunsDiffer) {
  Outcome a = run(Stdout::pipe), b = run(Stdout::pipe);
  ASSERT_EQ(a.out.size(), 65u);
  ASSERT_EQ(b.out.size(), 65u);
  EXPECT_NE(a.out, b.out);
}

TEST(Makekey, FailedWriteExits111Silently) {
  // The trace prints 1 for closed and 2 for full.
  for (Stdout how : {Stdout::closed, Stdout::full}) {
    SCOPED_TRACE(static_cast<int>(how));
    Outcome r = run(how);
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 111);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
