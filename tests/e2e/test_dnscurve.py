"""DNSCurve upstream end to end: the daemon asks the DNSCurve test server
(tests/dnscurve_server.py) for a zone listed with its key in the servers
directory, or delegated to a name server whose name carries the key."""

import os
import subprocess
import time

import dns.flags
import dns.message
import dns.name
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import address_block
from peers import FakeServer
from vornexlib import ask, rdatas

addr = address_block(50)
SERVER = os.path.join(os.path.dirname(__file__), "..", "dnscurve_server.py")
SECRET = "5a" * 32


class CurveServer:
    """The DNSCurve test server on ip:53 for one zone; reads its query log."""

    def __init__(self, tmp, ip, zone, records, *flags):
        self.ip = ip
        self.logfile = os.path.join(str(tmp), "curve-%s.log" % ip)
        argv = ["/usr/bin/python3", SERVER, "--ip", ip, "--secret", SECRET, "--zone", zone,
                "--log", self.logfile] + list(flags)
        for r in records:
            argv += ["--record", r]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        ready = self.proc.stdout.readline().decode().split()
        assert ready and ready[0] == "ready", "DNSCurve test server did not start"
        self.hexkey, self.b32key = ready[1], ready[2]

    def entries(self):
        """(form, nonce bytes, name, type, action) of every query seen."""
        if not os.path.exists(self.logfile):
            return []
        with open(self.logfile) as f:
            rows = [line.split() for line in f if line.strip()]
        return [(r[0], bytes.fromhex(r[1]) if r[1] != "-" else b"", r[2], r[3], r[4])
                for r in rows]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self.proc.stdout.close()


@pytest.fixture
def curve(tmp_path):
    started = []

    def start(*args, **kw):
        s = CurveServer(tmp_path, *args, **kw)
        started.append(s)
        return s
    yield start
    for s in started:
        s.stop()


def resolve(d, name):
    """The A addresses the daemon answers with, and the log lines written."""
    r, lines = ask(d, name, timeout=8.0)
    assert r.rcode() == dns.rcode.NOERROR
    return rdatas(r, "A"), lines


def forms(server):
    return [e[0] for e in server.entries()]


def tx_lines(lines):
    return [l for l in lines if l.startswith("tx ")]


def keyed_zone(daemons, curve, key_form, env, *flags):
    """A daemon whose servers directory lists curve.vx with its key."""
    s = curve(addr(), "curve.vx.", ["www A 192.0.2.1", "*.n A 192.0.2.9"], *flags)
    key = {"base32": s.b32key, "hex": s.hexkey, "uz5": "uz5" + s.b32key}[key_form]
    root = daemons.root(extra_servers={"curve.vx": ["%s|%s" % (s.ip, key)]})
    d = daemons.start(root, addr(), env=env)
    return s, d


@pytest.mark.parametrize("key_form,curvetype,tags,form", [
    ("base32", None, "ST", "streamlined"),
    ("hex", "1", "S", "streamlined"),
    ("uz5", "2", "T", "txt"),
])
def test_keyed_zone_in_servers_directory(daemons, curve, key_form, curvetype, tags, form):
    s, d = keyed_zone(daemons, curve, key_form, {"DNSCURVETYPE": curvetype})
    addrs, lines = resolve(d, "www.curve.vx")
    assert addrs == ["192.0.2.1"]
    servers = " ".join(t + s.ip for t in tags)
    assert tx_lines(lines) == ["tx 0 1 www.curve.vx. curve.vx. + " + servers]
    assert "rr %s%s 300 a www.curve.vx. 192.0.2.1" % (form[0].upper(), s.ip) in lines
    assert forms(s) == [form]
    # A second question reuses the cached shared key and still talks DNSCurve.
    assert resolve(d, "x.n.curve.vx")[0] == ["192.0.2.9"]
    assert forms(s) == [form, form]


def test_streamlined_first_then_txt(daemons, curve):
    s, d = keyed_zone(daemons, curve, "base32", {}, "--ignore", "streamlined")
    t0 = time.monotonic()
    addrs, lines = resolve(d, "www.curve.vx")
    assert addrs == ["192.0.2.1"]
    assert time.monotonic() - t0 >= 0.9  # the streamlined attempt timed out first
    assert [(e[0], e[4]) for e in s.entries()] == [("streamlined", "ignored"),
                                                    ("txt", "answered")]
    assert "rr T%s 300 a www.curve.vx. 192.0.2.1" % s.ip in lines


@pytest.mark.parametrize("curvetype", ["1", "2"])
def test_forged_reply_is_ignored(daemons, curve, curvetype):
    s, d = keyed_zone(daemons, curve, "hex", {"DNSCURVETYPE": curvetype}, "--forge")
    addrs, _ = resolve(d, "www.curve.vx")
    assert [e[4] for e in s.entries()] == ["forged"]
    assert addrs == ["192.0.2.1"]
    assert not any("192.0.2.66" in l for l in d.lines)


@pytest.mark.parametrize("curvetype", ["1", "2"])
def test_noncestart_prefix(daemons, curve, curvetype):
    s, d = keyed_zone(daemons, curve, "base32",
                      {"DNSCURVETYPE": curvetype, "NONCESTART": "101"})
    for i in range(8):
        assert resolve(d, "h%d.n.curve.vx" % i)[0] == ["192.0.2.9"]
    nonces = [e[1] for e in s.entries()]
    assert len(nonces) == 8 and len(set(nonces)) == 8
    assert all(n[0] & 0xE0 == 0xA0 for n in nonces), [n.hex() for n in nonces]


def test_key_from_name_server_name(daemons, curve):
    """The root refers dz.vx. to a name server whose first label is "uz5" and
    the server's key: the zone is asked over DNSCurve with no configuration."""
    s = curve(addr(), "dz.vx.", ["www A 192.0.2.7"])
    nsname = "uz5%s.dz.vx." % s.b32key

    def root_handler(msg, proto):
        q = msg.question[0]
        r = dns.message.make_response(msg)
        if q.name.is_subdomain(dns.name.from_text("dz.vx.")):
            r.authority.append(dns.rrset.from_text("dz.vx.", 3600, "IN", "NS", nsname))
            r.additional.append(dns.rrset.from_text(nsname, 3600, "IN", "A", s.ip))
        else:
            r.flags |= dns.flags.AA
            r.set_rcode(dns.rcode.NXDOMAIN)
        return r
    rootip = addr()
    root_server = FakeServer(rootip, root_handler)
    try:
        d = daemons.start(daemons.root(servers=(rootip,)), addr())
        addrs, lines = resolve(d, "www.dz.vx")
        assert addrs == ["192.0.2.7"]
        assert forms(s) == ["streamlined"]
        assert tx_lines(lines) == [
            "tx 0 1 www.dz.vx. . - R%s" % rootip,
            "tx 0 1 www.dz.vx. dz.vx. + S%s T%s" % (s.ip, s.ip)]
        assert "rr R%s 3600 ns dz.vx. %s" % (rootip, nsname) in lines
        assert "rr S%s 300 a www.dz.vx. 192.0.2.7" % s.ip in lines
    finally:
        root_server.stop()
