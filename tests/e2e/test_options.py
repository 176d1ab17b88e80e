"""Upstream options end to end: FORWARDONLY through Unbound, TCPONLY,
MINTTL and DISABLEIPV6."""

import re
import socket

import dns.flags
import dns.message
import dns.query
import dns.rcode
import pytest

import peers
from conftest import address_block
from vornexlib import ask, rdatas

addr = address_block(33)  # daemons; the NSD tree lives on 127.32.0.x
UNBOUND = "127.32.1.1"
FAKE = "127.32.2.1"


@pytest.fixture(scope="module")
def tree():
    p = peers.Peers()
    try:
        ip = peers.hierarchy(p, 32)
        p.unbound(UNBOUND, {"ns.root.": ip["root"]})
        yield ip
    finally:
        p.stop()


@pytest.fixture
def fakes():
    p = peers.Peers()
    yield p
    p.stop()


def start(daemons, servers, env=None):
    return daemons.start(daemons.root(servers=servers), addr(), env=env)


def tx(lines):
    return [line for line in lines if line.startswith("tx ")]


def test_forwardonly_asks_the_recursive_resolver_with_rd(daemons, tree):
    # Unbound refuses questions without RD, so an answer shows that RD was set.
    plain = dns.message.make_query("www.a.vx", "A")
    plain.flags = 0
    assert dns.query.udp(plain, UNBOUND, timeout=3).rcode() == dns.rcode.REFUSED
    d = start(daemons, (UNBOUND,), {"FORWARDONLY": "1"})
    r, lines = ask(d, "www.a.vx")
    assert rdatas(r) == ["192.0.2.1"]
    assert tx(lines) == ["tx 0 1 www.a.vx. . - R%s" % UNBOUND]
    r, lines = ask(d, "alias.a.vx")
    assert rdatas(r) == ["192.0.2.2", "www.b.alt."]
    assert tx(lines) == ["tx 0 1 alias.a.vx. . - R%s" % UNBOUND]
    # The NS set cached on the way is not used for zone choice.
    r, lines = ask(d, "www.c.vx")
    assert rdatas(r) == ["192.0.2.3"] and tx(lines) == ["tx 0 1 www.c.vx. . - R%s" % UNBOUND]


def test_forwardonly_ignores_referrals(daemons, tree):
    d = start(daemons, (tree["root"], UNBOUND), {"FORWARDONLY": "1"})
    ignored = "ignored referral %s . vx." % tree["root"]
    for i in range(30):
        name = "x%d.w.a.vx" % i
        r, lines = ask(d, name)
        assert rdatas(r) == ["192.0.2.77"]
        if ignored in lines:
            after = tx(lines[lines.index(ignored):])
            assert after == ["tx 0 1 %s. . - R%s" % (name, UNBOUND)]
            return
    pytest.fail("the root server was never asked first")


def test_tcponly(daemons, fakes):
    records = {("www.t.vx.", "A"): ["192.0.2.9"], ("www.t.vx.", "TXT"): ['"t"']}
    fake = fakes.fake(FAKE, peers.authoritative(records))
    d = start(daemons, (FAKE,), {"TCPONLY": "1"})
    for rdtype, expected in (("A", ["192.0.2.9"]), ("TXT", ['"t"']), ("MX", [])):
        r, _ = ask(d, "www.t.vx", rdtype)
        assert rdatas(r) == expected and r.rcode() == dns.rcode.NOERROR
    r, _ = ask(d, "nope.t.vx")
    assert r.rcode() == dns.rcode.NXDOMAIN
    assert [s[0] for s in fake.seen] == ["tcp"] * 4
    # Without the option the same server is asked over UDP.
    d2 = start(daemons, (FAKE,))
    ask(d2, "www.t.vx")
    assert fake.seen[4][0] == "udp"


@pytest.mark.parametrize("minttl,ttl", [(None, 30), ("120", 120), ("100000", 300)])
def test_minttl(daemons, tree, minttl, ttl):
    d = start(daemons, (tree["root"],), {"MINTTL": minttl})
    r, lines = ask(d, "ttl30.a.vx")
    assert rdatas(r) == ["192.0.2.30"] and r.answer[0].ttl == ttl
    assert "rr R%s %d a ttl30.a.vx. 192.0.2.30" % (tree["a"], ttl) in lines
    # Longer TTLs stay as they are.
    r, lines = ask(d, "www.a.vx")
    assert r.answer[0].ttl == 3600


def test_disableipv6_skips_ipv6_servers(daemons, tree, fakes):
    six = fakes.fake("::1", family=socket.AF_INET6)
    d = start(daemons, ("::1", tree["root"]), {"DISABLEIPV6": "1"})
    r, lines = ask(d, "www.a.vx")
    assert rdatas(r) == ["192.0.2.1"]
    first = tx(lines)[0]
    assert re.fullmatch(r"tx 0 1 www\.a\.vx\. \. - R\S+ R\S+", first)
    assert "R::1" in first.split() and "R%s" % tree["root"] in first.split()
    assert six.seen == []
    # Without the option the IPv6 server is asked.
    d2 = start(daemons, ("::1",))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(dns.message.make_query("www.a.vx", "A").to_wire(), (d2.ip, 53))
        proto, msg, src = six.wait_seen(1, timeout=5)[0]
        assert proto == "udp" and msg.question[0].name.to_text() == "www.a.vx."
    finally:
        s.close()
