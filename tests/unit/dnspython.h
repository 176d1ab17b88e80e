#pragma once
// An independent parser for the tests: dnspython, through
// tests/unit/answers/dnswire_dump.py, reads a packet and prints it one line
// per header, question and record:
//   header ID FLAGS QDCOUNT ANCOUNT NSCOUNT ARCOUNT
//   question NAME CLASS TYPE
//   SECTION NAME TTL CLASS TYPE RDATA
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace dnspython {

inline bool available() {
  static int have = -1;
  if (have < 0)
    have = access("/usr/bin/python3", X_OK) == 0 &&
           std::system("/usr/bin/python3 -c 'import dns.message, dns.wire' >/dev/null 2>&1") == 0;
  return have == 1;
}

inline std::string hex(const std::string &b) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : b) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

inline std::vector<std::string> parse(const std::string &wire) {
  std::vector<std::string> lines;
  char path[] = "/tmp/vornex-dnspython-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return lines;
  }
  std::string h = hex(wire) + "\n";
  EXPECT_EQ(write(fd, h.data(), h.size()), static_cast<ssize_t>(h.size()));
  close(fd);
  std::string cmd = std::string("/usr/bin/python3 " VORNEX_SOURCE_DIR
                                "/tests/unit/answers/dnswire_dump.py ") +
                    path + " 2>&1";
  FILE *f = popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "popen failed";
    unlink(path);
    return lines;
  }
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  int status = pclose(f);
  unlink(path);
  EXPECT_EQ(status, 0) << all;
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace dnspython
