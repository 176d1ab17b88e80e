"""Resolution through badly run zones: authoritative servers whose data about
their own name servers is broken, name servers known only by IPv6 glue,
empty answers without an SOA, and replies without the question section.
Each is answered, over UDP and TCP, where a well-run zone would be."""

import re

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

import peers
from conftest import address_block
from vornexlib import ask, private_network, rdatas

addr = address_block(45)  # daemons
ROOT, VX = "127.46.0.1", "127.46.0.2"  # NSD: the root and vx.
CHILD = "127.47.0.1"    # the servers of the zones with broken data of their own
REFUSER = "127.47.0.2"  # refuses everything
NOSOA = "127.47.0.3"    # empty answers with the zone's NS set and no SOA
BARE = "127.47.0.4"     # replies without the question section

SOA = "ns.invalid. host.invalid. 1 3600 600 86400 300"

# Zones whose own servers (CHILD) give broken data about their name server;
# the parent's glue for ns.<zone> names CHILD, which works. Per zone: the
# name server the zone names itself, the additional records of its answers,
# and how it answers for that name server.
BROKEN = {
    # Another address for the same name server, which refuses everything.
    "ad.vx.": ("ns.ad.vx.", [("ns.ad.vx.", "A", REFUSER)], "A"),
    # A name server of its own for which it answers SERVFAIL.
    "sf.vx.": ("ns2.sf.vx.", [], "SERVFAIL"),
    # A name server of its own that it says does not exist.
    "nx.vx.": ("ns2.nx.vx.", [], "NXDOMAIN"),
    # A name server in the parent zone that does not exist.
    "gn.vx.": ("ns.gone.vx.", [], None),
}


def broken_child(msg, proto):
    q = msg.question[0]
    name = q.name.to_text().lower()
    zone = next(z for z in BROKEN if name.endswith("." + z) or name == z)
    nsname, additional, nsanswer = BROKEN[zone]
    r = dns.message.make_response(msg)
    r.flags |= dns.flags.AA
    ns = dns.rrset.from_text(zone, 3600, "IN", "NS", nsname)
    if name.startswith("www") and q.rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(q.name, 3600, "IN", "A", "192.0.2.1"))
        r.authority.append(ns)
        for owner, rdtype, data in additional:
            r.additional.append(dns.rrset.from_text(owner, 3600, "IN", rdtype, data))
    elif name == nsname and nsanswer == "A":
        r.answer.append(dns.rrset.from_text(q.name, 3600, "IN", "A", REFUSER))
        r.authority.append(ns)
    elif name == nsname and nsanswer == "SERVFAIL":
        r.set_rcode(dns.rcode.SERVFAIL)
    else:
        r.set_rcode(dns.rcode.NXDOMAIN)
        r.authority.append(dns.rrset.from_text(zone, 300, "IN", "SOA", SOA))
    return r


def refuser(msg, proto):
    r = dns.message.make_response(msg)
    r.set_rcode(dns.rcode.REFUSED)
    return r


def nosoa(msg, proto):
    """Authoritative for nd.vx.: www has an A record only; every empty answer
    carries the zone's NS set instead of its SOA."""
    q = msg.question[0]
    r = dns.message.make_response(msg)
    r.flags |= dns.flags.AA
    if q.name.to_text().lower() == "www.nd.vx." and q.rdtype == dns.rdatatype.A:
        r.answer.append(dns.rrset.from_text(q.name, 3600, "IN", "A", "192.0.2.3"))
    else:
        r.authority.append(dns.rrset.from_text("nd.vx.", 3600, "IN", "NS", "ns.nd.vx."))
    return r


def bare(msg, proto):
    """The header of a response and nothing else: no question, no records."""
    return msg.id.to_bytes(2, "big") + bytes([0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0])


@pytest.fixture(scope="module")
def tree():
    # The ::1 of a network namespace of our own belongs to these tests alone.
    ipv6 = private_network()
    p = peers.Peers()
    try:
        soa = "@ SOA %s" % SOA
        vx = [soa, "@ NS ns", "ns A %s" % VX,
              "nd NS ns.nd", "ns.nd A %s" % NOSOA, "nq NS ns.nq", "ns.nq A %s" % BARE,
              "v6 NS ns.v6", "ns.v6 AAAA ::1"]
        for zone in BROKEN:
            label = zone.split(".")[0]
            vx += ["%s NS ns.%s" % (label, label), "ns.%s A %s" % (label, CHILD)]
        p.nsd(ROOT, {".": "\n".join([soa, "@ NS ns.root.", "ns.root. A %s" % ROOT,
                                     "vx. NS ns.vx.", "ns.vx. A %s" % VX])})
        p.nsd(VX, {"vx.": "\n".join(vx)})
        if ipv6:
            p.nsd("::1", {"v6.vx.": "\n".join([soa, "@ NS ns", "ns AAAA ::1",
                                                "www A 192.0.2.6"])})
        fakes = {"child": p.fake(CHILD, broken_child), "refuser": p.fake(REFUSER, refuser),
                 "nosoa": p.fake(NOSOA, nosoa), "bare": p.fake(BARE, bare)}
        yield {"ipv6": ipv6, **fakes}
    finally:
        p.stop()


@pytest.fixture
def vx(daemons, tree):
    return daemons.start(daemons.root(servers=(ROOT,)), addr())


def tx(lines):
    return [line for line in lines if line.startswith("tx ")]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
@pytest.mark.parametrize("zone", list(BROKEN))
def test_parent_glue_serves_when_the_zone_breaks_its_own(vx, zone, tcp):
    # The first question goes through the parent's glue; the zone's answer
    # replaces what the cache knows of its name servers.
    r, lines = ask(vx, "www." + zone, tcp=tcp)
    assert rdatas(r) == ["192.0.2.1"]
    # The next one fails on the zone's own data, then takes the parent's
    # glue, which is still cached.
    name = "www2." + zone
    r, lines = ask(vx, name, tcp=tcp)
    assert r.rcode() == dns.rcode.NOERROR and rdatas(r) == ["192.0.2.1"]
    assert "cached 1 ns.%s" % zone in lines
    assert tx(lines)[-1] == "tx 0 1 %s %s - R%s" % (name, zone, CHILD)
    assert not [line for line in lines if line.startswith("servfail %s " % name)]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_name_server_with_only_ipv6_glue(vx, tree, tcp):
    if not tree["ipv6"]:
        pytest.skip("no IPv6 loopback")
    r, lines = ask(vx, "www.v6.vx", tcp=tcp)
    assert rdatas(r) == ["192.0.2.6"]
    # The AAAA glue of the referral is the name server's address: nothing
    # else is asked.
    assert "cached 28 ns.v6.vx." in lines
    assert tx(lines) == ["tx 0 1 www.v6.vx. . - R%s" % ROOT,
                         "tx 0 1 www.v6.vx. vx. - R%s" % VX,
                         "tx 0 1 www.v6.vx. v6.vx. - R::1"]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_authoritative_empty_answer_without_soa(vx, tcp):
    r, lines = ask(vx, "www.nd.vx", "AAAA", tcp=tcp)
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    # An empty answer without a TTL of its own: logged, not cached.
    assert "nodata %s 0 28 www.nd.vx." % NOSOA in lines
    assert not [line for line in lines if line.startswith("lame ")]
    r, lines = ask(vx, "www.nd.vx", "AAAA", tcp=tcp)
    assert r.rcode() == dns.rcode.NOERROR and not r.answer
    assert tx(lines) == ["tx 0 28 www.nd.vx. nd.vx. - R%s" % NOSOA]


@pytest.mark.parametrize("tcp", [False, True], ids=["udp", "tcp"])
def test_replies_without_question_fail_the_server_at_once(vx, tree, tcp):
    seen = len(tree["bare"].seen)
    # Four passes over the one server, none of them waited out.
    r, lines = ask(vx, "www.nq.vx", tcp=tcp, timeout=10)
    assert r.rcode() == dns.rcode.SERVFAIL
    assert "servfail www.nq.vx. temporary failure" in lines
    assert [s[0] for s in tree["bare"].seen[seen:]] == ["udp"] * 4
    assert re.fullmatch(r"tx 0 1 www\.nq\.vx\. nq\.vx\. - R%s" % re.escape(BARE), tx(lines)[-1])
