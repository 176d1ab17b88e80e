// The query engine driven through query_start with a prepared cache and
// servers directory; answers are read back with dnspython, log lines are
// captured from descriptor 2.
#include "query/query.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "answers/response.h"
#include "answers/roots.h"
#include "cache/cache.h"
#include "dns/stderr_capture.h"
#include "dnspython.h"

namespace {

using Bytes = std::string;

constexpr uint16_t A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, TXT = 16, AAAA = 28,
                   AXFR = 252, ANY = 255;

Bytes name(const std::string &dotted) {
  Bytes w;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    if (dot > start) {
      w += static_cast<char>(dot - start);
      w += dotted.substr(start, dot - start);
    }
    start = dot + 1;
  }
  w += '\0';
  return w;
}

Bytes be16(uint16_t v) { return Bytes{static_cast<char>(v >> 8), static_cast<char>(v & 255)}; }

const unsigned char *u(const Bytes &b) { return reinterpret_cast<const unsigned char *>(b.data()); }

Bytes lower(Bytes s) {
  for (auto &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return s;
}

void put(uint16_t type, const std::string &owner, const Bytes &data, int64_t ttl = 3600,
         unsigned char flag = 0) {
  Bytes key = be16(type) + lower(name(owner));
  cache_set(key.data(), key.size(), data.data(), data.size(), ttl, flag);
}

Bytes ip4(int a, int b, int c, int d) {
  return Bytes{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
               static_cast<char>(d)};
}

struct Result {
  int r;
  int err;
  std::vector<std::string> lines;  // dnspython's reading of the answer, when r is 1
  std::string log;
};

query q;
const unsigned char outgoing[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const unsigned char class_in[2] = {0, 1};

Result ask(const std::string &qname, uint16_t type) {
  Result res;
  Bytes n = name(qname);
  Bytes t = be16(type);
  StderrCapture cap;
  errno = 0;
  res.r = query_start(&q, u(n), u(t), class_in, outgoing);
  res.err = errno;
  res.log = cap.text();
  if (res.r == 1)
    res.lines = dnspython::parse(Bytes(reinterpret_cast<const char *>(response),
                                       static_cast<size_t>(response_len)));
  return res;
}

// The records of one section, as dnspython prints them.
std::vector<std::string> section(const Result &res, const std::string &which) {
  std::vector<std::string> out;
  for (const auto &l : res.lines)
    if (l.rfind(which + " ", 0) == 0) out.push_back(l.substr(which.size() + 1));
  return out;
}

// Header flags and rcode from dnspython's header line.
unsigned flags(const Result &res) {
  unsigned id, f;
  if (res.lines.empty() || sscanf(res.lines[0].c_str(), "header %u %x", &id, &f) != 2) return ~0u;
  return f;
}

class Query : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/vornex-query-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(chdir(dir), 0);
    ASSERT_EQ(mkdir("servers", 0755), 0);
    FILE *f = fopen("servers/@", "w");
    ASSERT_NE(f, nullptr);
    fputs("127.0.60.1\n", f);
    fclose(f);
    ASSERT_TRUE(roots_init(nullptr));
    // Upstream queries, where a test lets one start, go to the discard port.
    static const unsigned char discard[2] = {0, 9};
    query_remoteport(discard);
    unsigned char sk[48] = {7};
    StderrCapture cap;
    query_init(sk);
  }
  void SetUp() override {
    if (!dnspython::available()) GTEST_SKIP() << "dnspython is not installed";
    ASSERT_TRUE(cache_init(1000000));
    // A still clock makes every remaining TTL exact.
    cache_testing_clock(1800000000);
  }
  void TearDown() override { cache_testing_clock(-1); }
};

TEST_F(Query, LocalAnswers) {
  struct Case {
    const char *name;
    uint16_t type;
    std::vector<std::string> answer;  // empty with upstream: goes to the servers
    bool upstream;
  } cases[] = {
      {"localhost", A, {"localhost. 655360 IN A 127.0.0.1"}, false},
      {"LocalHost", AAAA, {"LocalHost. 655360 IN AAAA ::1"}, false},
      {"localhost", ANY, {"localhost. 655360 IN A 127.0.0.1"}, false},
      {"localhost", MX, {}, true},
      {"127.0.0.1", A, {"127.0.0.1. 655360 IN A 127.0.0.1"}, false},
      {"127.0.0.1", AAAA, {}, true},
      {"10.1.2.3", ANY, {"10.1.2.3. 655360 IN A 10.1.2.3"}, false},
      {"fe80::1", AAAA, {}, true},  // letters are not literal bytes
      {"1.0.0.127.in-addr.arpa", PTR, {"1.0.0.127.in-addr.arpa. 655360 IN PTR localhost."}, false},
      {"1.0.0.127.in-addr.arpa", A, {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    Result res = ask(c.name, c.type);
    if (c.upstream) {
      EXPECT_EQ(res.r, 0);
      EXPECT_NE(res.log.find("tx 0 " + std::to_string(c.type) + " "), std::string::npos);
      continue;
    }
    ASSERT_EQ(res.r, 1);
    EXPECT_EQ(section(res, "answer"), c.answer);
    EXPECT_EQ(flags(res) & 0xf, 0u);
  }
}

TEST_F(Query, IPv6LiteralOfDigitsAndColons) {
  // A single label "::1" spells an IPv6 address with digits and colons only.
  Bytes n = Bytes("\003::1", 4) + Bytes(1, '\0');
  Bytes t = be16(AAAA);
  StderrCapture cap;
  ASSERT_EQ(query_start(&q, u(n), u(t), class_in, outgoing), 1);
  cap.text();
  auto lines = dnspython::parse(Bytes(reinterpret_cast<const char *>(response), response_len));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "answer ::1. 655360 IN AAAA ::1");
}

TEST_F(Query, AxfrIsRefusedAndLeavesTheRecordAlone) {
  Result first = ask("www.example.net", A);  // goes upstream and stays in progress
  ASSERT_EQ(first.r, 0);
  unsigned char *qname = q.qname[0];
  int32_t sock = q.transmit.sock;
  ASSERT_NE(sock, 0);
  Result res = ask("example.net", AXFR);
  EXPECT_EQ(res.r, -1);
  EXPECT_EQ(res.err, EPERM);
  EXPECT_EQ(q.qname[0], qname);
  EXPECT_EQ(q.transmit.sock, sock);
  // A new question abandons the transmission in progress.
  ask("localhost", A);
  EXPECT_EQ(q.transmit.sock, 0);
}

TEST_F(Query, HidettlZeroesLocalTtls) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    response_hidettl();
    Result res = ask("localhost", A);
    bool ok = res.r == 1 && section(res, "answer") ==
                                std::vector<std::string>{"localhost. 0 IN A 127.0.0.1"};
    _exit(ok ? 0 : 1);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(Query, CachedNameErrorAnswersEveryType) {
  put(ANY, "gone.example", "", 300);
  for (uint16_t type : {A, MX, TXT}) {
    Result res = ask("Gone.Example", type);
    ASSERT_EQ(res.r, 1);
    EXPECT_EQ(flags(res) & 0xf, 3u);        // NXDOMAIN
    EXPECT_NE(flags(res) & 0x0400, 0u);     // AA
    EXPECT_TRUE(section(res, "answer").empty());
    EXPECT_NE(res.log.find("cached nxdomain gone.example."), std::string::npos);
  }
}

TEST_F(Query, ServfailMarkerIsPerType) {
  Bytes key = Bytes("\0\xfc", 2) + name("sf.example") + be16(A);
  cache_set(key.data(), key.size(), "", 0, 10, 0);
  put(MX, "sf.example", be16(10) + name("mail.sf.example"));
  Result res = ask("sf.example", A);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(flags(res) & 0xf, 2u);
  EXPECT_EQ(flags(res) & 0x0400, 0u);
  EXPECT_NE(res.log.find("cached servfail sf.example. 1\n"), std::string::npos);
  res = ask("sf.example", MX);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"),
            std::vector<std::string>{"sf.example. 3600 IN MX 10 mail.sf.example."});
}

TEST_F(Query, CachedCname) {
  put(CNAME, "alias.example", name("www.example"), 600);
  put(A, "www.example", ip4(192, 0, 2, 1), 300);
  Result res = ask("alias.example", A);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"),
            (std::vector<std::string>{"alias.example. 600 IN CNAME www.example.",
                                      "www.example. 300 IN A 192.0.2.1"}));
  EXPECT_NE(res.log.find("cached cname alias.example. www.example.\n"), std::string::npos);
  EXPECT_EQ(res.lines[1], "question alias.example. IN A");
  for (uint16_t type : {CNAME, ANY}) {
    res = ask("alias.example", type);
    ASSERT_EQ(res.r, 1);
    EXPECT_EQ(section(res, "answer"),
              std::vector<std::string>{"alias.example. 600 IN CNAME www.example."});
  }
}

TEST_F(Query, AnyTakesTheFirstUsableSet) {
  put(NS, "multi.example", name("ns1.multi.example") + name("ns2.multi.example"));
  put(A, "multi.example", ip4(192, 0, 2, 7));
  put(MX, "multi.example", be16(5) + name("mx.multi.example"));
  Result res = ask("multi.example", ANY);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"),
            (std::vector<std::string>{"multi.example. 3600 IN NS ns1.multi.example.",
                                      "multi.example. 3600 IN NS ns2.multi.example."}));
  // An empty NS set answers NS but not ANY, which goes on to MX.
  put(NS, "multi.example", "");
  res = ask("multi.example", NS);
  ASSERT_EQ(res.r, 1);
  EXPECT_TRUE(section(res, "answer").empty());
  EXPECT_EQ(flags(res) & 0xf, 0u);
  res = ask("multi.example", ANY);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"),
            std::vector<std::string>{"multi.example. 3600 IN MX 5 mx.multi.example."});
  // SOA: numbers first in the cache, names first on the wire.
  Bytes numbers = Bytes("\0\0\0\1\0\0\0\2\0\0\0\3\0\0\0\4\0\0\0\5", 20);
  put(SOA, "soa.example", numbers + name("ns.soa.example") + name("host.soa.example"));
  res = ask("soa.example", SOA);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"),
            std::vector<std::string>{
                "soa.example. 3600 IN SOA ns.soa.example. host.soa.example. 1 2 3 4 5"});
}

TEST_F(Query, AddressSetWithNameServerFlag) {
  put(A, "zone.example", ip4(192, 0, 2, 9), 3600, 1);
  // Without the NS set the question goes upstream.
  Result res = ask("zone.example", A);
  EXPECT_EQ(res.r, 0);
  EXPECT_NE(res.log.find("tx 0 1 zone.example. . "), std::string::npos);
  put(NS, "zone.example", name("ns.zone.example"), 1200);
  res = ask("zone.example", A);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"), std::vector<std::string>{"zone.example. 3600 IN A 192.0.2.9"});
  EXPECT_EQ(section(res, "authority"),
            std::vector<std::string>{"zone.example. 1200 IN NS ns.zone.example."});
}

TEST_F(Query, OtherTypesRecordByRecord) {
  Bytes data = be16(4) + "\003one" + be16(6) + "\005three";
  put(TXT, "txt.example", data);
  Result res = ask("txt.example", TXT);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer"), (std::vector<std::string>{"txt.example. 3600 IN TXT \"one\"",
                                                              "txt.example. 3600 IN TXT \"three\""}));
  EXPECT_NE(res.log.find("cached 16 txt.example.\n"), std::string::npos);
  // RDATA shorter than its announced length fails the question.
  put(TXT, "short.example", be16(9) + "\003abc");
  EXPECT_EQ(ask("short.example", TXT).r, -1);
}

TEST_F(Query, CnameChainLimit) {
  for (int len : {16, 17}) {
    SCOPED_TRACE(len);
    ASSERT_TRUE(cache_init(1000000));
    std::string prefix = "c";
    prefix += std::to_string(len);
    prefix += "-";
    for (int i = 0; i < len; ++i)
      put(CNAME, prefix + std::to_string(i) + ".example", name(prefix + std::to_string(i + 1) + ".example"));
    put(A, prefix + std::to_string(len) + ".example", ip4(192, 0, 2, 16));
    Result res = ask(prefix + "0.example", A);
    if (len == 16) {
      ASSERT_EQ(res.r, 1);
      auto answer = section(res, "answer");
      ASSERT_EQ(answer.size(), 17u);
      EXPECT_EQ(answer[0], prefix + "0.example. 3600 IN CNAME " + prefix + "1.example.");
      EXPECT_EQ(answer[16], prefix + "16.example. 3600 IN A 192.0.2.16");
      EXPECT_EQ(res.lines[1], "question " + prefix + "0.example. IN A");
    } else {
      EXPECT_EQ(res.r, -1);
    }
  }
}

TEST_F(Query, LoopLimitStopsACnameLoopAtAGlueLevel) {
  // The zone's name server is an alias loop: above level 0 no alias is
  // recorded, so only the loop limit ends it.
  put(NS, "loop.example", name("ns.loop.test"));
  put(CNAME, "ns.loop.test", name("ns2.loop.test"));
  put(CNAME, "ns2.loop.test", name("ns.loop.test"));
  Result res = ask("www.loop.example", A);
  EXPECT_EQ(res.r, -1);
  EXPECT_EQ(res.err, EIO);
  EXPECT_NE(res.log.find("cached ns loop.example. ns.loop.test.\n"), std::string::npos);
}

TEST_F(Query, GlueFromTheCacheBecomesTheServerList) {
  std::string key51 = "uz5" + std::string(51, '1');  // 51 base32 digits after "uz5"
  struct Case {
    std::string ns;
    std::vector<std::pair<uint16_t, Bytes>> sets;  // cached sets of the name server
    std::string tx;                                // expected end of the tx line
  } cases[] = {
      {"ns.glue.example", {{A, ip4(127, 0, 60, 2)}}, "glue.example. - R127.0.60.2"},
      {"ns.glue.example",
       {{A, ip4(127, 0, 60, 2)}, {AAAA, Bytes(15, '\0') + Bytes(1, '\1')}},
       "glue.example. - R::1 R127.0.60.2"},
      // A known not to exist: the name server is looked up again with AAAA.
      {"ns.glue.example", {{A, ""}, {AAAA, Bytes(15, '\0') + Bytes(1, '\1')}},
       "glue.example. - R::1"},
      // Only AAAA known: it serves as well.
      {"ns.glue.example", {{AAAA, Bytes(15, '\0') + Bytes(1, '\1')}}, "glue.example. - R::1"},
      // A key label in the name-server name makes both DNSCurve forms.
      {key51 + ".glue.example", {{A, ip4(127, 0, 60, 3)}}, "glue.example. + S127.0.60.3 T127.0.60.3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.tx);
    ASSERT_TRUE(cache_init(1000000));
    put(NS, "glue.example", name(c.ns));
    for (const auto &[type, data] : c.sets) put(type, c.ns, data);
    Result res = ask("www.glue.example", A);
    ASSERT_EQ(res.r, 0);
    std::string want = "tx 0 1 www.glue.example. " + c.tx + "\n";
    EXPECT_NE(res.log.find(want), std::string::npos) << res.log;
  }
}

TEST_F(Query, NoServerKnownFails) {
  // Only the root is configured; a name error above level 0 removes the one
  // name server, so the level has no server and the question gets SERVFAIL.
  put(NS, "dead.example", name("ns.dead.example"));
  put(ANY, "ns.dead.example", "");
  Result res = ask("www.dead.example", A);
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(flags(res) & 0xf, 2u);
  EXPECT_NE(res.log.find("servfail www.dead.example."), std::string::npos);
}


// Upstream replies handed to the question in progress.
struct Rec {
  std::string owner;
  uint16_t type;
  uint32_t ttl;
  Bytes rdata;
};

Bytes be32(uint32_t v) { return be16(static_cast<uint16_t>(v >> 16)) + be16(static_cast<uint16_t>(v)); }

Bytes reply(const std::string &qname, uint16_t qtype, int rcode, const std::vector<Rec> &an,
            const std::vector<Rec> &ns = {}, const std::vector<Rec> &ar = {}) {
  Bytes p = be16(0x1234) + be16(static_cast<uint16_t>(0x8400 | rcode)) + be16(1) +
            be16(static_cast<uint16_t>(an.size())) + be16(static_cast<uint16_t>(ns.size())) +
            be16(static_cast<uint16_t>(ar.size()));
  p += name(qname) + be16(qtype) + be16(1);
  for (const auto *sec : {&an, &ns, &ar})
    for (const auto &r : *sec)
      p += name(r.owner) + be16(r.type) + be16(1) + be32(r.ttl) +
           be16(static_cast<uint16_t>(r.rdata.size())) + r.rdata;
  return p;
}

// Starts the question (which must go upstream) and feeds it the reply.
Result exchange(const std::string &qname, uint16_t type, const Bytes &packet) {
  Result res = ask(qname, type);
  EXPECT_EQ(res.r, 0) << res.log;
  if (res.r != 0) return res;
  StderrCapture cap;
  errno = 0;
  res.r = query_testing_reply(&q, u(packet), static_cast<int64_t>(packet.size()));
  res.err = errno;
  res.log += cap.text();
  res.lines.clear();
  if (res.r == 1)
    res.lines = dnspython::parse(Bytes(reinterpret_cast<const char *>(response),
                                       static_cast<size_t>(response_len)));
  return res;
}

const unsigned char *cached(uint16_t type, const std::string &owner, int64_t *ttl) {
  Bytes key = be16(type) + lower(name(owner));
  uint64_t len;
  return cache_get(key.data(), static_cast<int64_t>(key.size()), &len, ttl, nullptr);
}

TEST_F(Query, ReplyTtlRules) {
  struct Case {
    int64_t minttl;
    uint32_t ttl;
    uint32_t expect;  // TTL sent to the client; 0 means not cached either
  } cases[] = {
      {0, 30, 30}, {120, 30, 120}, {-5, 30, 30}, {1000, 30, 300},
      {0, 1000000000, 604800}, {0, 1000000001, 0}, {0, 2147483648u, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.minttl) + " " + std::to_string(c.ttl));
    ASSERT_TRUE(cache_init(1000000));
    query_minttl(c.minttl);
    Result res = exchange("ttl.example", A, reply("ttl.example", A, 0, {{"ttl.example", A, c.ttl, ip4(192, 0, 2, 1)}}));
    query_minttl(0);
    ASSERT_EQ(res.r, 1);
    EXPECT_EQ(section(res, "answer"),
              std::vector<std::string>{"ttl.example. " + std::to_string(c.expect) + " IN A 192.0.2.1"});
    int64_t ttl = -1;
    if (c.expect) {
      ASSERT_NE(cached(A, "ttl.example", &ttl), nullptr);
      EXPECT_EQ(ttl, c.expect);
    } else {
      EXPECT_EQ(cached(A, "ttl.example", &ttl), nullptr);
    }
  }
}

TEST_F(Query, RrsetCachedWithItsFirstRecordsTtl) {
  Result res = exchange("three.example", A,
                        reply("three.example", A, 0,
                              {{"three.example", A, 300, ip4(192, 0, 2, 1)},
                               {"three.example", A, 60, ip4(192, 0, 2, 2)},
                               {"three.example", A, 600, ip4(192, 0, 2, 3)}}));
  ASSERT_EQ(res.r, 1);
  int64_t ttl;
  uint64_t len;
  Bytes key = be16(A) + name("three.example");
  ASSERT_NE(cache_get(key.data(), static_cast<int64_t>(key.size()), &len, &ttl, nullptr), nullptr);
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(ttl, 300);
  EXPECT_NE(res.log.find("rr R127.0.60.1 300 a three.example. 192.0.2.2\n"), std::string::npos);
}

TEST_F(Query, NameErrorTtlComesFromTheSoa) {
  Bytes soa = name("ns.example") + name("host.example") + Bytes(20, '\0');
  Result res = exchange("nx.example", A,
                        reply("nx.example", A, 3, {}, {{"example", SOA, 7200, soa}}));
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(flags(res) & 0xf, 3u);
  EXPECT_TRUE(section(res, "authority").empty());  // no SOA reaches the client
  EXPECT_NE(res.log.find("nxdomain 127.0.60.1 3600 nx.example.\n"), std::string::npos);
  int64_t ttl;
  ASSERT_NE(cached(ANY, "nx.example", &ttl), nullptr);
  EXPECT_EQ(ttl, 3600);
  // Without an SOA the name error is answered but not cached.
  res = exchange("nx2.example", A, reply("nx2.example", A, 3, {}));
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(flags(res) & 0xf, 3u);
  EXPECT_EQ(cached(ANY, "nx2.example", &ttl), nullptr);
}

TEST_F(Query, OutOfZoneRecordsAreNotCached) {
  put(NS, "zone.test", name("ns.zone.test"));
  put(A, "ns.zone.test", ip4(127, 0, 60, 5));
  Result res = exchange("www.zone.test", A,
                        reply("www.zone.test", A, 0, {{"www.zone.test", A, 300, ip4(192, 0, 2, 1)}}, {},
                              {{"victim.other.test", A, 300, ip4(6, 6, 6, 6)},
                               {"mail.zone.test", A, 300, ip4(192, 0, 2, 25)}}));
  ASSERT_EQ(res.r, 1);
  int64_t ttl;
  EXPECT_EQ(cached(A, "victim.other.test", &ttl), nullptr);
  EXPECT_NE(cached(A, "mail.zone.test", &ttl), nullptr);
  EXPECT_EQ(res.log.find("victim"), std::string::npos);
  EXPECT_EQ(section(res, "answer"), std::vector<std::string>{"www.zone.test. 300 IN A 192.0.2.1"});
}

TEST_F(Query, LameServerIsDroppedAndTheNextAsked) {
  put(NS, "lame.test", name("ns1.lame.test") + name("ns2.lame.test"));
  put(A, "ns1.lame.test", ip4(127, 0, 60, 6));
  put(A, "ns2.lame.test", ip4(127, 0, 60, 7));
  Result res = ask("www.lame.test", A);
  ASSERT_EQ(res.r, 0);
  Bytes lame = reply("www.lame.test", A, 0, {}, {{"lame.test", NS, 300, name("ns1.lame.test")}});
  lame[2] &= ~0x04;  // not authoritative
  auto feed = [&](std::string *log) {
    StderrCapture cap;
    int r = query_testing_reply(&q, u(lame), static_cast<int64_t>(lame.size()));
    *log = cap.text();
    return r;
  };
  std::string log;
  EXPECT_EQ(feed(&log), 0);  // the remaining server is asked
  EXPECT_NE(log.find("lame 127.0.60."), std::string::npos) << log;
  EXPECT_NE(log.find(" lame.test. lame.test.\n"), std::string::npos) << log;
  // A lame reply from the last server: no server left, SERVFAIL.
  ASSERT_EQ(feed(&log), 1);
  EXPECT_NE(log.find("servfail www.lame.test."), std::string::npos) << log;
  EXPECT_EQ(response[3] & 0xf, 2);
}

TEST_F(Query, AuthoritativeEmptyAnswerWithTheZonesNsSetIsNoData) {
  // No answer, no SOA, only an NS set in authority: lame, except with AA set
  // and the NS set of the very zone asked, which is an empty answer.
  struct Case {
    bool aa;
    std::string owner;
    bool nodata;
  } cases[] = {{true, "nd.test", true}, {false, "nd.test", false}, {true, "other.test", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.aa ? "aa " : "") + c.owner);
    ASSERT_TRUE(cache_init(1000000));
    put(NS, "nd.test", name("ns1.nd.test") + name("ns2.nd.test"));
    put(A, "ns1.nd.test", ip4(127, 0, 60, 11));
    put(A, "ns2.nd.test", ip4(127, 0, 60, 12));
    Bytes empty = reply("www.nd.test", AAAA, 0, {}, {{c.owner, NS, 300, name("ns1.nd.test")}});
    if (!c.aa) empty[2] &= ~0x04;
    Result res = exchange("www.nd.test", AAAA, empty);
    if (c.nodata) {
      ASSERT_EQ(res.r, 1) << res.log;
      EXPECT_EQ(flags(res) & 0xf, 0u);
      EXPECT_TRUE(section(res, "answer").empty());
      EXPECT_NE(res.log.find(" 0 28 www.nd.test.\n"), std::string::npos) << res.log;
      EXPECT_EQ(res.log.find("lame "), std::string::npos) << res.log;
      int64_t ttl;
      EXPECT_EQ(cached(AAAA, "www.nd.test", &ttl), nullptr);  // no SOA, no TTL
    } else {
      EXPECT_EQ(res.r, 0) << res.log;  // the other server is asked
      EXPECT_NE(res.log.find("lame 127.0.60.1"), std::string::npos) << res.log;
    }
    query_abandon(&q);
  }
  // At a glue level such an answer to A makes the name server be looked up
  // with AAAA.
  ASSERT_TRUE(cache_init(1000000));
  put(NS, "v6.test", name("ns.v6.example"));
  put(NS, "v6.example", name("ns1.v6.example"));
  put(A, "ns1.v6.example", ip4(127, 0, 60, 13));
  Result res = ask("www.v6.test", A);
  ASSERT_EQ(res.r, 0);
  ASSERT_NE(res.log.find("tx 1 1 ns.v6.example. v6.example. "), std::string::npos) << res.log;
  Bytes empty = reply("ns.v6.example", A, 0, {}, {{"v6.example", NS, 300, name("ns1.v6.example")}});
  StderrCapture cap;
  EXPECT_EQ(query_testing_reply(&q, u(empty), static_cast<int64_t>(empty.size())), 0);
  std::string log = cap.text();
  EXPECT_NE(log.find("nodata 127.0.60.13 0 1 ns.v6.example.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tx 1 28 ns.v6.example. v6.example. "), std::string::npos) << log;
  query_abandon(&q);
}

// Feeds a reply or a failure to the question in progress; its log lines.
std::string feed(const Bytes *packet, int *r) {
  StderrCapture cap;
  if (packet)
    *r = query_testing_reply(&q, u(*packet), static_cast<int64_t>(packet->size()));
  else
    *r = query_testing_failure(&q, EAGAIN);
  return cap.text();
}

TEST_F(Query, ParentGlueServesWhenTheZonesOwnAddressesFail) {
  // The root refers pg.test to ns.pg.test at .20; the zone's own servers
  // then give ns.pg.test the address .21, which fails.
  Result res = ask("www.pg.test", A);
  ASSERT_EQ(res.r, 0);
  Bytes referral = reply("www.pg.test", A, 0, {}, {{"pg.test", NS, 3600, name("ns.pg.test")}},
                         {{"ns.pg.test", A, 3600, ip4(127, 0, 60, 20)}});
  referral[2] &= ~0x04;
  int r;
  std::string log = feed(&referral, &r);
  ASSERT_EQ(r, 0);
  EXPECT_NE(log.find("tx 0 1 www.pg.test. pg.test. - R127.0.60.20\n"), std::string::npos) << log;
  Bytes answer = reply("www.pg.test", A, 0, {{"www.pg.test", A, 3600, ip4(192, 0, 2, 1)}},
                       {{"pg.test", NS, 3600, name("ns.pg.test")}},
                       {{"ns.pg.test", A, 3600, ip4(127, 0, 60, 21)}});
  log = feed(&answer, &r);
  ASSERT_EQ(r, 1);

  // The next question goes to .21; when it fails, to .20 as the parent said.
  res = ask("www2.pg.test", A);
  ASSERT_EQ(res.r, 0);
  EXPECT_NE(res.log.find("tx 0 1 www2.pg.test. pg.test. - R127.0.60.21\n"), std::string::npos)
      << res.log;
  log = feed(nullptr, &r);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(log, "cached 1 ns.pg.test.\ntx 0 1 www2.pg.test. pg.test. - R127.0.60.20\n");
  // Only once per level: then the level fails as before.
  log = feed(nullptr, &r);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(log, "servfail www2.pg.test. temporary failure\n");
  EXPECT_EQ(response[3] & 0xf, 2);

  // Addresses already asked are not asked again.
  put(A, "ns.pg.test", ip4(127, 0, 60, 20));
  res = ask("www3.pg.test", A);
  ASSERT_EQ(res.r, 0);
  log = feed(nullptr, &r);
  ASSERT_EQ(r, 1);
  EXPECT_EQ(log, "servfail www3.pg.test. temporary failure\n");

  // A zone whose own name server has no address at all.
  put(NS, "pg.test", name("ns.gone.test"), 3600, 1);
  put(ANY, "ns.gone.test", "");
  res = ask("www4.pg.test", A);
  ASSERT_EQ(res.r, 0);
  EXPECT_NE(res.log.find("cached nxdomain ns.gone.test.\ncached 1 ns.pg.test.\n"
                         "tx 0 1 www4.pg.test. pg.test. - R127.0.60.20\n"),
            std::string::npos)
      << res.log;
  query_abandon(&q);
}

TEST_F(Query, LargeRrsetIsAnsweredButNotCached) {
  std::vector<Rec> big;
  // 40 distinct strings of 254 bytes: over 8192 bytes in the cache's form.
  for (int i = 0; i < 40; ++i)
    big.push_back({"big.example", TXT, 300,
                   Bytes(1, '\xfe') + Bytes(1, static_cast<char>('A' + i)) + Bytes(253, 'x')});
  Result res = exchange("big.example", TXT, reply("big.example", TXT, 0, big));
  ASSERT_EQ(res.r, 1);
  EXPECT_EQ(section(res, "answer").size(), 40u);
  int64_t ttl;
  EXPECT_EQ(cached(TXT, "big.example", &ttl), nullptr);
}

TEST_F(Query, TheLaterOfTwoCnamesIsFollowed) {
  Result res = exchange("two.example", A,
                        reply("two.example", A, 0,
                              {{"two.example", CNAME, 300, name("first.example")},
                               {"two.example", CNAME, 300, name("second.example")}}));
  EXPECT_EQ(res.r, 0);  // the target is asked for next
  EXPECT_NE(res.log.find("tx 0 1 second.example. "), std::string::npos) << res.log;
}

TEST_F(Query, NoDataAtAGlueLevelAsksForAaaa) {
  put(NS, "v6.test", name("ns.v6.example"));
  Result res = ask("www.v6.test", A);
  ASSERT_EQ(res.r, 0);
  EXPECT_NE(res.log.find("tx 1 1 ns.v6.example. . "), std::string::npos) << res.log;
  Bytes soa = name("ns.test") + name("host.test") + Bytes(20, '\0');
  Bytes nodata = reply("ns.v6.example", A, 0, {}, {{"v6.example", SOA, 300, soa}});
  StderrCapture cap;
  int r = query_testing_reply(&q, u(nodata), static_cast<int64_t>(nodata.size()));
  std::string log = cap.text();
  EXPECT_EQ(r, 0);
  EXPECT_NE(log.find("nodata 127.0.60.1 300 1 ns.v6.example.\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tx 1 28 ns.v6.example. . "), std::string::npos) << log;
}

TEST_F(Query, ServerWithAnUnusableKeyIsDropped) {
  // 51 zeros decode to the all-zero key, which yields no shared key: that
  // name server is dropped and the level returns, so the good one is asked.
  std::string bad = "uz5" + std::string(51, '0') + ".ns.evil.test";
  put(NS, "victim.test", name("ns1.good.test") + name("ns.evil.test"));
  put(A, "ns1.good.test", ip4(127, 0, 60, 8));
  put(NS, "evil.test", name(bad));
  put(A, bad, ip4(127, 0, 60, 9));
  Result res = ask("www.victim.test", A);
  ASSERT_EQ(res.r, 0) << res.log;
  EXPECT_NE(res.log.find("servfail ns.evil.test."), std::string::npos) << res.log;
  EXPECT_NE(res.log.find("tx 0 1 www.victim.test. victim.test. - R127.0.60.8\n"), std::string::npos)
      << res.log;
}

TEST_F(Query, DroppedKeyedServerLeavesTheTxLinePlain) {
  // The keyed name server's key yields no shared key: it is dropped, and the
  // "tx" line shows that only plain servers are asked.
  std::string bad = "uz5" + std::string(51, '0') + ".ns.evil.test";
  put(NS, "mixed.test", name("ns1.good.test") + name(bad));
  put(A, "ns1.good.test", ip4(127, 0, 60, 8));
  put(A, bad, ip4(127, 0, 60, 9));
  Result res = ask("www.mixed.test", A);
  ASSERT_EQ(res.r, 0) << res.log;
  EXPECT_NE(res.log.find("tx 0 1 www.mixed.test. mixed.test. - R127.0.60.8\n"), std::string::npos)
      << res.log;
  // A usable key beside it keeps the "+".
  ASSERT_TRUE(cache_init(1000000));
  std::string good = "uz5" + std::string(51, '1') + ".ns.fine.test";
  put(NS, "mixed.test", name(good) + name(bad));
  put(A, good, ip4(127, 0, 60, 10));
  put(A, bad, ip4(127, 0, 60, 9));
  res = ask("www.mixed.test", A);
  ASSERT_EQ(res.r, 0) << res.log;
  EXPECT_NE(res.log.find("tx 0 1 www.mixed.test. mixed.test. + "), std::string::npos) << res.log;
  EXPECT_EQ(res.log.find("127.0.60.9"), std::string::npos) << res.log;
}

TEST_F(Query, MalformedReplyStoresNothing) {
  // A good answer first, then one record that cannot be read: its owner, the
  // name in its data, or its data running past the end of the packet.
  struct Case {
    const char *what;
    Bytes record;  // appended as the only additional record
  } cases[] = {
      {"owner", Bytes("\xc0\xf0", 2) + be16(TXT) + be16(1) + be32(300) + be16(1) + Bytes(1, '\0')},
      {"ns target",
       name("extra.example") + be16(NS) + be16(1) + be32(300) + be16(2) + Bytes("\xc0\xf0", 2)},
      {"mx exchange",
       name("extra.example") + be16(MX) + be16(1) + be32(300) + be16(4) + be16(10) +
           Bytes("\xc0\xf0", 2)},
      {"data", name("extra.example") + be16(TXT) + be16(1) + be32(300) + be16(9) + Bytes(4, 'x')},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cache_init(1000000));
    Bytes packet = reply("www.bad.example", A, 0, {{"www.bad.example", A, 300, ip4(192, 0, 2, 1)}},
                         {}, {{"ns.bad.example", AAAA, 300, Bytes(15, '\0') + Bytes(1, '\1')}});
    packet[11] = 2;  // ARCOUNT
    packet += c.record;
    Result res = exchange("www.bad.example", A, packet);
    EXPECT_EQ(res.r, -1);
    int64_t ttl;
    EXPECT_EQ(cached(A, "www.bad.example", &ttl), nullptr);
    EXPECT_EQ(cached(AAAA, "ns.bad.example", &ttl), nullptr);
    EXPECT_EQ(res.log.find("rr "), std::string::npos) << res.log;
  }
}

TEST_F(Query, AbandonReleasesEverything) {
  Result res = ask("www.abandon.example", A);
  ASSERT_EQ(res.r, 0);
  int fd = q.transmit.sock - 1;
  ASSERT_GE(fd, 0);
  ASSERT_NE(q.qname[0], nullptr);
  query_abandon(&q);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(q.transmit.sock, 0);
  EXPECT_EQ(q.transmit.query, nullptr);
  EXPECT_EQ(q.transmit.packet, nullptr);
  for (int j = 0; j < QUERY_MAXLEVEL; ++j) {
    EXPECT_EQ(q.qname[j], nullptr);
    EXPECT_EQ(q.zone[j], nullptr);
    for (int k = 0; k < QUERY_MAXNS; ++k) EXPECT_EQ(q.nsnames[j][k], nullptr);
  }
  for (int j = 0; j < QUERY_MAXALIAS; ++j) EXPECT_EQ(q.alias[j], nullptr);
  // Nothing is left to poll or to advance, and nothing is logged or cached.
  StderrCapture cap;
  pollfd x{};
  int64_t deadline = INT64_MAX;
  query_io(&q, &x, &deadline);
  EXPECT_EQ(x.fd, -1);
  EXPECT_EQ(deadline, INT64_MAX);
  x.revents = POLLIN;
  errno = 0;
  EXPECT_EQ(query_get(&q, &x, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(cap.text(), "");
  int64_t ttl;
  Bytes marker = be16(252) + name("www.abandon.example") + be16(A);
  uint64_t len;
  EXPECT_EQ(cache_get(marker.data(), static_cast<int64_t>(marker.size()), &len, &ttl, nullptr),
            nullptr);
  // Again, and on an all-zero record: harmless.
  query_abandon(&q);
  static query fresh;
  query_abandon(&fresh);
  EXPECT_EQ(fresh.transmit.sock, 0);
  // Names held further down the tree and aliases are released as well.
  put(CNAME, "alias.abandon.example", name("www.deep.example"));
  put(NS, "deep.example", name("ns.deeper.example"));
  res = ask("alias.abandon.example", A);
  ASSERT_EQ(res.r, 0) << res.log;
  ASSERT_NE(q.alias[0], nullptr);
  ASSERT_GT(q.level, 0u);
  query_abandon(&q);
  EXPECT_EQ(q.alias[0], nullptr);
  for (int j = 0; j < QUERY_MAXLEVEL; ++j) EXPECT_EQ(q.qname[j], nullptr);
  EXPECT_EQ(q.transmit.sock, 0);
}

}  // namespace
