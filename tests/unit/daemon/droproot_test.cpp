// Privilege drop: every case runs in a forked child, so this process keeps
// its root directory and its ids.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/droproot.h"

namespace {

// Handed to droproot and expected at the start of every fatal message on the child's stderr.
constexpr const char *PREFIX = "vornex: fatal: ";

// Environment for the child; a null field is removed from the environment rather than set to a
// value.
struct Env {
  const char *root;  // null: unset
  const char *gid;
  const char *uid;
};

struct Outcome {
  int status = -1;  // exit status, or -1 when not a normal exit
  std::string err;
};

// Forks; the child sets ROOT, GID and UID as given, runs before(), clears
// errno, calls droproot and then after(), whose result is its exit status.
Outcome run(const Env &env, const std::function<void()> &before, const std::function<int()> &after) {
  // The child's stderr is moved onto this pipe so that the parent can read every message droproot
  // prints.
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 2);
    close(fds[1]);
    // Overwrite 1 replaces any value inherited from the test process, and a null value unsets the
    // variable.
    auto set = [](const char *name, const char *value) {
      if (value) setenv(name, value, 1);
      else unsetenv(name);
    };
    set("ROOT", env.root);
    set("GID", env.gid);
    set("UID", env.uid);
    before();
    droproot(PREFIX);
    // Reached only if droproot returns. _exit skips the atexit handlers and stream flushes that
    // belong to the test process.
    _exit(after());
  }
  // The parent must close its copy of the write end, or the read loop would never see end of file.
  close(fds[1]);
  Outcome o;
  char buf[512];
  // Reads until the child's write end closes, which happens when the child exits; EINTR is retried
  // and any other error ends the loop.
  for (;;) {
    const ssize_t r = read(fds[0], buf, sizeof buf);
    if (r > 0) {
      o.err.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int ws = 0;
  // status stays -1 when fork failed or when the child did not exit normally, for example when it
  // was killed by a signal.
  if (pid > 0 && waitpid(pid, &ws, 0) == pid && WIFEXITED(ws)) o.status = WEXITSTATUS(ws);
  return o;
}

// nothing leaves errno at 0 so that no error text is appended to the message; returned makes the
// child exit 0 if droproot returns.
const std::function<void()> nothing = [] { errno = 0; };
const std::function<int()> returned = [] { return 0; };

class DropRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // droproot chroots and changes ids, which needs root.
    if (getuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/vornex-droproot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // mkdtemp creates the directory as 0700; 0755 lets the dropped ids still search it, which the
    // access check in verify needs.
    ASSERT_EQ(chmod(tmpl, 0755), 0);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(DropRoot, FailureMessagesAndStatus) {
  const std::string root = dir_;
  const std::string missing = dir_ + "/missing";
  struct Case {
    Env env;
    std::string message;
  };
  // Each case breaks one variable, in the order droproot reads them. Values that parse but fall
  // outside the id range, such as -1 or 4294967296, give bad; text with no number, and a value too
  // large to parse, give unable to parse.
  const std::vector<Case> cases = {
      {{nullptr, "1", "1"}, "$ROOT not set\n"},
      {{missing.c_str(), "1", "1"}, "unable to chdir to " + missing + ": file does not exist\n"},
      {{root.c_str(), nullptr, "1"}, "$GID not set\n"},
      {{root.c_str(), "", "1"}, "unable to parse $GID: invalid argument\n"},
      {{root.c_str(), "abc", "1"}, "unable to parse $GID: invalid argument\n"},
      {{root.c_str(), "-1", "1"}, "bad $GID\n"},
      {{root.c_str(), "4294967296", "1"}, "bad $GID\n"},
      {{root.c_str(), "99999999999999999999", "1"}, "unable to parse $GID: invalid argument\n"},
      {{root.c_str(), "65533", nullptr}, "$UID not set\n"},
      {{root.c_str(), "65533", "abc"}, "unable to parse $UID: invalid argument\n"},
      {{root.c_str(), "65533", "-1"}, "bad $UID\n"},
      {{root.c_str(), "65533", "-9223372036854775808"}, "bad $UID\n"},
      {{root.c_str(), "65533", "4294967296"}, "bad $UID\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome o = run(c.env, nothing, returned);
    // 111 is the exit status expected from every failure.
    EXPECT_EQ(o.status, 111);
    EXPECT_EQ(o.err, PREFIX + c.message);
  }
}

TEST_F(DropRoot, MessageCarriesAnEarlierErrorCode) {
  // An errno already set before droproot runs shows up as the text after the message, so a nonzero
  // errno is appended as its description.
  const Outcome o = run({nullptr, "1", "1"}, [] { errno = EACCES; }, returned);
  EXPECT_EQ(o.status, 111);
  EXPECT_EQ(o.err, std::string(PREFIX) + "$ROOT not set: access denied\n");
}

TEST_F(DropRoot, ChrootRefusedWithoutPrivilege) {
  // Dropping to 65534 first removes the privilege that chroot needs; status 90 marks a failure of
  // this setup rather than of droproot.
  const Outcome o = run({dir_.c_str(), "1", "1"},
                        [] {
                          if (setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
                          errno = 0;
                        },
                        returned);
  EXPECT_EQ(o.status, 111);
  EXPECT_EQ(o.err, std::string(PREFIX) + "unable to chroot to " + dir_ + ": permission denied\n");
}

TEST_F(DropRoot, GroupTheKernelRefuses) {
  // 4294967295 passes the range test and is handed to the system, which
  // refuses it as a group id.
  const Outcome o = run({dir_.c_str(), "4294967295", "1"}, nothing, returned);
  EXPECT_EQ(o.status, 111);
  // Only the prefix is compared: rfind at position 0 returns 0 exactly when o.err starts with it.
  EXPECT_EQ(o.err.rfind(std::string(PREFIX) + "unable to setgid", 0), 0u) << o.err;
}

TEST_F(DropRoot, SuccessfulDrop) {
  {
    // The marker must be visible at / after the drop, which shows that the child runs inside this
    // directory.
    std::FILE *f = std::fopen((dir_ + "/marker").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  // The directory's device and inode, which / must match in the child.
  struct stat want{};
  ASSERT_EQ(stat(dir_.c_str(), &want), 0);
  // Exit status 0 only when everything holds; another value names the check.
  auto verify = [&want](uid_t uid, gid_t gid) {
    return [&want, uid, gid] {
      if (getuid() != uid || geteuid() != uid) return 10;
      if (getgid() != gid || getegid() != gid) return 11;
      gid_t groups[4];
      // Exactly one supplementary group must remain, and it must be the new gid.
      if (getgroups(4, groups) != 1 || groups[0] != gid) return 12;
      struct stat now{};
      if (stat("/", &now) != 0 || now.st_dev != want.st_dev || now.st_ino != want.st_ino) return 13;
      char cwd[64];
      if (!getcwd(cwd, sizeof cwd) || std::string(cwd) != "/") return 14;
      if (access("/marker", F_OK) != 0) return 15;
      if (chroot("/") == 0) return 16;  // no privilege left
      return 0;
    };
  };
  // GID and UID differ, so setgid and setuid being given each other's value would be caught.
  Outcome o = run({dir_.c_str(), "65533", "65532"}, nothing, verify(65532, 65533));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // A number followed by other characters is read as the number.
  o = run({dir_.c_str(), "65533x", "12a"}, nothing, verify(12, 65533));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
}

}  // namespace
