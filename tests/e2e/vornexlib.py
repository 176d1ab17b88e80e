"""Harness for end-to-end tests: runs the real vornex daemon as root in a
temporary root directory on its own loopback address, collects its standard
error line by line, and queries it over UDP and TCP."""

import ctypes
import os
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import dns.flags
import dns.message
import dns.query
import dns.rdatatype

BUILD = os.environ.get("VORNEX_BUILD") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build")
SOURCE = os.environ.get("VORNEX_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
VORNEX = os.path.join(BUILD, "vornex")
START = os.path.join(BUILD, "vornex-start")
RUN_UID = 65534  # nobody
RUN_GID = 65534


def private_network():
    """Moves this process, and everything it starts from now on, into a
    network namespace of its own with only the loopback interface, up.
    Returns whether ::1 is usable there."""
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clone_newnet) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare: " + os.strerror(err))
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def make_root(path, servers=("127.0.0.1",), extra_servers=None):
    """Creates the root directory layout: servers/@, ip4/, ip6/, dump/."""
    os.makedirs(os.path.join(path, "servers"), exist_ok=True)
    os.makedirs(os.path.join(path, "ip4"), exist_ok=True)
    os.makedirs(os.path.join(path, "ip6"), exist_ok=True)
    os.makedirs(os.path.join(path, "dump"), exist_ok=True)
    os.chown(os.path.join(path, "dump"), RUN_UID, RUN_GID)
    if servers is not None:
        with open(os.path.join(path, "servers", "@"), "w") as f:
            f.write("".join(s + "\n" for s in servers))
    for zone, lines in (extra_servers or {}).items():
        with open(os.path.join(path, "servers", zone), "w") as f:
            f.write("".join(s + "\n" for s in lines))
    return path


class Daemon:
    """One vornex process. Lines of its standard error land in self.lines."""

    def __init__(self, root, ip, env=None, uid=RUN_UID, gid=RUN_GID, prefix=()):
        self.root = root
        self.ip = ip
        self.lines = []
        self.cond = threading.Condition()
        e = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "ROOT": root,
             "UID": str(uid), "GID": str(gid), "IP": ip}
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        self.env = e
        self.prefix = list(prefix)
        self.proc = None
        self.reader = None

    def start(self, wait=True):
        self.proc = subprocess.Popen(self.prefix + [VORNEX], env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait:
            self.wait_line(r"^starting$")
        return self

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("latin-1").rstrip("\n")
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=10.0, start=0):
        """Waits for a line matching the regular expression; returns the match."""
        rx = re.compile(pattern)
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self.lines[start:]:
                    m = rx.search(line)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no line matching %r in:\n%s" % (pattern, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def wait_lines(self, expected, start, timeout=10.0):
        """Waits until the lines from index start on begin with as many lines
        as expected holds, then checks that they are exactly those, in that
        order: a text must equal its line, a compiled pattern must match the
        whole line. Returns those lines. Lines written later are not looked
        at, so nothing depends on the log being quiet."""
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.lines) < start + len(expected):
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(min(left, 0.2))
            got = self.lines[start:start + len(expected)]
        ok = len(got) == len(expected) and all(
            g == e if isinstance(e, str) else e.fullmatch(g) for g, e in zip(got, expected))
        if not ok:
            raise AssertionError("expected after line %d:\n%s\nbut the log is:\n%s" % (
                start, "\n".join(e if isinstance(e, str) else e.pattern for e in expected),
                "\n".join(self.lines)))
        return got

    def has_line(self, pattern):
        rx = re.compile(pattern)
        with self.cond:
            return any(rx.search(line) for line in self.lines)

    def mark(self):
        with self.cond:
            return len(self.lines)

    def wait_exit(self, timeout=10.0):
        rc = self.proc.wait(timeout)
        if self.reader:
            self.reader.join(2)
        return rc

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(5)
        if self.reader:
            self.reader.join(2)


class Started(Daemon):
    """vornex started through vornex-start (or another argv that ends up
    executing it): ROOT, GID and UID come from the wrapper, not from the test.
    With merged output the lines are read from standard output."""

    def __init__(self, root, ip, account="nobody", env=None, argv=None, merged=False):
        e = {"ROOT": None, "GID": None, "UID": None}
        e.update(env or {})
        super().__init__(root, ip, env=e)
        self.argv = argv or [START, root, account, VORNEX]
        self.merged = merged

    def start(self, wait=True):
        out = subprocess.PIPE if self.merged else subprocess.DEVNULL
        err = subprocess.STDOUT if self.merged else subprocess.PIPE
        self.proc = subprocess.Popen(self.argv, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=out, stderr=err)
        if self.merged:
            self.proc.stderr = self.proc.stdout
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if wait:
            self.wait_line(r"^starting$")
        return self


def query(ip, name, rdtype="A", tcp=False, timeout=3.0, id=None, flags=None, port=53,
          source=None):
    q = dns.message.make_query(name, rdtype)
    if id is not None:
        q.id = id
    if flags is not None:
        q.flags = flags
    if tcp:
        return dns.query.tcp(q, ip, timeout=timeout, port=port, source=source)
    return dns.query.udp(q, ip, timeout=timeout, port=port, ignore_trailing=True, source=source)


def nudge(d, sig):
    """Sends the signal, then one datagram to wake the daemon's wait: a
    signal that lands between the loop's flag check and its poll call is
    otherwise only seen when the wait ends (at the latest after 120 s)."""
    d.signal(sig)
    time.sleep(0.2)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.sendto(dns.message.make_query("localhost", "A").to_wire(), (d.ip, 53))
    finally:
        s.close()


def stop(d, sig):
    """Ends the daemon with SIGTERM or SIGINT; returns its exit status."""
    nudge(d, sig)
    return d.wait_exit()


def raw_udp(ip, payload, timeout=2.0, src=None, srcport=0):
    """Sends one datagram; returns the reply bytes or None on time-out."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((src or "127.0.0.1", srcport))
        s.settimeout(timeout)
        s.sendto(payload, (ip, 53))
        try:
            return s.recvfrom(65535)[0]
        except socket.timeout:
            return None
    finally:
        s.close()


def tcp_connect(ip, timeout=5.0):
    s = socket.create_connection((ip, 53), timeout=timeout)
    return s


def tcp_send_query(s, wire):
    s.sendall(struct.pack(">H", len(wire)) + wire)


def tcp_read_answer(s):
    def readn(n):
        b = b""
        while len(b) < n:
            chunk = s.recv(n - len(b))
            if not chunk:
                raise EOFError("connection closed")
            b += chunk
        return b
    (n,) = struct.unpack(">H", readn(2))
    return readn(n)


def wire_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dump_record(key, data, ttl_left, flag=0, now=None):
    """One record of the cache dump file: lengths, expiry, flag, key, data."""
    expiry = int(now if now is not None else time.time()) + ttl_left
    return (struct.pack("<II", len(key), len(data)) + expiry.to_bytes(7, "little")
            + bytes([flag]) + key + data)


def write_dump(root, records):
    path = os.path.join(root, "dump", "dnsdata")
    with open(path, "wb") as f:
        f.write(b"".join(records))
    os.chown(path, RUN_UID, RUN_GID)
    return path


def ask(d, name, rdtype="A", tcp=False, timeout=5.0):
    """Asks a running daemon; returns (reply, the log lines written for it),
    waiting for the "sent" line of this very question (found through its
    id) so that its lines are complete."""
    m = d.mark()
    qid = random.randrange(65536)
    r = query(d.ip, name, rdtype, tcp=tcp, timeout=timeout, id=qid)
    serial = d.wait_line(r"^query (\d+) \S+:\d+:%d " % qid, start=m).group(1)
    d.wait_line(r"^sent %s " % serial, start=m)
    with d.cond:
        return r, d.lines[m:]


_CLIENT = r"""
import sys, dns.message, dns.query, dns.exception, dns.rcode
q = dns.message.make_query("localhost", "A")
try:
    if sys.argv[1] == "tcp":
        r = dns.query.tcp(q, sys.argv[2], timeout=2, source=sys.argv[3])
    else:
        r = dns.query.udp(q, sys.argv[2], timeout=2, source=sys.argv[3])
    if r.answer:
        print("answered", r.answer[0][0].to_text())
    else:
        print(dns.rcode.to_text(r.rcode()))
except (dns.exception.Timeout, EOFError, ConnectionError, OSError):
    print("no answer")
"""


def ask_from(ns, transport, server, source):
    """Asks server for localhost from source inside the network namespace ns;
    returns "answered" and the address, the rcode of an empty answer, or
    "no answer"."""
    p = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", _CLIENT, transport,
                        server, source], capture_output=True, text=True, timeout=20)
    return p.stdout.strip()


def rdatas(r, rdtype=None):
    """The answer section's data as sorted text, of one type or of all."""
    return sorted(rd.to_text() for rrset in r.answer for rd in rrset
                  if rdtype is None or rrset.rdtype == dns.rdatatype.from_text(rdtype))
