#pragma once

// Value of the first environment entry "name=...", or null.
char *env_get(const char *name);
