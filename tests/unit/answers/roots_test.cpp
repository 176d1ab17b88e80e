/*
 * Tests roots_init, roots, roots_same and keyparse. Each fixture test writes zone files into a
 * servers directory under a fresh temporary working directory, loads them with roots_init, then
 * queries with wire-format names built by name(). roots fills a Zone: 256 server bytes hold
 * sixteen 16-byte addresses, and 528 key bytes hold sixteen 33-byte entries, each a kind byte
 * followed by 32 key bytes. Zone's buffers start as 0xee and its flag as -5, so a test can tell
 * written bytes from untouched ones.
 */
#include "answers/roots.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::basic_string<unsigned char>;

// One key in its three spellings, and its bytes.
const char kBase32[] = "c0db5xxm4guxjt0cxm8hdq72qtq0slbth75l3hfj8fm5zcj71m1";
// The hex spelling; key_bytes parses this one, and every accepted spelling must decode to the same
// 32 bytes.
const char kHex[] = "0b30557a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c6106";
// The base32 text behind a lowercase "uz5" prefix; keyparse refuses the uppercase "UZ5" prefix.
const std::string kUz5 = std::string("uz5") + kBase32;

Bytes key_bytes() {
  Bytes b;
  // Takes two hex digits at a time, so the 64 characters give 32 bytes.
  for (int i = 0; i < 64; i += 2) b.push_back(static_cast<unsigned char>(std::stoi(std::string(kHex + i, 2), nullptr, 16)));
  return b;
}

// Wire format: each label is preceded by its length byte and the name ends with a zero byte. So
// name({}) is the single byte 0, and name({"com"}) is 3 'c' 'o' 'm' 0.
Bytes name(std::initializer_list<std::string> labels) {
  Bytes dn;
  for (const std::string &l : labels) {
    dn.push_back(static_cast<unsigned char>(l.size()));
    dn.append(l.begin(), l.end());
  }
  dn.push_back(0);
  return dn;
}

Bytes ip4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

struct Zone {
  int found = 0;
  Bytes servers = Bytes(256, 0xee);
  Bytes keys = Bytes(528, 0xee);
  int32_t flag = -5;

  // Slot i covers bytes 16*i to 16*i+15 of servers.
  Bytes slot(int i) const { return servers.substr(16 * i, 16); }
  // The tests expect kind 0 for a plain address, and 1 or 2 for the two slots a keyed address can
  // take.
  unsigned char kind(int i) const { return keys[33 * i]; }
  Bytes key(int i) const { return keys.substr(33 * i + 1, 32); }
  // Counts leading non-zero slots, so it relies on roots zeroing the unused ones. After a miss the
  // 0xee fill leaves every slot non-zero.
  int used() const {
    int n = 0;
    while (n < 16 && slot(n) != Bytes(16, 0)) ++n;
    return n;
  }
};

Zone lookup(const Bytes &q) {
  Zone z;
  // found is roots' return value; the three buffers are written only on a hit, as
  // MissIsReportedWithoutWriting checks.
  z.found = roots(z.servers.data(), z.keys.data(), &z.flag, q.data());
  return z;
}

// Each test runs in a fresh temporary directory holding `servers`.
class Roots : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vornex-roots-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl itself, so tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saved so TearDown can leave the directory before deleting it.
    old_ = fs::current_path();
    fs::current_path(dir_);
    fs::create_directory("servers");
  }
  void TearDown() override {
    // Restores the working directory first, so remove_all does not delete the directory the
    // process is standing in.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  static void write(const std::string &file, const std::string &content) {
    // Binary mode, and no newline is added: a test controls whether the last line ends in '\n'.
    std::ofstream(fs::path("servers") / file, std::ios::binary) << content;
  }
  // Reads the directory with the given DNSCURVETYPE; the working directory
  // must come back unchanged whatever the result.
  int init(const char *type) {
    int r = roots_init(type);
    EXPECT_EQ(fs::current_path(), dir_);
    return r;
  }
  fs::path dir_, old_;
};

// "@" is the root zone's file. Addresses fill slots in file order, every unused byte is zeroed,
// and flag stays 0 because no line has a '|'. "com" has no file of its own and misses, so a lookup
// matches a zone only by its exact name.
TEST_F(Roots, RootFileWithTwoAddresses) {
  write("@", "192.0.2.1\n192.0.2.2\n");
  ASSERT_EQ(init(""), 1);
  Zone z = lookup(name({}));
  ASSERT_EQ(z.found, 1);
  EXPECT_EQ(z.used(), 2);
  EXPECT_EQ(z.slot(0), ip4(192, 0, 2, 1));
  EXPECT_EQ(z.slot(1), ip4(192, 0, 2, 2));
  EXPECT_EQ(z.keys, Bytes(528, 0));
  EXPECT_EQ(z.servers.substr(32), Bytes(224, 0));
  EXPECT_EQ(z.flag, 0);
  EXPECT_EQ(lookup(name({"com"})).found, 0);
}

TEST_F(Roots, LinesThatAreNotAddressesAreIgnored) {
  write("@",
        "# comment\n\n 192.0.2.1\n192.0.2.1 \n192.0.2.300\nexample.com\n"
        "2001:db8::53\n192.0.2.9|not|" + std::string(kBase32) + "\n010.0.0.1");
  ASSERT_EQ(init(""), 1);
  Zone z = lookup(name({}));
  ASSERT_EQ(z.found, 1);
  ASSERT_EQ(z.used(), 4);
  Bytes v6(16, 0);
  // 2001:db8::53 as 16 bytes: 20 01 0d b8, eleven zero bytes, then 53.
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 0x53;
  EXPECT_EQ(z.slot(0), v6);
  // The key is the text after the last '|'.
  EXPECT_EQ(z.slot(1), ip4(192, 0, 2, 9));
  // With DNSCURVETYPE "", a keyed address takes two consecutive slots, kind 1 and then kind 2.
  EXPECT_EQ(z.kind(1), 1);
  EXPECT_EQ(z.key(1), key_bytes());
  EXPECT_EQ(z.slot(2), ip4(192, 0, 2, 9));
  EXPECT_EQ(z.kind(2), 2);
  // A last line without '\n' counts.
  EXPECT_EQ(z.slot(3), ip4(10, 0, 0, 1));
  // flag is 1 because some line in the file holds a '|'.
  EXPECT_EQ(z.flag, 1);
}

TEST_F(Roots, KeyedLineByDnscurvetype) {
  struct {
    const char *type;
    std::vector<unsigned char> kinds;
  } cases[] = {
      {"", {1, 2}}, {"1", {1}}, {"2", {2}}, {nullptr, {2}},  // null keeps "2"
      {"x", {1, 2}}, {"1x", {1}}, {nullptr, {1}},
  };
  for (const std::string &key : {std::string(kBase32), std::string(kHex), kUz5}) {
    write("example.com", "192.0.2.7|" + key + "\n");
    for (const auto &c : cases) {
      std::string what = key + " with " + (c.type ? c.type : "null");
      ASSERT_EQ(init(c.type), 1) << what;
      // "EXAMPLE" still finds the file example.com, so zone names match without regard to case.
      Zone z = lookup(name({"EXAMPLE", "com"}));
      ASSERT_EQ(z.found, 1) << what;
      EXPECT_EQ(z.flag, 1) << what;
      ASSERT_EQ(z.used(), static_cast<int>(c.kinds.size())) << what;
      for (size_t i = 0; i < c.kinds.size(); ++i) {
        EXPECT_EQ(z.slot(static_cast<int>(i)), ip4(192, 0, 2, 7)) << what;
        EXPECT_EQ(z.kind(static_cast<int>(i)), c.kinds[i]) << what;
        EXPECT_EQ(z.key(static_cast<int>(i)), key_bytes()) << what;
      }
      // Past the used entries, every key byte must be zero.
      EXPECT_EQ(z.keys.substr(33 * c.kinds.size()), Bytes(528 - 33 * c.kinds.size(), 0)) << what;
    }
  }
}

// File a: 14 plain lines and a keyed 15th give 14 + 2 = 16 slots. File b: after 15 plain lines
// only one slot is left, so the keyed line gets kind 1 alone and every later line is dropped.
TEST_F(Roots, SixteenSlotsAtMost) {
  auto plain = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "10.0.0." + std::to_string(i + 1) + "\n";
    return s;
  };
  const std::string keyed = "192.0.2.7|" + std::string(kBase32) + "\n";
  // A keyed 15th address still gets its second slot.
  write("a", plain(14) + keyed + "10.9.9.9\n");
  // A keyed 16th address gets one slot; later lines are ignored.
  write("b", plain(15) + keyed + keyed + "10.9.9.9\n");
  ASSERT_EQ(init(""), 1);

  Zone a = lookup(name({"a"}));
  ASSERT_EQ(a.used(), 16);
  EXPECT_EQ(a.slot(13), ip4(10, 0, 0, 14));
  EXPECT_EQ(a.kind(13), 0);
  EXPECT_EQ(a.slot(14), ip4(192, 0, 2, 7));
  EXPECT_EQ(a.kind(14), 1);
  EXPECT_EQ(a.slot(15), ip4(192, 0, 2, 7));
  EXPECT_EQ(a.kind(15), 2);

  Zone b = lookup(name({"b"}));
  ASSERT_EQ(b.used(), 16);
  EXPECT_EQ(b.slot(14), ip4(10, 0, 0, 15));
  EXPECT_EQ(b.slot(15), ip4(192, 0, 2, 7));
  EXPECT_EQ(b.kind(15), 1);
  EXPECT_EQ(b.key(15), key_bytes());
}

TEST_F(Roots, KeysThatDoNotDecodeLeaveThePlainAddress) {
  std::string bad_b32 = kBase32;
  bad_b32[10] = 'a';  // not in the alphabet
  std::string bad_hex = kHex;
  bad_hex[0] = 'g';
  // Each of these fails keyparse: wrong prefix case, bad base32 or hex character, one character
  // too many, two too few, or empty. The address must still load as a plain slot.
  const std::string keys[] = {"UZ5" + std::string(kBase32), bad_b32, bad_hex,
                              std::string(kBase32) + "0", std::string(kHex).substr(2), ""};
  for (const std::string &key : keys) {
    write("@", "192.0.2.7|" + key + "\n");
    ASSERT_EQ(init(""), 1) << key;
    Zone z = lookup(name({}));
    ASSERT_EQ(z.used(), 1) << key;
    EXPECT_EQ(z.slot(0), ip4(192, 0, 2, 7)) << key;
    EXPECT_EQ(z.keys, Bytes(528, 0)) << key;
    EXPECT_EQ(z.flag, 1) << key;  // the file still has a '|'
  }
}

// The long dot-file name would fail as a zone name, as the 64-byte label in
// FailuresGiveZeroAndRestoreTheDirectory does. init still succeeds because dot files are skipped
// before their names are read.
TEST_F(Roots, DotFilesAreSkipped) {
  write(".hidden", "192.0.2.1\n");
  write("." + std::string(70, 'x'), "192.0.2.1\n");  // no valid zone name
  write("org", "192.0.2.2\n");
  ASSERT_EQ(init(""), 1);
  EXPECT_EQ(lookup(name({"hidden"})).found, 0);
  EXPECT_EQ(lookup(name({"org"})).found, 1);
}

// Both files name one zone. readdir's order decides which one roots_init reads first, so the test
// walks the directory the same way to learn which address to expect.
TEST_F(Roots, FinalDotNamesTheSameZoneAndTheFirstReadWins) {
  write("example.com", "192.0.2.1\n");
  write("example.com.", "192.0.2.2\n");
  std::string first;
  DIR *d = opendir("servers");
  ASSERT_NE(d, nullptr);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    first = e->d_name;
    break;
  }
  closedir(d);
  ASSERT_EQ(init(""), 1);
  Zone z = lookup(name({"example", "com"}));
  ASSERT_EQ(z.found, 1);
  EXPECT_EQ(z.used(), 1);
  EXPECT_EQ(z.slot(0), first == "example.com" ? ip4(192, 0, 2, 1) : ip4(192, 0, 2, 2));
}

// A second roots_init forgets zones from the first: "net" is gone once its file is, and the root
// holds only the new address.
TEST_F(Roots, ReloadStartsFromNothing) {
  write("@", "192.0.2.1\n");
  write("net", "192.0.2.2\n");
  ASSERT_EQ(init(""), 1);
  EXPECT_EQ(lookup(name({"net"})).found, 1);
  fs::remove("servers/net");
  write("@", "192.0.2.3\n");
  ASSERT_EQ(init(""), 1);
  EXPECT_EQ(lookup(name({"net"})).found, 0);
  Zone z = lookup(name({}));
  EXPECT_EQ(z.used(), 1);
  EXPECT_EQ(z.slot(0), ip4(192, 0, 2, 3));
}

// Three failures, each returning 0: the servers directory is missing (ENOENT), a label is 64 bytes
// long (EPROTO), and an entry is a subdirectory. init() also checks that the working directory
// comes back each time.
TEST_F(Roots, FailuresGiveZeroAndRestoreTheDirectory) {
  fs::remove("servers");
  errno = 0;
  EXPECT_EQ(init(""), 0);
  EXPECT_EQ(errno, ENOENT);

  fs::create_directory("servers");
  write("@", "192.0.2.1\n");
  write(std::string(64, 'a') + ".com", "192.0.2.1\n");  // a label of 64 bytes
  errno = 0;
  EXPECT_EQ(init(""), 0);
  EXPECT_EQ(errno, EPROTO);

  fs::remove(fs::path("servers") / (std::string(64, 'a') + ".com"));
  fs::create_directory("servers/sub");  // an entry that cannot be read as a file
  EXPECT_EQ(init(""), 0);
}

// Only "com" is configured, so example.com misses, and every buffer keeps its 0xee fill and flag
// its -5.
TEST_F(Roots, MissIsReportedWithoutWriting) {
  write("com", "192.0.2.1\n");
  ASSERT_EQ(init(""), 1);
  Zone z = lookup(name({"example", "com"}));
  EXPECT_EQ(z.found, 0);
  EXPECT_EQ(z.servers, Bytes(256, 0xee));
  EXPECT_EQ(z.keys, Bytes(528, 0xee));
  EXPECT_EQ(z.flag, -5);
}

TEST_F(Roots, SameClosestZone) {
  write("example.com", "192.0.2.1\n");
  ASSERT_EQ(init(""), 1);
  const Bytes root = name({}), com = name({"com"}), ex = name({"example", "com"}),
              www = name({"www", "EXAMPLE", "Com"}), org = name({"a", "org"});
  // Without a root file, names outside every configured zone are alike.
  EXPECT_EQ(roots_same(org.data(), com.data()), 1);
  EXPECT_EQ(roots_same(www.data(), ex.data()), 1);
  EXPECT_EQ(roots_same(www.data(), org.data()), 0);

  write("@", "192.0.2.2\n");
  ASSERT_EQ(init(""), 1);
  EXPECT_EQ(roots_same(www.data(), ex.data()), 1);
  EXPECT_EQ(roots_same(ex.data(), www.data()), 1);
  EXPECT_EQ(roots_same(www.data(), root.data()), 0);
  EXPECT_EQ(roots_same(com.data(), root.data()), 1);
  EXPECT_EQ(roots_same(org.data(), com.data()), 1);
  EXPECT_EQ(roots_same(root.data(), root.data()), 1);
}

// keyparse returns 1 only when the length argument is 32 and the text is one of the three accepted
// spellings. A null or empty text, a wrong prefix, or a short text all return 0.
TEST(Keyparse, Forms) {
  std::array<unsigned char, 32> out{};
  EXPECT_EQ(keyparse(out.data(), 32, kBase32), 1);
  EXPECT_EQ(Bytes(out.data(), 32), key_bytes());
  out.fill(0);
  EXPECT_EQ(keyparse(out.data(), 32, kHex), 1);
  EXPECT_EQ(Bytes(out.data(), 32), key_bytes());
  out.fill(0);
  EXPECT_EQ(keyparse(out.data(), 32, kUz5.c_str()), 1);
  EXPECT_EQ(Bytes(out.data(), 32), key_bytes());

  EXPECT_EQ(keyparse(out.data(), 31, kBase32), 0);
  EXPECT_EQ(keyparse(out.data(), 33, kHex), 0);
  EXPECT_EQ(keyparse(out.data(), 32, nullptr), 0);
  EXPECT_EQ(keyparse(out.data(), 32, ""), 0);
  EXPECT_EQ(keyparse(out.data(), 32, ("UZ5" + std::string(kBase32)).c_str()), 0);
  EXPECT_EQ(keyparse(out.data(), 32, ("uz6" + std::string(kBase32)).c_str()), 0);
  EXPECT_EQ(keyparse(out.data(), 32, std::string(kHex).substr(0, 62).c_str()), 0);
  EXPECT_EQ(keyparse(out.data(), 32, std::string(kBase32).substr(0, 50).c_str()), 0);
}

}  // namespace
