/*
 * Reports the current calendar time as whole seconds, taken from time().
 */
#include "lib/seconds.h"

#include <ctime>

int64_t seconds() { return static_cast<int64_t>(time(nullptr)); }
