"""Questions held in progress by a silent upstream server: the UDP slot
table, the duplicate limit, and the full retry schedule ending in SERVFAIL."""

import socket
import time

import dns.message
import dns.rcode
import pytest

import peers
from conftest import address_block
from vornexlib import query, tcp_connect, tcp_send_query

addr = address_block(34)  # daemons
SILENT = "127.34.9.1"


@pytest.fixture
def silent():
    p = peers.Peers()
    yield p.fake(SILENT)
    p.stop()


@pytest.fixture
def client():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    yield s
    s.close()


def send(s, d, name, rdtype="A", id=None):
    q = dns.message.make_query(name, rdtype)
    if id is not None:
        q.id = id
    s.sendto(q.to_wire(), (d.ip, 53))


def test_201st_udp_question_evicts_the_oldest(daemons, silent, client):
    d = daemons.start(daemons.root(servers=(SILENT,)), addr())
    for i in range(200):
        send(client, d, "q%d.t.vx" % i, id=i + 1)
    d.wait_line(r"^query 200 ")
    silent.wait_seen(200)
    # The last question's tx line is read: every earlier line is in too.
    d.wait_line(r"^tx 0 1 q199\.t\.vx\. ")
    assert not d.has_line(r"^drop ")
    m = d.mark()
    send(client, d, "q200.t.vx", id=201)
    d.wait_line(r"^query 201 ", start=m)
    new = d.lines[m:]
    assert new[0] == "drop 1 timed out"
    assert new[1] == "query 201 127.0.0.1:%d:201 1 q200.t.vx." % client.getsockname()[1]
    assert [line for line in new if line.startswith("drop ")] == ["drop 1 timed out"]


def test_eleventh_identical_question_rejected(daemons, silent, client):
    d = daemons.start(daemons.root(servers=(SILENT,)), addr())
    port = client.getsockname()[1]
    for i in range(10):
        send(client, d, "dup.t.vx", id=100 + i)
    d.wait_line(r"^query 10 ")
    m = d.mark()
    send(client, d, "DUP.t.VX", id=110)
    d.wait_line(r"^reject ", start=m)
    assert d.lines[m:] == ["reject 127.0.0.1:%d:110 1 dup.t.vx. too many duplicate queries" % port]
    # Another type is a different question; TCP questions are not counted.
    send(client, d, "dup.t.vx", "MX", id=111)
    d.wait_line(r"^query 11 127\.0\.0\.1:%d:111 15 dup\.t\.vx\.$" % port, start=m)
    t = tcp_connect(d.ip)
    try:
        q = dns.message.make_query("dup.t.vx", "A")
        q.id = 112
        tcp_send_query(t, q.to_wire())
        d.wait_line(r"^query 12 127\.0\.0\.1:\d+:112 1 dup\.t\.vx\.$", start=m)
    finally:
        t.close()
    assert len([line for line in d.lines if line.startswith("reject ")]) == 1


def test_silent_servers_give_servfail_then_cached_servfail(daemons, silent):
    d = daemons.start(daemons.root(servers=(SILENT,)), addr())
    began = time.monotonic()
    r = query(d.ip, "s.t.vx", timeout=75)
    took = time.monotonic() - began
    assert r.rcode() == dns.rcode.SERVFAIL and 58 < took < 66
    d.wait_line(r"^sent 1 ")
    assert d.has_line(r"^servfail s\.t\.vx\. \S")
    # Four UDP passes, each with a fresh id and source port.
    seen = silent.seen
    assert [s[0] for s in seen] == ["udp"] * 4
    assert len({s[1].id for s in seen}) == 4 and len({s[2][1] for s in seen}) == 4
    m = d.mark()
    r = query(d.ip, "s.t.vx", timeout=3)
    assert r.rcode() == dns.rcode.SERVFAIL
    d.wait_line(r"^sent 2 ", start=m)
    assert "cached servfail s.t.vx. 1" in d.lines[m:]
    assert not any(line.startswith("tx ") for line in d.lines[m:])
    # Other types of the same name are not affected.
    send_mx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        send(send_mx, d, "s.t.vx", "MX")
        d.wait_line(r"^tx 0 15 s\.t\.vx\. \. - R%s$" % SILENT, start=m)
    finally:
        send_mx.close()
