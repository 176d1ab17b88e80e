"""The daemon end to end: start-up, client service over UDP and TCP, access
control, privilege drop, cache dump answers and signals."""

import os
import re
import signal
import socket
import struct
import subprocess
import time

import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import pytest

from conftest import address_block
from vornexlib import (RUN_GID, RUN_UID, VORNEX, dump_record, query, raw_udp, tcp_connect,
                       tcp_read_answer, tcp_send_query, wire_name, write_dump)

addr = address_block(20)

KEY = "0123456789abcdef" * 4


def run_fatal(root, ip, env):
    """Runs the daemon expecting it to stop; returns (status, stderr)."""
    e = {"PATH": "/usr/bin:/bin", "IP": ip}
    e.update(env)
    if root is not None:
        e.setdefault("ROOT", root)
    e = {k: v for k, v in e.items() if v is not None}
    p = subprocess.run([VORNEX], env=e, capture_output=True, timeout=10)
    return p.returncode, p.stderr.decode("latin-1")


def test_startup_lines_and_key(daemons):
    root = daemons.root()
    ip = addr()
    d = daemons.start(root, ip, env={"SECRETKEY": KEY})
    first = d.lines.index("starting")
    m = re.fullmatch(r"dnscurve public-key ([0-9a-f]{64})", d.lines[0])
    assert m and first == 1
    # The secret key no longer stands in the environment.
    with open("/proc/%d/environ" % d.proc.pid, "rb") as f:
        env = f.read().split(b"\0")
    value = [e for e in env if e.startswith(b"SECRETKEY=")][0][len("SECRETKEY="):]
    assert value == b"" or set(value) == {0}
    # Confined and unprivileged.
    with open("/proc/%d/status" % d.proc.pid) as f:
        status = f.read()
    uids = re.search(r"^Uid:\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M).groups()
    gids = re.search(r"^Gid:\s+(\d+)\s+(\d+)\s+(\d+)", status, re.M).groups()
    assert set(uids) == {str(RUN_UID)} and set(gids) == {str(RUN_GID)}
    assert os.readlink("/proc/%d/root" % d.proc.pid) == root
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    # The same key gives the same public key.
    d2 = daemons.start(root, ip, env={"SECRETKEY": KEY.upper()})
    assert d2.lines[0] == d.lines[0]


def test_bad_secretkey_warns_and_starts(daemons):
    root = daemons.root()
    d = daemons.start(root, addr(), env={"SECRETKEY": KEY[:63]})
    assert d.lines[0] == "vornex: warning: unable to parse $SECRETKEY"
    assert d.lines[1].startswith("dnscurve public-key ")
    assert query(d.ip, "localhost").answer


@pytest.mark.parametrize("env,message", [
    ({"ROOT": None}, "vornex: fatal: $ROOT not set"),
    ({"ROOT": "/nonexistent/vx"}, "vornex: fatal: unable to chdir to /nonexistent/vx: file does not exist"),
    ({"GID": None}, "vornex: fatal: $GID not set"),
    ({"GID": "abc"}, "vornex: fatal: unable to parse $GID: invalid argument"),
    ({"GID": "-1"}, "vornex: fatal: bad $GID"),
    ({"UID": None}, "vornex: fatal: $UID not set"),
    ({"UID": "x"}, "vornex: fatal: unable to parse $UID: invalid argument"),
    ({"UID": "4294967296"}, "vornex: fatal: bad $UID"),
    ({"NONCESTART": "010101010"}, "vornex: fatal: too long $NONCESTART 010101010"),
])
def test_fatal_startup(daemons, env, message):
    root = daemons.root()
    base = {"UID": str(RUN_UID), "GID": str(RUN_GID)}
    base.update(env)
    rc, err = run_fatal(root, addr(), base)
    assert rc == 111
    assert err.splitlines()[-1].startswith(message)


def test_missing_servers_is_fatal_before_listening(daemons):
    root = daemons.root(servers=None)
    os.rmdir(os.path.join(root, "servers"))
    ip = addr()
    rc, err = run_fatal(root, ip, {"UID": str(RUN_UID), "GID": str(RUN_GID)})
    assert rc == 111
    assert err.splitlines()[-1] == "vornex: fatal: unable to read servers: file does not exist"
    assert "starting" not in err


@pytest.mark.parametrize("tcp", [False, True])
def test_local_answers(daemons, tcp):
    root = daemons.root()
    d = daemons.start(root, addr())
    cases = [
        ("localhost", "A", "127.0.0.1"),
        ("localhost", "AAAA", "::1"),
        ("127.0.0.1", "A", "127.0.0.1"),
        ("1.0.0.127.in-addr.arpa", "PTR", "localhost."),
    ]
    for i, (name, rdtype, value) in enumerate(cases):
        r = query(d.ip, name, rdtype, tcp=tcp, id=4660 + i)
        assert r.id == 4660 + i
        assert r.rcode() == dns.rcode.NOERROR
        assert [rr.to_text() for rrset in r.answer for rr in rrset] == [value]
        assert r.answer[0].ttl == 655360
    d.wait_line(r"^query 4 ")
    serials = [int(m) for m in re.findall(r"^query (\d+) ", "\n".join(d.lines), re.M)]
    assert serials == [1, 2, 3, 4]


def test_log_lines_exact(daemons):
    root = daemons.root()
    d = daemons.start(root, addr())
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    q = dns.message.make_query("LocalHost", "A")
    q.id = 513
    s.sendto(q.to_wire(), (d.ip, 53))
    s.settimeout(3)
    reply = s.recv(4096)
    s.close()
    d.wait_line(r"^sent 1 ")
    assert "query 1 127.0.0.1:%d:513 1 localhost." % port in d.lines
    assert "sent 1 %d" % len(reply) in d.lines
    # TCP open and close with the port in hexadecimal.
    c = tcp_connect(d.ip)
    cport = c.getsockname()[1]
    tcp_send_query(c, q.to_wire())
    tcp_read_answer(c)
    c.close()
    d.wait_line(r"^tcpclose ")
    assert "tcpopen 127.0.0.1:%04x" % cport in d.lines
    assert "tcpclose 127.0.0.1:%04x broken pipe" % cport in d.lines


def header(flags, qdcount=1):
    return struct.pack(">HHHHHH", 0x1234, flags, qdcount, 0, 0, 0)


@pytest.mark.parametrize("name,packet,accepted", [
    ("rd clear", header(0x0000) + wire_name("localhost") + b"\0\1\0\1", False),
    ("qdcount 2", header(0x0100, 2) + wire_name("localhost") + b"\0\1\0\1", False),
    ("class CH", header(0x0100) + wire_name("localhost") + b"\0\1\0\3", False),
    ("qr set", header(0x8100) + wire_name("localhost") + b"\0\1\0\1", False),
    ("short", header(0x0100) + wire_name("localhost") + b"\0\1", False),
    ("aa set", header(0x0500) + wire_name("localhost") + b"\0\1\0\1", True),
    ("class ANY", header(0x0100) + wire_name("localhost") + b"\0\1\0\xff", True),
])
def test_acceptance(daemons, name, packet, accepted):
    root = daemons.root()
    d = daemons.start(root, addr())
    reply = raw_udp(d.ip, packet, timeout=1.0 if not accepted else 3.0)
    if accepted:
        assert reply is not None and dns.message.from_wire(reply).answer
    else:
        assert reply is None
        d.wait_line(r"^reject 127\.0\.0\.1:\d+:4660 .*bad query$")
    # The same over TCP: a bad query closes the connection with EPROTO.
    c = tcp_connect(d.ip)
    tcp_send_query(c, packet)
    if accepted:
        assert dns.message.from_wire(tcp_read_answer(c)).answer
    else:
        with pytest.raises(EOFError):
            tcp_read_answer(c)
        d.wait_line(r"^tcpclose 127\.0\.0\.1:[0-9a-f]{4} protocol error$")
    c.close()


def test_source_ports(daemons):
    root = daemons.root()
    d = daemons.start(root, addr())
    q = dns.message.make_query("localhost", "A").to_wire()
    assert raw_udp(d.ip, q, timeout=1.0, src="127.0.20.250", srcport=1023) is None
    reply = raw_udp(d.ip, q, src="127.0.20.251", srcport=53)
    assert reply is not None
    d.wait_line(r"^sent 1 ")
    assert not d.has_line(r"127\.0\.20\.250")
    assert d.has_line(r"^query 1 127\.0\.20\.251:53:")


def test_axfr_dropped(daemons):
    root = daemons.root()
    d = daemons.start(root, addr())
    with pytest.raises(dns.exception.Timeout):
        query(d.ip, "example.com", "AXFR", timeout=1.0)
    d.wait_line(r"^drop 1 permission denied$")


def test_tcp_back_to_back_and_zero_length(daemons):
    root = daemons.root()
    d = daemons.start(root, addr())
    c = tcp_connect(d.ip)
    q1 = dns.message.make_query("localhost", "A")
    q2 = dns.message.make_query("localhost", "AAAA")
    w = q1.to_wire(), q2.to_wire()
    c.sendall(struct.pack(">H", len(w[0])) + w[0] + struct.pack(">H", len(w[1])) + w[1])
    a1 = dns.message.from_wire(tcp_read_answer(c))
    a2 = dns.message.from_wire(tcp_read_answer(c))
    assert (a1.id, a2.id) == (q1.id, q2.id)
    assert a1.answer[0].rdtype == dns.rdatatype.A and a2.answer[0].rdtype == dns.rdatatype.AAAA
    c.sendall(b"\0\0")
    with pytest.raises(EOFError):
        tcp_read_answer(c)
    c.close()
    d.wait_line(r"^tcpclose 127\.0\.0\.1:[0-9a-f]{4} protocol error$")


def test_tcp_idle_timeout_and_eviction(daemons):
    root = daemons.root()
    d = daemons.start(root, addr())
    conns = [tcp_connect(d.ip) for _ in range(20)]
    ports = [c.getsockname()[1] for c in conns]
    for p in ports:
        d.wait_line(r"^tcpopen 127\.0\.0\.1:%04x$" % p)
    extra = tcp_connect(d.ip)
    # The 21st connection closes the oldest.
    d.wait_line(r"^tcpclose 127\.0\.0\.1:%04x timed out$" % ports[0])
    d.wait_line(r"^tcpopen 127\.0\.0\.1:%04x$" % extra.getsockname()[1])
    # Idle connections are closed after 10 seconds.
    t0 = time.monotonic()
    d.wait_line(r"^tcpclose 127\.0\.0\.1:%04x temporary failure$" % ports[1], timeout=15)
    assert 8 < time.monotonic() - t0 < 14
    for c in conns + [extra]:
        c.close()


def cache_key(rtype, name):
    return struct.pack(">H", rtype) + wire_name(name.lower())


def test_answers_from_dump(daemons):
    root = daemons.root()
    txt = b"".join(struct.pack(">H", 61) + b"\x3c" + bytes([97 + i]) * 60 for i in range(10))
    records = [
        dump_record(cache_key(1, "www.example.org"), bytes([192, 0, 2, 1, 192, 0, 2, 2]), 3000),
        dump_record(cache_key(16, "big.example.org"), txt, 3000),
        dump_record(cache_key(5, "alias.example.org"), wire_name("www.example.org"), 3000),
        dump_record(cache_key(15, "example.org"), b"\0\x0a" + wire_name("mx.example.org"), 3000),
    ]
    write_dump(root, records)
    d = daemons.start(root, addr())
    r = query(d.ip, "www.example.org", "A")
    assert sorted(rr.to_text() for rr in r.answer[0]) == ["192.0.2.1", "192.0.2.2"]
    assert 2990 <= r.answer[0].ttl <= 3000
    r = query(d.ip, "alias.example.org", "A")
    assert [rs.rdtype for rs in r.answer] == [dns.rdatatype.CNAME, dns.rdatatype.A]
    r = query(d.ip, "example.org", "MX")
    assert r.answer[0][0].to_text() == "10 mx.example.org."
    # Over 512 bytes: cut to the question with TC over UDP, whole over TCP.
    r = query(d.ip, "big.example.org", "TXT")
    assert r.flags & dns.flags.TC and not r.answer
    assert len(r.question) == 1
    r = query(d.ip, "big.example.org", "TXT", tcp=True)
    assert not r.flags & dns.flags.TC and len(r.answer[0]) == 10
    d.wait_line(r"^cached 16 big\.example\.org\.$")


def test_signals(daemons):
    root = daemons.root()
    write_dump(root, [dump_record(cache_key(1, "keep.example"), bytes([192, 0, 2, 9]), 3000)])
    ip = addr()
    d = daemons.start(root, ip)
    # SIGALRM writes a dump while serving.
    os.unlink(os.path.join(root, "dump", "dnsdata"))
    d.signal(signal.SIGALRM)
    path = os.path.join(root, "dump", "dnsdata")
    for _ in range(50):
        if os.path.exists(path):
            break
        time.sleep(0.1)
    assert os.stat(path).st_mode & 0o777 == 0o600
    assert b"keep" in open(path, "rb").read()
    # SIGHUP re-reads the servers; SIGTERM dumps and exits 0.
    d.signal(signal.SIGHUP)
    assert query(ip, "localhost").answer
    os.unlink(path)
    d.signal(signal.SIGTERM)
    assert d.wait_exit() == 0
    assert os.path.exists(path)
    # SIGINT removes the dump and exits 0.
    d = daemons.start(root, ip)
    d.signal(signal.SIGINT)
    assert d.wait_exit() == 0
    assert not os.path.exists(path)
    # A broken servers directory on SIGHUP is fatal.
    d = daemons.start(root, ip)
    os.rename(os.path.join(root, "servers"), os.path.join(root, "servers.off"))
    d.signal(signal.SIGHUP)
    assert d.wait_exit() == 111
    assert d.lines[-1].startswith("vornex: fatal: unable to read servers")
