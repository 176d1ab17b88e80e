/*
 * Exercises openreadclose, open_read and open_trunc against real files in a fresh temporary
 * directory that the fixture creates for each test and removes afterwards. The Files fixture owns
 * one stralloc, sa, freed in TearDown, and its helpers path, put and got build paths, write files
 * and read sa back as a string. The tests cover missing paths, whole-file reads at many chunk
 * sizes, directories, permission failure in a child without privileges, a FIFO whose writer stays
 * open, descriptor flags, and the mode of new files under different umasks.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/open_read.h"
#include "lib/open_trunc.h"
#include "lib/openreadclose.h"
#include "lib/stralloc.h"

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornex_files_test_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, and a failed ASSERT here stops the test before it
    // runs.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Reachable by the unprivileged child of the permission test.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    stralloc_free(&sa);
    fs::remove_all(dir);
  }
  std::string path(const char *name) const { return dir + "/" + name; }
  void put(const char *name, const std::string &data) const {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any read.
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string got() const {
    return std::string(reinterpret_cast<const char *>(sa.bytes), static_cast<size_t>(sa.length));
  }
  std::string dir;
  // Starts value-initialised, with no buffer until a call grows it.
  stralloc sa{};
};

TEST_F(Files, OpenReadclose_MissingFileLeavesStringUntouched) {
  ASSERT_TRUE(stralloc_copys(&sa, "keep"));
  // The saved pointer shows that a missing file neither reallocates nor changes sa; a missing file
  // returns 0, unlike the -1 of other failures.
  unsigned char *before = sa.bytes;
  EXPECT_EQ(openreadclose(path("missing").c_str(), &sa, 64), 0);
  EXPECT_EQ(sa.bytes, before);
  EXPECT_EQ(got(), "keep");
  // A missing directory on the way is just as missing.
  EXPECT_EQ(openreadclose(path("nodir/file").c_str(), &sa, 64), 0);
  EXPECT_EQ(got(), "keep");
}

TEST_F(Files, OpenReadclose_ReadsWholeFileReplacingOldContents) {
  std::string data;
  // 10000 bytes of varied values, so small chunk sizes need many reads.
  for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 7 + i / 256);
  put("data", data);
  put("empty", "");
  // Negative and zero chunk sizes are included, and each is still expected to read the whole file.
  for (int64_t chunk : {int64_t{-5}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{7},
                        int64_t{4096}, int64_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    // Refilled each round so the test can see that old contents are replaced, not appended to.
    ASSERT_TRUE(stralloc_copys(&sa, "old contents"));
    EXPECT_EQ(openreadclose(path("data").c_str(), &sa, chunk), 1);
    EXPECT_EQ(got(), data);
    EXPECT_EQ(openreadclose(path("empty").c_str(), &sa, chunk), 1);
    // An empty file returns 1 with length 0, which is distinct from a missing file.
    EXPECT_EQ(sa.length, 0);
  }
}

TEST_F(Files, OpenReadclose_DirectoryIsAFailure) {
  ASSERT_TRUE(stralloc_copys(&sa, "x"));
  errno = 0;
  // A directory is a failure with errno EISDIR, not a missing file.
  EXPECT_EQ(openreadclose(dir.c_str(), &sa, 32), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(Files, OpenReadclose_UnreadableFileIsAFailure) {
  put("secret", "root only");
  ASSERT_EQ(chmod(path("secret").c_str(), 0600), 0);
  // Root reads everything: try as nobody in a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // setgid comes first because after setuid the process could no longer change its group; exit
    // code 2 marks failed privilege dropping and leads to the skip below.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    stralloc s{};
    errno = 0;
    int r = openreadclose(path("secret").c_str(), &s, 32);
    // The child reports success only for -1 together with EACCES.
    _exit(r == -1 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop privileges";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Files, OpenReadclose_WaitsOnAnEmptyPipeUntilEnd) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  // Read-write keeps a writer present while the file is read.
  int w = open(path("fifo").c_str(), O_RDWR);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "abc", 3), 3);
  // This thread is the only writer; it adds def after a delay and then closes, so end of file
  // arrives only after that. Since open_read gives a nonblocking descriptor, the result shows
  // openreadclose waits on the empty pipe instead of failing.
  std::thread late([w] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)!write(w, "def", 3);
    close(w);
  });
  EXPECT_EQ(openreadclose(path("fifo").c_str(), &sa, 32), 1);
  late.join();
  EXPECT_EQ(got(), "abcdef");
}

TEST_F(Files, OpenRead_Flags) {
  put("f", "x");
  int fd = open_read(path("f").c_str());
  ASSERT_GE(fd, 0);
  // Masks the access mode and O_NONBLOCK only, ignoring any other status flags.
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY | O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  errno = 0;
  EXPECT_EQ(open_read(path("missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, OpenTrunc_EmptiesExistingFile) {
  put("f", "some old bytes");
  int fd = open_trunc(path("f").c_str());
  ASSERT_GE(fd, 0);
  // O_APPEND is in the mask so the check also proves it is not set.
  EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK | O_APPEND), O_WRONLY | O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fs::file_size(path("f")), 0u);
  ASSERT_EQ(write(fd, "new", 3), 3);
  close(fd);
  EXPECT_EQ(fs::file_size(path("f")), 3u);
}

TEST_F(Files, OpenTrunc_NewFileModeFollowsUmask) {
  struct Case {
    mode_t mask;
    mode_t mode;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}, {0777, 0}};
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mask);
    std::string p = dir + "/new" + std::to_string(i++);
    mode_t old = umask(c.mask);
    int fd = open_trunc(p.c_str());
    // Restores the umask right away so it cannot affect later cases or tests.
    umask(old);
    ASSERT_GE(fd, 0);
    close(fd);
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // 07777 keeps the permission and special bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

}  // namespace
