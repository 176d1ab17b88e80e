"""Operations end to end: the vornex-start wrapper, a real start through it as
an unprivileged account, cache persistence across restarts through
dump/dnsdata, tolerance of broken dump files, and the shipped root directory
template."""

import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import threading
import time

import dns.exception
import dns.flags
import dns.message
import dns.rcode
import dns.rdatatype
import dns.rrset
import pytest

from conftest import address_block
from vornexlib import (BUILD, RUN_GID, RUN_UID, SOURCE, START, Started, ask,
                       dump_record, make_root, nudge, query, stop, wire_name, write_dump)

addr = address_block(40)

USAGE = "vornex-start: usage: vornex-start root-directory account child\n"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
CURVE_KEY = "f" * 64
T_A, T_MX = 1, 15


def run_start(args, env=None, timeout=10):
    """Runs vornex-start with the arguments; returns (status, stdout, stderr)."""
    e = {"PATH": PATH}
    e.update(env or {})
    p = subprocess.run([START] + args, env=e, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode("latin-1"), p.stderr.decode("latin-1")


def cache_key(rtype, name):
    return struct.pack(">H", rtype) + wire_name(name.lower())


def read_dump(path):
    """Records of a dump file: (key, data, expiry, flag) in file order."""
    with open(path, "rb") as f:
        raw = f.read()
    out, pos = [], 0
    while pos + 16 <= len(raw):
        k, d = struct.unpack_from("<II", raw, pos)
        expiry = int.from_bytes(raw[pos + 8:pos + 15], "little")
        flag = raw[pos + 15]
        end = pos + 16 + k + d
        assert end <= len(raw), "dump ends inside a record"
        out.append((raw[pos + 16:pos + 16 + k], raw[pos + 16 + k:end], expiry, flag))
        pos = end
    assert pos == len(raw), "trailing bytes in the dump"
    return out


def settle(d):
    """Returns once every line about earlier questions has been read: asks
    for localhost and waits for that answer's "sent" line."""
    mark = d.mark()
    assert query(d.ip, "localhost").answer
    serial = d.wait_line(r"^query (\d+) \S+ 1 localhost\.$", start=mark).group(1)
    d.wait_line(r"^sent %s " % serial, start=mark)


def private(key):
    return key[:2] in (b"\x00\xfc", b"\x00\xff")


class Upstream:
    """A tiny authoritative server on one loopback address, port 53 (UDP):
    *.ok.test has A 192.0.2.7 (TTL 3600) and MX, *.nx.test does not exist
    (SOA TTL 3600), *.fail.test is REFUSED. Counts the questions per name."""

    def __init__(self, ip):
        self.ip = ip
        self.asked = {}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((ip, 53))
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def count(self, name):
        return self.asked.get(name.lower().rstrip(".") + ".", 0)

    def _answer(self, q):
        r = dns.message.make_response(q)
        r.flags |= dns.flags.AA
        name = q.question[0].name
        text = name.to_text().lower()
        rdtype = q.question[0].rdtype
        if text.endswith("fail.test."):
            r.set_rcode(dns.rcode.REFUSED)
        elif text.endswith("ok.test."):
            if rdtype in (dns.rdatatype.A, dns.rdatatype.ANY):
                r.answer.append(dns.rrset.from_text(name, 3600, "IN", "A", "192.0.2.7"))
            if rdtype in (dns.rdatatype.MX, dns.rdatatype.ANY):
                r.answer.append(dns.rrset.from_text(name, 3600, "IN", "MX", "10 mail.ok.test."))
            if not r.answer:
                r.authority.append(dns.rrset.from_text(
                    "ok.test.", 3600, "IN", "SOA", "ns.ok.test. h.ok.test. 1 3600 600 86400 3600"))
        else:
            r.set_rcode(dns.rcode.NXDOMAIN)
            r.authority.append(dns.rrset.from_text(
                "test.", 3600, "IN", "SOA", "ns.test. h.test. 1 3600 600 86400 3600"))
        return r

    def _serve(self):
        deadline = time.monotonic() + 300
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                q = dns.message.from_wire(data)
            except Exception:
                continue
            if not q.question:
                continue
            key = q.question[0].name.to_text().lower()
            self.asked[key] = self.asked.get(key, 0) + 1
            self.sock.sendto(self._answer(q).to_wire(), peer)

    def stop(self):
        self.stopping.set()
        self.thread.join(2)
        self.sock.close()


@pytest.fixture
def started():
    """Starts vornex through vornex-start on demand; stops everything at the end."""
    procs = []

    def start(root, ip, **kw):
        d = Started(root, ip, **kw)
        procs.append(d)
        return d.start()
    yield start
    for d in procs:
        d.stop()


@pytest.fixture
def upstream():
    servers = []

    def make():
        u = Upstream(addr())
        servers.append(u)
        return u
    yield make
    for u in servers:
        u.stop()


def new_root(tmp_path, servers=("127.0.0.1",), extra_servers=None):
    os.chmod(str(tmp_path), 0o755)
    root = make_root(str(tmp_path / "root"), servers=servers, extra_servers=extra_servers)
    os.chown(os.path.join(root, "dump"), 0, 0)
    return root


# The wrapper on its own.

@pytest.mark.parametrize("args", [[], ["/"], ["/", "nobody"]])
def test_usage(args):
    assert run_start(args) == (100, "", USAGE)


def test_numeric_account_and_environment(tmp_path):
    root = new_root(tmp_path)
    status, out, err = run_start(
        [root, "999", "/bin/sh", "-c", 'pwd; echo "args:$0:$1"; env', "zero", "one"],
        env={"ROOT": "/elsewhere", "UID": "1", "GID": "2", "IP": "127.0.0.1", "OTHER": "kept"})
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert lines[0] == root
    assert lines[1] == "args:zero:one"
    env = dict(line.split("=", 1) for line in lines[2:] if "=" in line)
    assert (env["ROOT"], env["UID"], env["GID"]) == (root, "999", "999")
    assert (env["IP"], env["OTHER"]) == ("127.0.0.1", "kept")
    st = os.lstat(os.path.join(root, "dump"))
    assert (st.st_uid, st.st_gid) == (999, 999)


def test_named_account(tmp_path):
    root = new_root(tmp_path)
    status, out, err = run_start([root, "nobody", "env"])
    assert (status, err) == (0, "")
    env = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    assert (env["UID"], env["GID"]) == (str(RUN_UID), str(RUN_GID))


def test_dump_symlink_is_not_followed(tmp_path):
    root = new_root(tmp_path)
    target = str(tmp_path / "target")
    os.mkdir(target)
    os.rmdir(os.path.join(root, "dump"))
    os.symlink(target, os.path.join(root, "dump"))
    assert run_start([root, "999", "true"])[0] == 0
    assert os.lstat(os.path.join(root, "dump")).st_uid == 999
    assert os.stat(target).st_uid == 0


@pytest.mark.parametrize("account", ["no-such-account-x", "-1", "", "4294967296"])
def test_unknown_account(tmp_path, account):
    root = new_root(tmp_path)
    status, out, err = run_start([root, account, "true"])
    assert (status, out) == (111, "")
    assert err == "vornex-start: fatal: unknown account %s\n" % account
    assert os.lstat(os.path.join(root, "dump")).st_uid == 0


def test_failures(tmp_path):
    root = new_root(tmp_path)
    missing = str(tmp_path / "missing")
    assert run_start([missing, "999", "true"]) == (
        111, "", "vornex-start: fatal: unable to change directory to %s: file does not exist\n" % missing)
    os.rmdir(os.path.join(root, "dump"))
    assert run_start([root, "999", "true"]) == (
        111, "", "vornex-start: fatal: unable to change owner on %s/dump: file does not exist\n" % root)
    os.mkdir(os.path.join(root, "dump"))
    assert run_start([root, "999", "no-such-program-vx"]) == (
        111, "", "vornex-start: fatal: unable to run no-such-program-vx: file does not exist\n")
    assert run_start([root, "999", "/nonexistent/vx"])[2] == (
        "vornex-start: fatal: unable to run /nonexistent/vx: file does not exist\n")


# A real start through the wrapper.

def test_start_as_nobody(tmp_path, started, upstream):
    up = upstream()
    root = new_root(tmp_path, servers=(up.ip,))
    ip = addr()
    d = started(root, ip)
    with open("/proc/%d/status" % d.proc.pid) as f:
        status = f.read()
    for field in ("Uid", "Gid"):
        ids = [line.split()[1:] for line in status.splitlines() if line.startswith(field + ":")][0]
        assert set(ids) == {str(RUN_UID)}
    assert os.readlink("/proc/%d/root" % d.proc.pid) == root
    st = os.stat(os.path.join(root, "dump"))
    assert (st.st_uid, st.st_gid) == (RUN_UID, RUN_GID)
    assert query(ip, "localhost").answer
    r = query(ip, "www.ok.test", "A")
    assert [rr.to_text() for rr in r.answer[0]] == ["192.0.2.7"]
    # The dump is written by the unprivileged daemon into the handed-over directory.
    assert stop(d, signal.SIGTERM) == 0
    st = os.stat(os.path.join(root, "dump", "dnsdata"))
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (RUN_UID, 0o600)


# Cache persistence.

def test_cache_survives_restart(tmp_path, started, upstream):
    up = upstream()
    silent = addr()  # nothing listens there: questions under curve.test never finish
    root = new_root(tmp_path, servers=(up.ip,),
                    extra_servers={"curve.test": ["%s|%s" % (silent, CURVE_KEY)]})
    ip = addr()
    path = os.path.join(root, "dump", "dnsdata")
    d = started(root, ip)
    first = query(ip, "www.ok.test", "A")
    assert [rr.to_text() for rr in first.answer[0]] == ["192.0.2.7"]
    assert first.answer[0].ttl == 3600
    assert query(ip, "ok.test", "MX").answer[0][0].to_text() == "10 mail.ok.test."
    assert query(ip, "gone.nx.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert query(ip, "x.fail.test", "A").rcode() == dns.rcode.SERVFAIL
    d.wait_line(r"^servfail x\.fail\.test\. ")
    # A DNSCurve server gets its shared key cached before the first packet leaves.
    mark = d.mark()
    with pytest.raises(dns.exception.Timeout):
        query(ip, "a.curve.test", "A", timeout=0.5)
    d.wait_line(r"^tx 0 1 a\.curve\.test\. curve\.test\. \+ [ST]%s [ST]%s$" % (silent, silent),
                start=mark)
    asked = {n: up.count(n) for n in ("www.ok.test", "ok.test", "gone.nx.test", "x.fail.test")}
    assert all(asked.values())

    assert stop(d, signal.SIGTERM) == 0
    st = os.stat(path)
    assert stat.S_IMODE(st.st_mode) == 0o600 and st.st_uid == RUN_UID
    records = read_dump(path)
    keys = [r[0] for r in records]
    assert not [k for k in keys if private(k)]
    assert cache_key(T_A, "www.ok.test") in keys and cache_key(T_MX, "ok.test") in keys
    expiry = {r[0]: r[2] for r in records}

    # The next start answers the same names from the dump, with the same
    # expiry; what was never dumped is asked again.
    d = started(root, ip)
    mark = d.mark()
    again = query(ip, "www.ok.test", "A")
    assert [rr.to_text() for rr in again.answer[0]] == ["192.0.2.7"]
    assert again.answer[0].ttl <= first.answer[0].ttl
    assert query(ip, "ok.test", "MX").answer[0][0].to_text() == "10 mail.ok.test."
    d.wait_line(r"^cached 1 www\.ok\.test\.$", start=mark)
    d.wait_line(r"^cached 15 ok\.test\.$", start=mark)
    assert (up.count("www.ok.test"), up.count("ok.test")) == (asked["www.ok.test"], asked["ok.test"])
    assert query(ip, "gone.nx.test", "A").rcode() == dns.rcode.NXDOMAIN
    assert query(ip, "x.fail.test", "A").rcode() == dns.rcode.SERVFAIL
    assert up.count("gone.nx.test") > asked["gone.nx.test"]
    assert up.count("x.fail.test") > asked["x.fail.test"]
    settle(d)
    assert not d.has_line(r"^cached (nxdomain|servfail) ")
    assert stop(d, signal.SIGTERM) == 0
    later = {r[0]: r[2] for r in read_dump(path)}
    assert later[cache_key(T_A, "www.ok.test")] == expiry[cache_key(T_A, "www.ok.test")]

    # SIGINT removes the dump: the start after it begins empty.
    d = started(root, ip)
    assert stop(d, signal.SIGINT) == 0
    assert not os.path.exists(path)
    d = started(root, ip)
    mark = d.mark()
    assert query(ip, "www.ok.test", "A").answer
    settle(d)
    assert not d.has_line(r"^cached 1 www\.ok\.test\.$")
    assert up.count("www.ok.test") > asked["www.ok.test"]


def test_private_entries_are_neither_loaded_nor_dumped(tmp_path, started, upstream):
    up = upstream()
    root = new_root(tmp_path, servers=(up.ip,))
    now = int(time.time())
    normal = [
        dump_record(cache_key(T_A, "keep.example"), bytes([192, 0, 2, 9]), 3000, now=now),
        dump_record(cache_key(T_MX, "keep.example"), b"\0\x05" + wire_name("mx.keep.example"), 2000,
                    now=now),
    ]
    hidden = [
        dump_record(b"\x00\xff" + wire_name("gone.example"), b"", 3000, now=now),
        dump_record(b"\x00\xfc" + wire_name("broken.example") + b"\x00\x01", b"", 3000, now=now),
        dump_record(b"\x00\xfc" + bytes(range(32)), bytes(32), 3000, now=now),
    ]
    write_dump(root, [normal[0]] + hidden + [normal[1]])
    ip = addr()
    d = started(root, ip)
    # The loader skips the planted name error and servfail marker: both
    # names are asked upstream, which knows neither.
    for name in ("gone.example", "broken.example"):
        r, lines = ask(d, name)
        assert r.rcode() == dns.rcode.NXDOMAIN
        assert "tx 0 1 %s. . - R%s" % (name, up.ip) in lines
        assert not [line for line in lines if line.startswith("cached ")]
        assert up.count(name) == 1
    r, lines = ask(d, "keep.example")
    assert r.answer[0][0].to_text() == "192.0.2.9" and r.answer[0].ttl <= 3000
    assert "cached 1 keep.example." in lines
    # The dumper never writes private entries, neither loaded nor learnt.
    assert stop(d, signal.SIGTERM) == 0
    records = read_dump(os.path.join(root, "dump", "dnsdata"))
    assert [(k, v, e) for k, v, e, _ in records] == [
        (cache_key(T_A, "keep.example"), bytes([192, 0, 2, 9]), now + 3000),
        (cache_key(T_MX, "keep.example"), b"\0\x05" + wire_name("mx.keep.example"), now + 2000),
    ]


def test_sigalrm_dump_while_serving(tmp_path, started):
    root = new_root(tmp_path)
    ip = addr()
    d = started(root, ip)
    path = os.path.join(root, "dump", "dnsdata")
    assert not os.path.exists(path)
    write_dump(root, [dump_record(cache_key(T_A, "late.example"), bytes(4), 3000)])
    nudge(d, signal.SIGALRM)
    for _ in range(50):
        if not read_dump(path):
            break
        time.sleep(0.1)
    assert read_dump(path) == []  # an empty cache replaces the file with an empty dump
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert query(ip, "localhost").answer


GOOD = dump_record(cache_key(T_A, "good.example"), bytes([192, 0, 2, 44]), 3000)

# name: (dump content, whether good.example is loaded from it)
BROKEN_DUMPS = {
    "empty": (b"", False),
    "garbage": (bytes((i * 131 + 7) % 256 for i in range(3000)), False),
    "header only": (b"\xff" * 15, False),
    "huge lengths": (struct.pack("<II", 0xffffffff, 0xffffffff) + b"\0" * 8 + b"x" * 40, False),
    "key too long": (dump_record(b"\0\x01" + b"a" * 1200, b"data", 3000), False),
    "truncated tail": (GOOD + GOOD[:-3], True),
    "cut header": (GOOD + b"\x05\x00\x00", True),
    "expired": (dump_record(cache_key(T_A, "old.example"), bytes(4), -5) + GOOD, True),
}


def from_cache(d, name):
    """Asks for the A records of the name; True when the cache answered.
    Names that are not cached go to a server that never replies."""
    mark = d.mark()
    try:
        r = query(d.ip, name, "A", timeout=1)
    except dns.exception.Timeout:
        return False
    if not r.answer:
        return False
    d.wait_line(r"^cached 1 %s\.$" % name.replace(".", r"\."), timeout=2, start=mark)
    return True


@pytest.mark.parametrize("name", sorted(BROKEN_DUMPS))
def test_broken_dump_never_stops_start(tmp_path, started, name):
    root = new_root(tmp_path, servers=(addr(),))
    content, loaded = BROKEN_DUMPS[name]
    write_dump(root, [content])
    d = started(root, addr())
    assert not d.has_line(r"^vornex: warning")
    assert query(d.ip, "localhost").answer
    assert from_cache(d, "good.example") == loaded
    assert not from_cache(d, "old.example")


@pytest.mark.parametrize("kind,text", [("directory", None), ("unreadable", "access denied")])
def test_unloadable_dump_warns_and_starts(tmp_path, started, kind, text):
    root = new_root(tmp_path)
    path = os.path.join(root, "dump", "dnsdata")
    if kind == "directory":
        os.mkdir(path)
    else:
        with open(path, "wb") as f:
            f.write(GOOD)
        os.chmod(path, 0)
    d = started(root, addr())
    m = d.wait_line(r"^vornex: warning: unable to load cache: (.+)$")
    if text:
        assert m.group(1) == text
    assert d.lines.index("starting") > d.lines.index(m.group(0))
    assert query(d.ip, "localhost").answer


# The documented key forms of the servers directory.

KEY_BASE32 = "pu90uy8u49n5t2ctm2v81bt2krrg644dzdjum41jpyp6cp6r0vz"
KEY_UZ5 = "uz565bkyl8j8rzmk11jp7ggj1619j91d5ypdvslz71u4yd9345dcj0"
KEY_HEX = "a6a8e82582e8fe194380f53807830909a6c08aaf6c63f94fd0c4b33448610b02"


@pytest.mark.parametrize("curvetype,tags", [(None, "ST"), ("1", "S"), ("2", "T")])
def test_documented_key_forms(tmp_path, started, curvetype, tags):
    silent = [addr() for _ in range(4)]
    lines = ["# keyed servers", ""] + ["%s|%s" % (a, k) for a, k in zip(silent, (KEY_BASE32, KEY_UZ5, KEY_HEX))]
    lines += [silent[3], "%s|UZ5%s" % (silent[3], KEY_UZ5[3:])]
    root = new_root(tmp_path, servers=(addr(),), extra_servers={"keys.test": lines})
    d = started(root, addr(), env={"DNSCURVETYPE": curvetype})
    mark = d.mark()
    with pytest.raises(dns.exception.Timeout):
        query(d.ip, "x.keys.test", "A", timeout=0.3)
    m = d.wait_line(r"^tx 0 1 x\.keys\.test\. keys\.test\. \+((?: \S+)*)$", start=mark)
    listed = sorted(m.group(1).split())
    # Three keyed servers in each form chosen; the fourth address is plain,
    # and so is its line with a key that starts with capitals.
    expected = sorted([t + a for a in silent[:3] for t in tags] + ["R" + silent[3]] * 2)
    assert listed == expected


# The shipped files: root directory template and service scripts.

def copy_template(tmp_path):
    os.chmod(str(tmp_path), 0o755)
    root = str(tmp_path / "root")
    shutil.copytree(os.path.join(SOURCE, "contrib", "root"), root)
    return root


def test_contrib_root_template(tmp_path, started):
    root = copy_template(tmp_path)
    assert os.path.isdir(os.path.join(root, "dump"))
    with open(os.path.join(root, "servers", "@")) as f:
        roots = [line for line in f.read().splitlines() if line]
    assert len(roots) == 13 and all(len(line.split(".")) == 4 for line in roots)
    assert os.path.exists(os.path.join(root, "ip4", "127"))
    d = started(root, addr())
    assert query(d.ip, "localhost").answer
    assert stop(d, signal.SIGTERM) == 0


def test_service_run_script(tmp_path, started):
    root = copy_template(tmp_path)
    shutil.rmtree(os.path.join(root, "dump"))
    ip = addr()
    conf = str(tmp_path / "vornex.conf")
    with open(os.path.join(SOURCE, "contrib", "systemd", "vornex.conf")) as f:
        sample = f.read()
    with open(conf, "w") as f:
        f.write(sample.replace("VORNEX_ROOT=/var/lib/vornex", "VORNEX_ROOT=" + root)
                .replace("IP=127.0.0.1", "IP=" + ip)
                .replace("#SECRETKEY=", "SECRETKEY=" + "ab" * 32))
    run = os.path.join(SOURCE, "contrib", "service", "run")
    d = started(root, ip, argv=[run], merged=True,
                env={"VORNEX_CONF": conf, "VORNEX_SBIN": os.path.abspath(BUILD)})
    assert d.lines[0].startswith("dnscurve public-key ")
    st = os.stat(os.path.join(root, "dump"))
    assert (st.st_uid, st.st_gid) == (RUN_UID, RUN_GID)
    assert query(ip, "localhost").answer
    assert stop(d, signal.SIGTERM) == 0
    assert os.path.exists(os.path.join(root, "dump", "dnsdata"))


def test_service_log_script(tmp_path):
    log = os.path.join(SOURCE, "contrib", "service", "log", "run")
    assert subprocess.run(["/bin/sh", "-n", log]).returncode == 0
    assert os.access(log, os.X_OK)
