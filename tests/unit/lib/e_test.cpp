/*
 * Checks that e_str turns each listed errno value into a fixed English text and gives "unknown
 * error" for every other value, including nearby negative numbers.
 */
#include "lib/e.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// EAGAIN and EWOULDBLOCK share one text, and -7000 is expected to give the same text as
// E_DNS_NORECORD.
TEST(EStr, ListedValues) {
  struct Case {
    int e;
    const char *text;
  } cases[] = {
      {0, "no error"},
      {ENOENT, "file does not exist"},
      {EAGAIN, "temporary failure"},
      {EWOULDBLOCK, "temporary failure"},
      {EINVAL, "invalid argument"},
      {ENOMEM, "out of memory"},
      {EPROTO, "protocol error"},
      {ETIMEDOUT, "timed out"},
      {EPERM, "permission denied"},
      {EPIPE, "broken pipe"},
      {EDQUOT, "disk quota exceeded"},
      {EREMOTE, "too many levels of remote in path"},
      {ENOSTR, "not a stream device"},
      {ETIME, "timer expired"},
      {ENOSR, "out of stream resources"},
      {ENONET, "machine not on network"},
      {EADV, "advertise error"},
      {ESRMNT, "srmount error"},
      {ECOMM, "communication error"},
      {EREMCHG, "remote address changed"},
      {EPROCLIM, "too many processes"},
      {EFTYPE, "bad file type"},
      {ENEEDAUTH, "not authenticated"},
      {EBADRPC, "RPC structure is bad"},
      {E_DNS_NORECORD, "dns record doesn't exist"},
      {-7000, "dns record doesn't exist"},
      {ENOTEMPTY, "directory not empty"},
      {ERPCMISMATCH, "RPC version mismatch"},
      {EPROGUNAVAIL, "RPC program unavailable"},
      {EPROGMISMATCH, "program version mismatch"},
      {EPROCUNAVAIL, "bad procedure for program"},
      {EAUTH, "authentication error"},
      {EOPNOTSUPP, "operation not supported"},
      {EDEADLK, "operation would cause deadlock"},
  };
  // Streaming c.e tags a failure with the numeric value, since the name of the constant is not
  // printed.
  for (const Case &c : cases) EXPECT_STREQ(e_str(c.e), c.text) << c.e;
}

// The unlisted set mixes real errno values with arbitrary positive numbers, -1, and the negatives
// -7001 and -5000 on either side of -7000, so only exact matches may get a specific text.
TEST(EStr, UnlistedValues) {
  const int cases[] = {ENXIO, EOVERFLOW, ECANCELED, EILSEQ, 12345, -1, -7001, -5000, 100000};
  for (int e : cases) EXPECT_STREQ(e_str(e), "unknown error") << e;
}

}  // namespace
