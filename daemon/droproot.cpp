#include "daemon/droproot.h"

#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/die.h"
#include "lib/e.h"
#include "lib/env.h"
#include "lib/strtonum.h"

namespace {

constexpr int64_t ID_MAX = 4294967295LL;

// prefix, message, then " " and arg when given, then ": " and the error
// text when errno is set, then "\n".
[[noreturn]] void fail(const char *prefix, const char *message, const char *arg = nullptr) {
  const int e = errno;
  die_9(111, prefix, message, arg ? " " : nullptr, arg, e ? ": " : nullptr, e ? e_str(e) : nullptr, "\n");
}

// The numeric id in the variable name; fails with the three messages given.
uint64_t getid(const char *prefix, const char *name, const char *notset, const char *noparse,
               const char *bad) {
  const char *x = env_get(name);
  if (!x) fail(prefix, notset);
  int64_t id = 0;
  if (!strtonum(&id, x)) fail(prefix, noparse);
  // Taken as unsigned: a negative value counts as too large.
  if (static_cast<uint64_t>(id) > static_cast<uint64_t>(ID_MAX)) fail(prefix, bad);
  return static_cast<uint64_t>(id);
}

}  // namespace

void droproot(const char *prefix) {
  const char *root = env_get("ROOT");
  if (!root) fail(prefix, "$ROOT not set");
  if (chdir(root) == -1) fail(prefix, "unable to chdir to", root);
  if (chroot(".") == -1) fail(prefix, "unable to chroot to", root);

  const auto gid = static_cast<gid_t>(getid(prefix, "GID", "$GID not set", "unable to parse $GID", "bad $GID"));
  if (setgroups(1, &gid) == -1) fail(prefix, "unable to setgid");
  if (setgid(gid) == -1) fail(prefix, "unable to setgid");
  if (getgid() != gid) fail(prefix, "unable to setgid");

  const auto uid = static_cast<uid_t>(getid(prefix, "UID", "$UID not set", "unable to parse $UID", "bad $UID"));
  if (setuid(uid) == -1) fail(prefix, "unable to setuid");
  if (getuid() != uid) fail(prefix, "unable to setuid");
}
