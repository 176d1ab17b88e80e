// die_9 and warn_9. Descriptor 2 is replaced by a SOCK_SEQPACKET socket so
// that every write call arrives as one message and the split is visible.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/buffer.h"
#include "lib/die.h"
#include "lib/warn.h"

namespace {

struct Captured {
  std::vector<std::string> writes;
  int status = -1;
};

// Reads every message from fd until its peer closes (or 10 s pass).
std::vector<std::string> messages(int fd) {
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    struct pollfd x = {fd, POLLIN, 0};
    if (poll(&x, 1, 10000) != 1) break;
    char buf[1024];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.emplace_back(buf, static_cast<size_t>(n));
  }
  return out;
}

// Runs body in a child whose descriptor 2 is a seqpacket socket; collects
// the child's writes to descriptor 2 and its exit status.
template <typename F>
Captured in_child(F body) {
  Captured c;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair";
    return c;
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(sv[0]);
    dup2(sv[1], 2);
    close(sv[1]);
    body();
    _exit(99);  // body was expected not to return
  }
  close(sv[1]);
  c.writes = messages(sv[0]);
  close(sv[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) c.status = status;
  return c;
}

int exitcode(const Captured &c) { return WIFEXITED(c.status) ? WEXITSTATUS(c.status) : -1; }

std::string repeat(char ch, size_t n) { return std::string(n, ch); }

TEST(Die, SplitsAt256AndExitsWithCode) {
  std::string a = repeat('a', 100), b = repeat('b', 150), c = repeat('c', 49);
  Captured got = in_child([&] { die_9(111, a.c_str(), nullptr, b.c_str(), c.c_str(), "\n"); });
  EXPECT_EQ(exitcode(got), 111);
  ASSERT_EQ(got.writes.size(), 2u);
  EXPECT_EQ(got.writes[0].size(), 256u);
  EXPECT_EQ(got.writes[1].size(), 44u);
  EXPECT_EQ(got.writes[0] + got.writes[1], a + b + c + "\n");
}

TEST(Die, ExactMultipleOf256NeedsNoEmptyWrite) {
  std::string s = repeat('z', 512);
  Captured got = in_child([&] { die_9(3, s.c_str()); });
  EXPECT_EQ(exitcode(got), 3);
  ASSERT_EQ(got.writes.size(), 2u);
  EXPECT_EQ(got.writes[0] + got.writes[1], s);
}

TEST(Die, AllNullWritesNothing) {
  Captured got = in_child([] {
    die_9(7, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  EXPECT_EQ(exitcode(got), 7);
  EXPECT_TRUE(got.writes.empty());
  Captured zero = in_child([] { die_9(0, "", ""); });
  EXPECT_EQ(exitcode(zero), 0);
  EXPECT_TRUE(zero.writes.empty());
}

TEST(Die, SkipsExitHandlersAndLeavesBuffer2Unflushed) {
  Captured got = in_child([] {
    std::atexit([] { (void)!write(2, "atexit", 6); });
    buffer_puts(buffer_2, "staged ");
    die_9(111, "vornex: fatal: ", "x", "\n");
  });
  EXPECT_EQ(exitcode(got), 111);
  ASSERT_EQ(got.writes.size(), 1u);
  EXPECT_EQ(got.writes[0], "vornex: fatal: x\n");
}

TEST(Die, WritesTheWholeLinesWaitingInBuffer2First) {
  // Log lines staged by a batching writer leave before the message; the
  // line not yet ended stays behind.
  Captured got = in_child([] {
    buffer_puts(buffer_2, "one\ntwo\npart");
    die_9(111, "vornex: fatal: ", "x", "\n");
  });
  EXPECT_EQ(exitcode(got), 111);
  std::vector<std::string> want = {"one\ntwo\n", "vornex: fatal: x\n"};
  EXPECT_EQ(got.writes, want);
}

TEST(Warn, NinePiecesInOrderAndSplit) {
  Captured got = in_child([] {
    warn_9("1", "2", "3", "4", "5", "6", "7", "8", "9");
    warn_9(nullptr, "a", nullptr, "b");
    std::string s(300, 'w');
    warn_9(s.c_str());
    _exit(0);
  });
  EXPECT_EQ(exitcode(got), 0);
  std::vector<std::string> want = {"123456789", "ab", std::string(256, 'w'), std::string(44, 'w')};
  EXPECT_EQ(got.writes, want);
}

}  // namespace
