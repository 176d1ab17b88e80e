// vornex-start: vornex-start root-directory account child [args...]
//
// Run as root. Turns the account (a user name, or else a decimal number used
// as both user and group id) into numeric ids, hands root-directory/dump to
// that account, sets ROOT, GID and UID and executes the child in its place.
// The child (normally vornex) does the chroot and the privilege drop itself.

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "lib/die.h"
#include "lib/e.h"
#include "lib/numtostr.h"
#include "lib/strtonum.h"

namespace {

constexpr char FATAL[] = "vornex-start: fatal: ";
constexpr int64_t ID_MAX = 4294967295LL;

// FATAL, the texts, then ": " and the text of the current error code, "\n";
// status 111.
[[noreturn]] void die_sys(const char *t1, const char *t2 = nullptr, const char *t3 = nullptr) {
  const int e = errno;
  die_9(111, FATAL, t1, t2, t3, ": ", e_str(e), "\n");
}

void setnum(const char *name, int64_t n, const char *failure) {
  char text[NUMTOSTR_LEN];
  numtostr(text, n);
  if (setenv(name, text, 1) == -1) die_sys(failure);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || !argv[1] || !argv[2] || !argv[3])
    die_9(100, "vornex-start: usage: vornex-start root-directory account child\n");
  const char *root = argv[1];
  const char *account = argv[2];

  int64_t uid = 0;
  int64_t gid = 0;
  errno = 0;
  const struct passwd *pw = getpwnam(account);
  if (pw) {
    uid = static_cast<int64_t>(pw->pw_uid);
    gid = static_cast<int64_t>(pw->pw_gid);
  } else {
    // Ids are 32 bits wide: a larger number would be cut to some other id.
    if (!strtonum(&uid, account) || uid < 0 || uid > ID_MAX)
      die_9(111, FATAL, "unknown account ", account, "\n");
    gid = uid;
  }

  if (chdir(root) == -1) die_sys("unable to change directory to ", root);
  if (lchown("dump", static_cast<uid_t>(uid), static_cast<gid_t>(gid)) == -1)
    die_sys("unable to change owner on ", root, "/dump");

  if (setenv("ROOT", root, 1) == -1) die_sys("unable to set env. variable ROOT");
  setnum("GID", gid, "unable to set env. variable GID");
  setnum("UID", uid, "unable to set env. variable UID");

  execvp(argv[3], argv + 3);
  die_sys("unable to run ", argv[3]);
}
