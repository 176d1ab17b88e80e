"""The front door under pressure: senders that start no question cost no
client its question, a question given up lets go of its upstream socket at
once, and an upstream source address of the wrong family is refused with a
warning instead of breaking every transmission.

The eviction tests run the daemon in a network namespace of their own, so
that a client can be refused by the access check: its loopback carries the
daemon's address, an allowed client, a refused client, and an upstream
address nothing listens on (silent: the daemon's unconnected upstream
sockets never see the port-unreachable errors)."""

import os
import re
import subprocess
import time

import dns.flags
import dns.message
import dns.rrset
import pytest

import peers
from conftest import address_block
from vornexlib import query

addr = address_block(39)

DAEMON = "10.232.0.1"
CLIENT = "10.232.0.2"   # allowed by an ip4 entry
STRANGER = "10.232.0.3"  # not allowed
SILENT = "10.232.0.9"   # nothing listens

# Runs inside the namespace: sends datagrams described as (source, source
# port, payload as hex) on stdin, one per line, in order.
SENDER = r"""
import socket, sys
socks = {}
for line in sys.stdin:
    src, port, payload = line.split()
    key = (src, int(port))
    if key not in socks:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(key)
        socks[key] = s
    socks[key].sendto(bytes.fromhex(payload), (sys.argv[1], 53))
"""


def wire(name, rdtype="A", id=0, rd=True):
    q = dns.message.make_query(name, rdtype)
    q.id = id
    if not rd:
        q.flags &= ~dns.flags.RD
    return q.to_wire()


def send_from(ns, datagrams):
    text = "".join("%s %d %s\n" % (src, port, payload.hex()) for src, port, payload in datagrams)
    subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", SENDER, DAEMON],
                   input=text, text=True, check=True, timeout=30)


def count(d, pattern, start=0):
    rx = re.compile(pattern)
    with d.cond:
        return sum(1 for line in d.lines[start:] if rx.search(line))


def wait_count(d, pattern, n, start=0, timeout=20.0):
    end = time.monotonic() + timeout
    while count(d, pattern, start) < n:
        if time.monotonic() > end:
            raise AssertionError("%d lines matching %r, not %d, in:\n%s" % (
                count(d, pattern, start), pattern, n, "\n".join(d.lines[start:])))
        time.sleep(0.05)


@pytest.fixture
def inside(daemons, netns):
    ns = netns(DAEMON, CLIENT, STRANGER, SILENT)
    root = daemons.root(servers=(SILENT,))
    open(os.path.join(root, "ip4", CLIENT), "w").close()
    d = daemons.start(root, DAEMON, prefix=["ip", "netns", "exec", ns])
    return ns, d


def test_datagrams_that_start_nothing_evict_nothing(inside):
    ns, d = inside
    # 200 questions wait on the silent server; ten of them are one question.
    waiting = [(CLIENT, 40000, wire("dup.t.vx", id=i)) for i in range(10)]
    waiting += [(CLIENT, 40000, wire("q%d.t.vx" % i, id=100 + i)) for i in range(190)]
    send_from(ns, waiting)
    d.wait_line(r"^query 200 ")
    # 300 datagrams that start nothing, of every kind.
    junk = [(STRANGER, 40001, wire("s%d.t.vx" % i, id=i)) for i in range(60)]  # not allowed
    junk += [(CLIENT, 1000, wire("p%d.t.vx" % i, id=i)) for i in range(60)]    # port below 1024
    junk += [(CLIENT, 40002, bytes([i]) * (5 + i)) for i in range(60)]         # garbage
    junk += [(CLIENT, 40003, wire("b%d.t.vx" % i, id=i, rd=False)) for i in range(60)]  # bad
    junk += [(CLIENT, 40004, wire("DUP.t.vx", id=500 + i)) for i in range(60)]  # 11th and on
    m = d.mark()
    send_from(ns, junk)
    wait_count(d, r" IP address not allowed$", 60, start=m)
    wait_count(d, r" bad query$", 120, start=m)
    wait_count(d, r" too many duplicate queries$", 60, start=m)
    assert count(d, r"^(drop|query) ") == 200  # nothing evicted, nothing started
    # A real new question still evicts exactly the oldest.
    m = d.mark()
    send_from(ns, [(CLIENT, 40005, wire("new.t.vx", id=7))])
    d.wait_lines(["drop 1 timed out", "query 201 %s:40005:7 1 new.t.vx." % CLIENT], start=m)


def fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def test_connections_that_start_nothing_close_nothing_and_eviction_frees_the_socket(inside):
    ns, d = inside
    # Twenty connections, each with a question waiting on the silent server.
    holder = subprocess.Popen(
        ["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", r"""
import socket, struct, sys, time, dns.message
conns = []
for i in range(20):
    s = socket.create_connection((sys.argv[1], 53), source_address=(sys.argv[2], 0))
    q = dns.message.make_query("t%d.t.vx" % i, "A")
    w = q.to_wire()
    s.sendall(struct.pack(">H", len(w)) + w)
    conns.append(s)
    time.sleep(0.01)
time.sleep(60)
""", DAEMON, CLIENT], stdin=subprocess.DEVNULL)
    try:
        d.wait_line(r"^query 20 ")
        wait_count(d, r"^tx 0 1 t\d+\.t\.vx\. ", 20)
        before = fds(d.proc.pid)
        # From a port below 1024, and from a client that is not allowed.
        probe = r"""
import socket, sys
s = socket.socket()
s.bind((sys.argv[2], int(sys.argv[3])))
s.connect((sys.argv[1], 53))
s.settimeout(3)
try:
    print("closed" if s.recv(10) == b"" else "data")
except Exception as e:
    print(type(e).__name__)
"""
        m = d.mark()
        for src, port in ((CLIENT, 1000), (STRANGER, 40010)):
            out = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", probe,
                                  DAEMON, src, str(port)], capture_output=True, text=True,
                                 timeout=20).stdout.strip()
            assert out in ("closed", "ConnectionResetError")
        d.wait_lines([re.compile(r"reject %s:40010:\? \? \? IP address not allowed" % STRANGER)],
                     start=m)
        assert count(d, r"^(drop|tcpclose|tcpopen) ", m) == 0
        m = d.mark()
        # A real connection evicts the oldest, and the upstream socket of its
        # question goes with it: one descriptor fewer than before.
        newcomer = subprocess.Popen(
            ["ip", "netns", "exec", ns, "/usr/bin/python3", "-c",
             "import socket, sys, time\n"
             "s = socket.create_connection((sys.argv[1], 53), source_address=(sys.argv[2], 0))\n"
             "time.sleep(30)\n", DAEMON, CLIENT], stdin=subprocess.DEVNULL)
        try:
            d.wait_lines(["drop 1 timed out",
                          re.compile(r"tcpclose %s:[0-9a-f]{4} broken pipe" % CLIENT),
                          re.compile(r"tcpopen %s:[0-9a-f]{4}" % CLIENT)], start=m)
            end = time.monotonic() + 5
            while fds(d.proc.pid) != before - 1 and time.monotonic() < end:
                time.sleep(0.05)
            assert fds(d.proc.pid) == before - 1
        finally:
            newcomer.kill()
            newcomer.wait()
    finally:
        holder.kill()
        holder.wait()


def test_source_address_of_the_wrong_family_warns_and_is_not_used(daemons):
    server = addr()

    def answer(msg, proto):
        r = dns.message.make_response(msg)
        r.flags |= dns.flags.AA
        r.answer.append(dns.rrset.from_text(msg.question[0].name, 300, "IN", "A", "192.0.2.7"))
        return r

    p = peers.Peers()
    try:
        p.fake(server, answer)
        d = daemons.start(daemons.root(servers=(server,)), addr(),
                          env={"IPSEND4": "::1", "IPSEND6": "127.0.0.1"})
        assert "vornex: warning: unable to parse $IPSEND4" in d.lines
        assert "vornex: warning: unable to parse $IPSEND6" in d.lines
        # IPv4 upstream queries go out from the default source.
        for tcp in (False, True):
            r = query(d.ip, "w%d.t.vx" % tcp, tcp=tcp)
            assert [rd.to_text() for rrset in r.answer for rd in rrset] == ["192.0.2.7"]
    finally:
        p.stop()
