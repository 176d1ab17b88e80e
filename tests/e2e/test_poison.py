"""Forged and poisoned upstream replies while a question is in progress."""

import re
import socket

import dns.flags
import dns.message
import dns.rcode
import dns.rrset
import pytest

import peers
from conftest import address_block
from vornexlib import query

addr = address_block(35)  # daemons on 127.35.0.x
SERVER = "127.35.9.1"   # the server asked for p.vx. (and the root)
FORGER = "127.35.9.2"   # another address that answers in its place
SIBLING = "127.35.9.3"  # listed for q.p.vx., never answers


@pytest.fixture
def server():
    p = peers.Peers()
    # Questions for www.p.vx. are answered by the test itself; every other
    # name does not exist.
    fake = p.fake(SERVER, lambda msg, proto: None if msg.question[0].name.to_text() == "www.p.vx."
                  else peers.authoritative({})(msg, proto))
    yield fake
    p.stop()


def udp_from(ip, port=53):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((ip, port))
    return s


def reply(query, answer, additional=(), id=None, qname=None):
    if qname is not None:
        other = dns.message.make_query(qname, "A")
        other.id = query.id
        query = other
    r = dns.message.make_response(query)
    r.flags |= dns.flags.AA
    if id is not None:
        r.id = id
    r.answer.append(dns.rrset.from_text("www.p.vx.", 300, "IN", "A", answer))
    for name, ttl, rdtype, data in additional:
        r.additional.append(dns.rrset.from_text(name, ttl, "IN", rdtype, data))
    return r.to_wire()


def test_forged_and_out_of_zone_replies(daemons, server):
    root = daemons.root(servers=(SERVER,),
                        extra_servers={"p.vx": [SERVER], "q.p.vx": [SIBLING]})
    d = daemons.start(root, addr())
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger = udp_from(FORGER)
    wrongport = udp_from(SERVER, 0)
    try:
        client.settimeout(5)
        client.sendto(dns.message.make_query("www.p.vx", "A").to_wire(), (d.ip, 53))
        proto, q, upstream = server.wait_seen(1)[0]
        assert proto == "udp" and not q.flags & dns.flags.RD
        # From another address, from another port of the server, with the
        # wrong id, for another question, and the query itself sent back
        # (no QR bit): all ignored.
        forger.sendto(reply(q, "6.6.6.1"), upstream)
        wrongport.sendto(reply(q, "6.6.6.2"), upstream)
        server.udp.sendto(reply(q, "6.6.6.3", id=q.id ^ 0x5a5a), upstream)
        server.udp.sendto(reply(q, "6.6.6.4", qname="www2.p.vx."), upstream)
        server.udp.sendto(q.to_wire(), upstream)
        with pytest.raises(socket.timeout):
            client.settimeout(0.3)
            client.recvfrom(4096)
        assert not any(line.startswith(("rr ", "sent ", "drop ")) for line in d.lines)
        # Still the first attempt (it waits 1 s): the forgeries reached the
        # socket that the genuine reply goes to.
        assert len(server.seen) == 1
        # The genuine reply, with records for names outside the zone asked
        # and for a zone that has servers of its own.
        m = d.mark()
        server.udp.sendto(reply(q, "192.0.2.1", additional=[
            ("evil.alt.", 300, "A", "6.6.6.5"),
            ("www.q.p.vx.", 300, "A", "6.6.6.6"),
            ("ns.p.vx.", 300, "A", "192.0.2.53")]), upstream)
        client.settimeout(5)
        answer = dns.message.from_wire(client.recvfrom(4096)[0])
        assert [rd.to_text() for rd in answer.answer[0]] == ["192.0.2.1"]
        d.wait_line(r"^sent 1 ", start=m)
        rr = [line for line in d.lines if line.startswith("rr ")]
        assert sorted(rr) == ["rr R%s 300 a ns.p.vx. 192.0.2.53" % SERVER,
                              "rr R%s 300 a www.p.vx. 192.0.2.1" % SERVER]
    finally:
        client.close()
        forger.close()
        wrongport.close()
    # Neither foreign record came from the cache: both names are asked anew.
    m = d.mark()
    assert query(d.ip, "evil.alt", timeout=5).rcode() == dns.rcode.NXDOMAIN
    d.wait_line(r"^tx 0 1 evil\.alt\. \. - R%s$" % re.escape(SERVER), start=m)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(dns.message.make_query("www.q.p.vx", "A").to_wire(), (d.ip, 53))
        d.wait_line(r"^tx 0 1 www\.q\.p\.vx\. q\.p\.vx\. - R%s$" % SIBLING, start=m)
    finally:
        s.close()
