// Client access control: entries under ip4/ and ip6/ in the current
// directory, tried from the full address down to its first octet or group.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/okclient.h"

namespace {

using Ip = std::array<unsigned char, 16>;

Ip addr(const std::string &text) {
  Ip ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, text.c_str(), v4) == 1) {
    ip[10] = ip[11] = 0xff;
    std::copy(v4, v4 + 4, ip.begin() + 12);
  } else if (inet_pton(AF_INET6, text.c_str(), ip.data()) != 1) {
    ADD_FAILURE() << "bad address in test: " << text;
  }
  return ip;
}

// Runs each test in a fresh temporary directory and returns afterwards.
class OkClient : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornex-okclient-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_ = std::filesystem::current_path();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(old_.c_str()), 0);
    std::filesystem::remove_all(dir_);
  }
  static void file(const std::string &name, mode_t mode = 0644) {
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << name;
    close(fd);
  }
  static void dir(const std::string &name) { ASSERT_EQ(mkdir(name.c_str(), 0755), 0) << name; }

  std::string dir_;
  std::filesystem::path old_;
};

struct Case {
  const char *ip;
  int allowed;
};

void check(const Case *cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    Ip ip = addr(cases[i].ip);
    EXPECT_EQ(okclient(ip.data()), cases[i].allowed) << cases[i].ip;
  }
}

TEST_F(OkClient, LoopbackAlwaysAllowed) {
  // First with no access directories at all, then with empty ones.
  const Case cases[] = {
      {"127.0.0.1", 1}, {"127.255.0.1", 1}, {"::ffff:127.0.0.1", 1}, {"::1", 1},
      {"128.0.0.1", 0}, {"10.1.2.3", 0},    {"::2", 0},               {"::127.0.0.1", 0},
      {"0.0.0.0", 0},   {"::", 0},          {"fe80::1", 0},
  };
  check(cases, std::size(cases));
  dir("ip4");
  dir("ip6");
  check(cases, std::size(cases));
}

TEST_F(OkClient, EntriesAndPrefixes) {
  dir("ip4");
  dir("ip6");
  file("ip4/192.0.2.10");
  file("ip4/198.51.100.1");
  file("ip4/10");
  file("ip4/19");
  dir("ip4/172.16");  // a directory counts as well as a file
  file("ip6/fe80");
  file("ip6/fd00:db8:0:0:0:0:0:1");
  file("ip6/2001:db8::1");  // spelled with "::": never the text of an address
  file("ip6/2001:db8:0:0:0:0:0:2", 0);  // unreadable: existence is enough
  file("ip6/10");  // an IPv6 name does not grant IPv4 clients
  file("ip4/2001");  // nor an IPv4 name IPv6 clients
  const Case cases[] = {
      {"192.0.2.10", 1},
      {"192.0.2.11", 0},
      {"192.0.2.1", 0},
      {"198.51.100.1", 1},
      {"198.51.100.10", 0},  // ip4/198.51.100.1 is not a prefix at an octet
      {"10.1.2.3", 1},
      {"10.0.0.0", 1},
      {"100.1.2.3", 0},
      {"192.0.3.10", 0},  // ip4/19 does not match 192
      {"172.16.5.5", 1},
      {"172.17.5.5", 0},
      {"fe80::1", 1},
      {"fe80::abcd:1", 1},
      {"fe81::1", 0},
      {"fd00:db8::1", 1},
      {"fd00:db8::2", 0},
      {"2001:db8::1", 0},
      {"2001:db8::2", 1},
      {"2001:db8::3", 0},
      {"::ffff:10.1.2.3", 1},
  };
  check(cases, std::size(cases));
}

TEST_F(OkClient, BareDirectoriesGrantNothing) {
  dir("ip4");
  dir("ip6");
  dir("ip4/ip4");
  const Case cases[] = {{"203.0.113.9", 0}, {"2001:db8::9", 0}, {"0.0.0.0", 0}, {"::", 0}};
  check(cases, std::size(cases));
}

TEST_F(OkClient, LongestAddressesAndZeroGroups) {
  dir("ip4");
  dir("ip6");
  file("ip6/0");
  file("ip6/ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe");
  file("ip4/255.255.255.254");
  const Case cases[] = {
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe", 1},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0},
      {"255.255.255.254", 1},
      {"255.255.255.255", 0},
      {"::2", 1},        // 0:0:0:0:0:0:0:2 down to ip6/0
      {"0:1::", 1},
      {"1::", 0},
  };
  check(cases, std::size(cases));
}

}  // namespace
