/*
 * Growable byte strings. Every append goes through grow, which keeps a spare byte after the
 * content, grows capacity by doubling plus one, and then copies the bytes in. The copy calls set
 * length to zero first and reuse the append path. Numbers are formatted in place after their width
 * is reserved. Calls return 1 on success, or 0 with errno set.
 */
#include "lib/stralloc.h"

#include <cerrno>

#include "lib/alloc.h"
#include "lib/str.h"

namespace {

// Capacity ceiling; grow refuses with ENOMEM past it.
constexpr int64_t kMaxCapacity = 4000000000;

// Makes capacity >= length + n + 1; the string is unchanged on failure. When
// the content moves, the old buffer is handed back through *old instead of
// being released, so that a caller appending from the string's own bytes can
// still read them; the caller gives it to alloc_free afterwards.
int grow(stralloc *sa, int64_t n, unsigned char **old) {
  *old = nullptr;
  // Written as a subtraction so that length + n cannot overflow.
  if (n > kMaxCapacity - 1 - sa->length) {
    errno = ENOMEM;
    return 0;
  }
  int64_t need = sa->length + n + 1;
  if (sa->bytes && sa->capacity >= need) return 1;
  int64_t c = sa->bytes ? sa->capacity : 0;
  while (c < need) c = 2 * c + 1;
  auto *nb = static_cast<unsigned char *>(alloc(static_cast<uint64_t>(c)));
  if (!nb) return 0;
  for (int64_t i = 0; i < sa->length; ++i) nb[i] = sa->bytes[i];
  *old = sa->bytes;
  sa->bytes = nb;
  sa->capacity = c;
  return 1;
}

}  // namespace

int stralloc_readyplus(stralloc *sa, int64_t n) {
  if (!sa || n < 0) {
    errno = EINVAL;
    return 0;
  }
  // A zero request succeeds without allocating, even while bytes is still null.
  if (n == 0) return 1;
  unsigned char *old;
  if (!grow(sa, n, &old)) return 0;
  alloc_free(old);
  return 1;
}

int stralloc_catb(stralloc *sa, const void *buf, int64_t n) {
  // A null buf is refused even when n is 0.
  if (!sa || !buf || n < 0) {
    errno = EINVAL;
    return 0;
  }
  if (n == 0) return 1;
  unsigned char *old;
  if (!grow(sa, n, &old)) return 0;
  const auto *p = static_cast<const unsigned char *>(buf);
  for (int64_t i = 0; i < n; ++i) sa->bytes[sa->length + i] = p[i];
  sa->length += n;
  alloc_free(old);
  return 1;
}

int stralloc_cats(stralloc *sa, const char *s) {
  if (!sa || !s) {
    errno = EINVAL;
    return 0;
  }
  return stralloc_catb(sa, s, str_len(s));
}

int stralloc_cat(stralloc *sa, const stralloc *sb) {
  if (!sb) {
    errno = EINVAL;
    return 0;
  }
  return stralloc_catb(sa, sb->bytes, sb->length);
}

int stralloc_copyb(stralloc *sa, const void *buf, int64_t n) {
  if (!sa) {
    errno = EINVAL;
    return 0;
  }
  sa->length = 0;
  return stralloc_catb(sa, buf, n);
}

int stralloc_copys(stralloc *sa, const char *s) {
  if (!sa) {
    errno = EINVAL;
    return 0;
  }
  sa->length = 0;
  return stralloc_cats(sa, s);
}

int stralloc_copy(stralloc *sa, const stralloc *sb) {
  // sa is emptied even when sb is null.
  if (sa) sa->length = 0;
  if (!sa || !sb) {
    errno = EINVAL;
    return 0;
  }
  return stralloc_catb(sa, sb->bytes, sb->length);
}

int stralloc_append(stralloc *sa, const void *p) { return stralloc_catb(sa, p, 1); }

// Appends a single zero byte, which length counts.
int stralloc_0(stralloc *sa) { return stralloc_catb(sa, "", 1); }

int stralloc_catnum0(stralloc *sa, int64_t n, int64_t w) {
  if (!sa) {
    errno = EINVAL;
    return 0;
  }
  uint64_t mag = static_cast<uint64_t>(n);
  if (n < 0) {
    if (!stralloc_append(sa, "-")) return 0;
    // Negating in unsigned arithmetic keeps INT64_MIN exact, because its magnitude 2^63 fits in
    // uint64_t.
    mag = 0 - mag;
  }
  int64_t d = 1;
  // Digit count: 305 gives d = 3.
  for (uint64_t m = mag; m >= 10; m /= 10) ++d;
  // The width pads with leading zeros: n = 7 with w = 3 writes 007.
  int64_t m = d > w ? d : w;
  unsigned char *old;
  if (!grow(sa, m, &old)) return 0;
  alloc_free(old);
  // Length grows first so the digits can be written backward from the new end.
  sa->length += m;
  for (int64_t i = 1; i <= m; ++i) {
    sa->bytes[sa->length - i] = static_cast<unsigned char>('0' + mag % 10);
    mag /= 10;
  }
  return 1;
}

int stralloc_catnum(stralloc *sa, int64_t n) { return stralloc_catnum0(sa, n, 0); }

// Does nothing on null; afterwards sa is empty and can be appended to again.
void stralloc_free(stralloc *sa) {
  if (!sa) return;
  if (sa->bytes) alloc_free(sa->bytes);
  sa->bytes = nullptr;
  sa->length = 0;
  sa->capacity = 0;
}
