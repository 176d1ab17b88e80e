"""Iterative resolution end to end: the daemon walks a local tree of NSD
authoritative servers from the root down."""

import re
import socket

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

import peers
from conftest import address_block
from vornexlib import ask, rdatas

addr = address_block(31)  # daemons; the NSD tree lives on 127.30.0.x


@pytest.fixture(scope="module")
def tree():
    p = peers.Peers()
    try:
        yield peers.hierarchy(p, 30)
    finally:
        p.stop()


@pytest.fixture
def vx(daemons, tree):
    root = daemons.root(servers=(tree["root"],))
    return daemons.start(root, addr())


def matching(lines, pattern):
    rx = re.compile(pattern)
    return [line for line in lines if rx.search(line)]


def test_walks_from_root_with_glue_then_answers_from_cache(vx, tree):
    r, lines = ask(vx, "www.a.vx")
    assert r.rcode() == dns.rcode.NOERROR and rdatas(r) == ["192.0.2.1"]
    assert matching(lines, r"^tx ") == [
        "tx 0 1 www.a.vx. . - R%s" % tree["root"],
        "tx 0 1 www.a.vx. vx. - R%s" % tree["vx"],
        "tx 0 1 www.a.vx. a.vx. - R%s" % tree["a"]]
    # The glue of the referral was cached and used: the name server's name
    # was never asked upstream.
    assert "rr R%s 3600 a ns1.a.vx. %s" % (tree["vx"], tree["a"]) in lines
    assert "cached 1 ns1.a.vx." in lines
    assert "rr R%s 3600 a www.a.vx. 192.0.2.1" % tree["a"] in lines
    r, lines = ask(vx, "WWW.A.vx")
    assert rdatas(r) == ["192.0.2.1"] and 0 < r.answer[0].ttl <= 3600
    assert "cached 1 www.a.vx." in lines and not matching(lines, r"^tx ")
    # Another name of the zone goes straight to its cached servers.
    r, lines = ask(vx, "mail.a.vx")
    assert rdatas(r) == ["192.0.2.25"] and "cached ns a.vx. ns1.a.vx." in lines
    assert matching(lines, r"^tx ") == ["tx 0 1 mail.a.vx. a.vx. - R%s" % tree["a"]]


@pytest.mark.parametrize("name,rdtype,expected", [
    ("www.a.vx", "AAAA", ["2001:db8::1"]),
    ("a.vx", "MX", ["10 mail.a.vx."]),
    ("www.a.vx", "TXT", ['"hello" "world"']),
    ("1.2.0.192.in-addr.arpa", "PTR", ["www.a.vx."]),
    ("a.vx", "SOA", ["ns.invalid. host.invalid. 1 3600 600 86400 300"]),
    ("a.vx", "NS", ["ns1.a.vx."]),
    ("alt", "NS", ["ns1.alt."]),
])
def test_record_types(vx, name, rdtype, expected):
    r, lines = ask(vx, name, rdtype)
    assert r.rcode() == dns.rcode.NOERROR and not r.flags & dns.flags.TC
    assert rdatas(r, rdtype) == expected
    assert r.answer[0].name.to_text() == name + "."
    assert matching(lines, r"^tx 0 %d %s\. \. - " % (dns.rdatatype.from_text(rdtype), re.escape(name)))
    r, lines = ask(vx, name, rdtype, tcp=True)
    assert rdatas(r, rdtype) == expected and not matching(lines, r"^tx ")


def test_cname_chain_across_zones(vx, tree):
    r, lines = ask(vx, "alias.a.vx")
    assert [(s.name.to_text(), dns.rdatatype.to_text(s.rdtype)) for s in r.answer] == [
        ("alias.a.vx.", "CNAME"), ("www.b.alt.", "A")]
    assert rdatas(r) == ["192.0.2.2", "www.b.alt."]
    assert "rr R%s 3600 cname alias.a.vx. www.b.alt." % tree["a"] in lines
    assert matching(lines, r"^tx 0 1 www\.b\.alt\. \. - R%s$" % tree["root"])
    assert matching(lines, r"^tx 0 1 www\.b\.alt\. b\.alt\. - R%s$" % tree["b"])
    # The alias is now cached: a CNAME question gets the record alone.
    r, lines = ask(vx, "alias.a.vx", "CNAME")
    assert rdatas(r) == ["www.b.alt."] and "cached 5 alias.a.vx." in lines


def test_name_servers_out_of_zone_resolved_first(vx, tree):
    r, lines = ask(vx, "www.c.vx")
    assert rdatas(r) == ["192.0.2.3"]
    tx = matching(lines, r"^tx ")
    # The referral for c.vx. names ns.b.alt., which is resolved at level 1
    # from the root before the level-0 question goes to it.
    assert tx == [
        "tx 0 1 www.c.vx. . - R%s" % tree["root"],
        "tx 0 1 www.c.vx. vx. - R%s" % tree["vx"],
        "tx 1 1 ns.b.alt. . - R%s" % tree["root"],
        "tx 1 1 ns.b.alt. alt. - R%s" % tree["alt"],
        "tx 1 1 ns.b.alt. b.alt. - R%s" % tree["b"],
        "tx 0 1 www.c.vx. c.vx. - R%s" % tree["b"]]
    assert "cached 1 ns1.alt." in lines


def test_name_server_name_that_is_an_alias(vx, tree):
    r, lines = ask(vx, "www.e.vx")
    assert rdatas(r) == ["192.0.2.4"]
    assert "tx 1 1 nsalias.a.vx. a.vx. - R%s" % tree["a"] in lines
    assert "rr R%s 3600 cname nsalias.a.vx. ns1.a.vx." % tree["a"] in lines
    assert matching(lines, r"^tx ")[-1] == "tx 0 1 www.e.vx. e.vx. - R%s" % tree["a"]


def test_name_server_without_address_gives_servfail(vx, tree):
    r, lines = ask(vx, "www.n.vx")
    assert r.rcode() == dns.rcode.SERVFAIL
    # Its A and then its AAAA records are asked for, in vain.
    assert "nodata %s 300 1 nsnone.a.vx." % tree["a"] in lines
    assert "nodata %s 300 28 nsnone.a.vx." % tree["a"] in lines
    assert "tx 1 28 nsnone.a.vx. a.vx. - R%s" % tree["a"] in lines
    assert matching(lines, r"^servfail www\.n\.vx\. ")
    assert not matching(lines, r"^tx 0 1 www\.n\.vx\. n\.vx\.")


def test_name_server_lookups_nest_four_levels_deep(vx, tree):
    r, lines = ask(vx, "www.y1.vx")
    assert rdatas(r) == ["192.0.2.7"]
    tx = matching(lines, r"^tx ")
    deep = tree["deep"]
    assert "tx 3 1 ns.y4.alt. y4.alt. - R%s" % deep in tx
    assert "cached 1 ns.y4.alt." in lines
    assert tx[-3:] == ["tx 2 1 ns.y3.vx. y3.vx. - R%s" % deep,
                       "tx 1 1 ns.y2.vx. y2.vx. - R%s" % deep,
                       "tx 0 1 www.y1.vx. y1.vx. - R%s" % deep]
    # One more step would need a fifth level: the name is dropped.
    r, lines = ask(vx, "www.z1.vx")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert "tx 4 1 ns.z5.alt. . - R%s" % tree["root"] in lines
    assert matching(lines, r"^servfail ns\.z5\.alt\. ")
    assert not matching(lines, r"^tx 4 1 ns\.z5\.alt\. alt\.")
    assert not matching(lines, r"^tx 0 1 www\.z1\.vx\. z1\.vx\.")


@pytest.mark.parametrize("curvetype,tags", [(None, "ST"), ("1", "S"), ("2", "T")])
def test_key_in_name_server_name_marks_dnscurve_servers(daemons, tree, curvetype, tags):
    d = daemons.start(daemons.root(servers=(tree["root"],)), addr(),
                      env={"DNSCURVETYPE": curvetype})
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(dns.message.make_query("www.k.vx", "A").to_wire(), (d.ip, 53))
        m = d.wait_line(r"^tx 0 1 www\.k\.vx\. k\.vx\. (.*)$")
    finally:
        s.close()
    mark, *servers = m.group(1).split()
    assert mark == "+" and sorted(servers) == ["%s%s" % (t, tree["a"]) for t in tags]
    assert "cached 1 %s.k.vx." % peers.KEYLABEL in d.lines


def test_cname_chain_of_16_answered_17_dropped(vx):
    r, lines = ask(vx, "k1.a.vx", tcp=True)
    names = [s.name.to_text() for s in r.answer]
    assert names == ["k%d.a.vx." % i for i in range(1, 17)] + ["end.a.vx."]
    assert rdatas(r, "A") == ["192.0.2.16"]
    assert r.question[0].name.to_text() == "k1.a.vx."
    m = vx.mark()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(1.0)
        s.sendto(dns.message.make_query("m1.a.vx", "A").to_wire(), (vx.ip, 53))
        serial = vx.wait_line(r"^query (\d+) .* 1 m1\.a\.vx\.$", start=m).group(1)
        vx.wait_line(r"^drop %s " % serial, start=m)
        with pytest.raises(socket.timeout):
            s.recvfrom(4096)
    finally:
        s.close()


def test_nxdomain_and_nodata(vx, tree):
    r, lines = ask(vx, "nope.a.vx")
    assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AA and not r.answer
    assert "nxdomain %s 300 nope.a.vx." % tree["a"] in lines
    r, lines = ask(vx, "nope.a.vx", "MX")
    assert r.rcode() == dns.rcode.NXDOMAIN and r.flags & dns.flags.AA
    assert "cached nxdomain nope.a.vx." in lines and not matching(lines, r"^tx ")
    r, lines = ask(vx, "www.a.vx", "MX")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer and not r.flags & dns.flags.AA
    assert "nodata %s 300 15 www.a.vx." % tree["a"] in lines
    r, lines = ask(vx, "www.a.vx", "MX")
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert "cached 15 www.a.vx." in lines and not matching(lines, r"^tx ")


def test_lame_server_dropped_and_good_one_asked(vx, tree):
    for i in range(30):
        name = "n%d.l.vx" % i
        r, lines = ask(vx, name)
        assert rdatas(r) == ["192.0.2.5"]
        lame = "lame %s l.vx. l.vx." % tree["vx"]
        if lame in lines:
            rest = lines[lines.index(lame):]
            assert matching(rest, r"^tx 0 1 %s\. l\.vx\. - R%s$" % (re.escape(name), tree["l"]))
            assert not matching(rest, r"^rr R%s " % tree["vx"])
            return
    pytest.fail("the lame server was never asked first")


def test_only_lame_or_refusing_servers_give_servfail(vx, tree):
    r, lines = ask(vx, "www.lm.vx")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert "lame %s lm.vx. lm.vx." % tree["vx"] in lines
    assert matching(lines, r"^servfail www\.lm\.vx\. ")
    # A refusal fails the server in every pass; the failure is remembered.
    r, lines = ask(vx, "www.rf.vx")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert len(matching(lines, r"^tx 0 1 www\.rf\.vx\. rf\.vx\. ")) == 1
    assert matching(lines, r"^servfail www\.rf\.vx\. ")
    r, lines = ask(vx, "www.rf.vx")
    assert r.rcode() == dns.rcode.SERVFAIL
    assert "cached servfail www.rf.vx. 1" in lines and not matching(lines, r"^tx ")
    r, lines = ask(vx, "www.rf.vx", "MX")
    assert r.rcode() == dns.rcode.SERVFAIL and matching(lines, r"^tx 0 15 www\.rf\.vx\. ")


def test_large_txt_over_tcp_after_truncation(vx, tree):
    r, lines = ask(vx, "big.a.vx", "TXT")
    # Upstream the set only fits into a TCP reply; the client's UDP answer
    # is cut back to the question with TC set.
    assert r.flags & dns.flags.TC and not r.answer and r.rcode() == dns.rcode.NOERROR
    rr = matching(lines, r"^rr R%s 3600 16 big\.a\.vx\. " % tree["a"])
    assert len(rr) == 20
    assert "sent" in " ".join(lines)
    r, lines = ask(vx, "big.a.vx", "TXT", tcp=True)
    texts = sorted(rd.strings[0].decode() for rd in r.answer[0])
    assert texts == [("%02d" % i) * 100 for i in range(20)]
    assert "cached 16 big.a.vx." in lines and not matching(lines, r"^tx ")
