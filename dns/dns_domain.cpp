/*
 * Handles domain names in wire form. It converts dotted text to length-prefixed labels and back,
 * and it measures, copies, compares without regard to case, and finds label-aligned suffixes.
 * Every result name is stored in a fresh alloc block through replace. The old block is freed only
 * after the copy succeeds, so a failure leaves *out usable.
 */
#include "dns/dns_domain.h"

#include <cerrno>

#include "lib/alloc.h"
#include "lib/byte.h"
#include "lib/case.h"

namespace {

constexpr int64_t kMaxName = 255;
constexpr int64_t kMaxLabel = 63;

// Replaces *out with a fresh copy of the n bytes at src; *out is left as it
// was when the allocation fails.
int replace(unsigned char **out, const unsigned char *src, int64_t n) {
  auto *x = static_cast<unsigned char *>(alloc(static_cast<uint64_t>(n)));
  if (!x) return 0;
  byte_copy(x, n, src);
  if (*out) alloc_free(*out);
  *out = x;
  return 1;
}

// Offset in big of the longest tail, starting at a label boundary, that
// equals little; -1 when there is none.
int64_t tailat(const unsigned char *big, const unsigned char *little) {
  int64_t littlelen = dns_domain_length(little);
  int64_t biglen = dns_domain_length(big);
  int64_t pos = 0;
  for (;;) {
    // Checking the length first means only a tail that reaches the end can match. For big
    // "\3www\7example\3com\0" (17 bytes) and little "\3com\0" (5 bytes), pos steps 0, 4, 12, and
    // it matches at 12.
    if (biglen - pos == littlelen && case_diffb(big + pos, littlelen, little) == 0) return pos;
    // At the terminating zero with no match, there are no labels left to skip.
    if (!big[pos]) return -1;
    pos += big[pos] + 1;
  }
}

}  // namespace

int64_t dns_domain_length(const unsigned char *dn) {
  const unsigned char *x = dn;
  unsigned char c;
  while ((c = *x++) != 0) x += c;
  return x - dn;
}

void dns_domain_free(unsigned char **out) {
  if (*out) {
    alloc_free(*out);
    *out = nullptr;
  }
}

int dns_domain_copy(unsigned char **out, const unsigned char *in) {
  return replace(out, in, dns_domain_length(in));
}

int dns_domain_equal(const unsigned char *a, const unsigned char *b) {
  int64_t n = dns_domain_length(a);
  if (n != dns_domain_length(b)) return 0;
  return case_diffb(a, n, b) == 0;
}

int dns_domain_suffix(const unsigned char *big, const unsigned char *little) {
  return tailat(big, little) >= 0;
}

int64_t dns_domain_suffixpos(const unsigned char *big, const unsigned char *little) {
  int64_t pos = tailat(big, little);
  // 0 is returned both for no match and for a match at the very start.
  return pos < 0 ? 0 : pos;
}

int dns_domain_fromdot(unsigned char **out, const char *buf, int64_t n) {
  unsigned char name[kMaxName];
  unsigned char label[kMaxLabel];
  int64_t namelen = 0;
  int64_t labellen = 0;

  // errno is set first, so each format-error return below leaves EPROTO.
  errno = EPROTO;
  if (n < 0) return 0;

  // Appends the pending label to the name; 0 when the name would not fit
  // with its terminating zero.
  auto flush = [&]() -> int {
    // An empty label is dropped, so leading, trailing or doubled dots add nothing.
    if (!labellen) return 1;
    // The +1 +1 leaves room for the length byte and the final zero, keeping the whole name within
    // 255 bytes.
    if (namelen + labellen + 1 + 1 > kMaxName) return 0;
    name[namelen++] = static_cast<unsigned char>(labellen);
    byte_copy(name + namelen, labellen, label);
    namelen += labellen;
    labellen = 0;
    return 1;
  };

  for (int64_t i = 0; i < n; ++i) {
    auto ch = static_cast<unsigned char>(buf[i]);
    if (ch == '.') {
      if (!flush()) return 0;
      continue;
    }
    if (ch == '\\') {
      // A backslash at the very end is dropped.
      if (++i >= n) break;
      ch = static_cast<unsigned char>(buf[i]);
      if (ch >= '0' && ch <= '7') {
        unsigned int v = ch - '0';
        // Takes up to three octal digits, so "\056" gives byte 46.
        for (int k = 0; k < 2 && i + 1 < n && buf[i + 1] >= '0' && buf[i + 1] <= '7'; ++k)
          v = v * 8 + static_cast<unsigned int>(buf[++i] - '0');
        ch = static_cast<unsigned char>(v);
      }
    }
    if (labellen >= kMaxLabel) return 0;
    label[labellen++] = ch;
  }
  if (!flush()) return 0;
  // Empty input, or input made only of dots, gives the root name: a single zero byte.
  name[namelen++] = 0;

  return replace(out, name, namelen);
}

int dns_domain_todot_cat(stralloc *out, const unsigned char *dn) {
  // The root name prints as a lone dot.
  if (!*dn) return stralloc_cats(out, ".");
  for (;;) {
    unsigned char n = *dn++;
    for (; n; --n) {
      unsigned char ch = *dn++;
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<unsigned char>(ch + 32);
      unsigned char text[4];
      int64_t len = 1;
      if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
        text[0] = ch;
      } else {
        // Any other byte becomes a backslash and three octal digits. '.' (46) becomes "\056",
        // which dns_domain_fromdot reads back.
        text[0] = '\\';
        text[1] = static_cast<unsigned char>('0' + ((ch >> 6) & 7));
        text[2] = static_cast<unsigned char>('0' + ((ch >> 3) & 7));
        text[3] = static_cast<unsigned char>('0' + (ch & 7));
        len = 4;
      }
      if (!stralloc_catb(out, text, len)) return 0;
    }
    // No trailing dot is written after the last label.
    if (!*dn) return 1;
    if (!stralloc_cats(out, ".")) return 0;
  }
}
