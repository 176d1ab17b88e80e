/*
 * Finds an environment value by scanning environ for an entry whose name is followed at once by
 * '='.
 */
#include "lib/env.h"

#include "lib/str.h"

extern char **environ;

char *env_get(const char *name) {
  if (!name || !environ) return nullptr;
  int64_t len = str_len(name);
  for (char **e = environ; *e; ++e)
    if (str_start(*e, name) && (*e)[len] == '=') return *e + len + 1;
  return nullptr;
}
