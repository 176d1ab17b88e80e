"""Peers for end-to-end tests: NSD authoritative servers, an Unbound
recursive resolver and small fake DNS servers written in Python upstream, and
dnsdist in front of daemons; all on loopback addresses and all stopped by
their owner."""

import os
import re
import shutil
import socket
import struct
import subprocess
import tempfile
import threading
import time

import dns.flags
import dns.message
import dns.query
import dns.rcode
import dns.rdatatype
import dns.rrset

from vornexlib import SOURCE


def _wait_answer(ip, name, rdtype, timeout=10.0):
    """Polls a server until it answers a question (no matter how)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            dns.query.udp(dns.message.make_query(name, rdtype), ip, timeout=0.3)
            return
        except Exception:
            time.sleep(0.1)
    raise AssertionError("no answer from %s for %s %s" % (ip, name, rdtype))


class _Proc:
    """A peer daemon run in the foreground in its own temporary directory."""

    def __init__(self, prefix):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.dir, 0o755)
        self.proc = None

    def _run(self, argv):
        self.log = open(os.path.join(self.dir, "output"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        if self.proc:
            self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Nsd(_Proc):
    """One NSD instance on ip:53, authoritative for the zones given as
    {origin: zone file text}."""

    def __init__(self, ip, zones):
        super().__init__("vx-nsd-")
        self.ip = ip
        d = self.dir
        conf = ["server:", "  ip-address: %s" % ip, "  port: 53", '  username: ""',
                '  chroot: ""', "  zonesdir: %s" % d, '  database: ""',
                "  zonelistfile: %s/zone.list" % d, "  xfrdfile: %s/xfrd.state" % d,
                "  xfrdir: %s" % d, "  pidfile: %s/nsd.pid" % d,
                "  logfile: %s/nsd.log" % d, "  rrl-ratelimit: 0", "  server-count: 1",
                "remote-control:", "  control-enable: no"]
        for i, (origin, text) in enumerate(zones.items()):
            fname = "zone%d" % i
            with open(os.path.join(d, fname), "w") as f:
                f.write("$ORIGIN %s\n$TTL 3600\n%s\n" % (origin, text))
            conf += ["zone:", "  name: %s" % origin, "  zonefile: %s" % fname]
        self.conf = os.path.join(d, "nsd.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(conf) + "\n")
        self.first = next(iter(zones))

    def start(self):
        self._run(["/usr/sbin/nsd", "-d", "-c", self.conf])
        _wait_answer(self.ip, self.first, "SOA")
        return self


class Unbound(_Proc):
    """Unbound as a plain iterating resolver on ip:53 whose root hints name
    the given local root servers: {name: address}."""

    def __init__(self, ip, roots):
        super().__init__("vx-unbound-")
        self.ip = ip
        hints = os.path.join(self.dir, "root.hints")
        with open(hints, "w") as f:
            for name, addr in roots.items():
                f.write(". 3600000 NS %s\n%s 3600000 A %s\n" % (name, name, addr))
        self.conf = os.path.join(self.dir, "unbound.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join([
                "server:", "  interface: %s" % ip, "  port: 53", '  username: ""',
                '  chroot: ""', "  directory: %s" % self.dir, '  pidfile: ""',
                "  use-syslog: no", "  do-not-query-localhost: no", "  do-ip6: no",
                '  module-config: "iterator"', "  root-hints: %s" % hints,
                "  access-control: 127.0.0.0/8 allow", "  qname-minimisation: no",
                "  num-threads: 1",
                "remote-control:", "  control-enable: no"]) + "\n")

    def start(self):
        self._run(["/usr/sbin/unbound", "-d", "-c", self.conf])
        _wait_answer(self.ip, ".", "NS")
        return self


class Dnsdist(_Proc):
    """dnsdist in the foreground, without console or web server, with the
    shipped configuration for vornex instances whose site settings are
    replaced: listen (address:port list), clients (networks allowed),
    instances ([(number, address)]) and source (address or None). prefix
    runs it through another command (a network namespace)."""

    CONF = os.path.join(SOURCE, "contrib", "dnsdist", "dnsdist.conf")

    def __init__(self, listen, clients, instances, source=None, prefix=()):
        super().__init__("vx-dnsdist-")
        self.listen = listen
        self.prefix = list(prefix)

        def lua(v):
            if isinstance(v, (list, tuple)):
                return "{ " + ", ".join(lua(x) for x in v) + " }"
            return "nil" if v is None else str(v) if isinstance(v, int) else '"%s"' % v
        site = "\n".join("local %s = %s" % (k, lua(v)) for k, v in (
            ("listen", listen), ("clients", clients), ("instances", instances),
            ("source", source)))
        text, n = re.subn(r"-- BEGIN SITE SETTINGS\n.*\n-- END SITE SETTINGS\n",
                          lambda m: site + "\n", self.shipped(), flags=re.S)
        assert n == 1, "no site settings in " + self.CONF
        self.conf = os.path.join(self.dir, "dnsdist.conf")
        with open(self.conf, "w") as f:
            f.write(text)

    @classmethod
    def shipped(cls):
        with open(cls.CONF) as f:
            return f.read()

    @classmethod
    def check_setting(cls, name):
        """A number of the shipped configuration's health-check table."""
        return int(re.search(r"^\s*%s = (\d+),$" % name, cls.shipped(), re.M).group(1))

    def start(self):
        self._run(self.prefix + ["/usr/bin/dnsdist", "--supervised", "--disable-syslog",
                                 "-C", self.conf])
        return self

    def wait(self, source, timeout=10.0):
        """Waits until a question for localhost from source is answered
        through an instance (a NOERROR answer)."""
        host = self.listen[0].rsplit(":", 1)[0]
        end = time.monotonic() + timeout
        while True:
            try:
                r = dns.query.udp(dns.message.make_query("localhost", "A"), host, timeout=0.3,
                                  source=source)
                if r.rcode() == dns.rcode.NOERROR:
                    return
            except Exception:
                pass
            if time.monotonic() > end:
                raise AssertionError("dnsdist on %s does not answer" % host)
            time.sleep(0.1)


class FakeServer:
    """A DNS server in Python on (ip, 53) over UDP and TCP. handler(msg, proto)
    returns a dns.message reply, raw bytes, or None for silence. Every query
    that arrives is recorded in self.seen as (proto, message, source)."""

    def __init__(self, ip, handler=None, family=socket.AF_INET, tcp=True):
        self.ip = ip
        self.handler = handler or (lambda msg, proto: None)
        self.seen = []
        self.cond = threading.Condition()
        self.stopping = False
        self.udp = socket.socket(family, socket.SOCK_DGRAM)
        self.udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.udp.bind((ip, 53))
        self.udp.settimeout(0.2)
        self.tcp = None
        if tcp:
            self.tcp = socket.socket(family, socket.SOCK_STREAM)
            self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            self.tcp.bind((ip, 53))
            self.tcp.listen(16)
            self.tcp.settimeout(0.2)
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True)]
        if tcp:
            self.threads.append(threading.Thread(target=self._serve_tcp, daemon=True))
        for t in self.threads:
            t.start()

    def _record(self, proto, wire, src):
        try:
            msg = dns.message.from_wire(wire)
        except Exception:
            msg = None
        with self.cond:
            self.seen.append((proto, msg, src))
            self.cond.notify_all()
        return msg

    def _reply(self, msg, proto):
        if msg is None:
            return None
        r = self.handler(msg, proto)
        if r is None or isinstance(r, bytes):
            return r
        return r.to_wire(max_size=65535)

    def _serve_udp(self):
        while not self.stopping:
            try:
                wire, src = self.udp.recvfrom(65535)
            except (socket.timeout, OSError):
                continue
            r = self._reply(self._record("udp", wire, src), "udp")
            if r is not None:
                self.udp.sendto(r, src)

    def _serve_tcp(self):
        while not self.stopping:
            try:
                conn, src = self.tcp.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(2)
                try:
                    n = struct.unpack(">H", _readn(conn, 2))[0]
                    msg = self._record("tcp", _readn(conn, n), src)
                    r = self._reply(msg, "tcp")
                    if r is not None:
                        conn.sendall(struct.pack(">H", len(r)) + r)
                except (OSError, EOFError, struct.error):
                    pass

    def wait_seen(self, count=1, timeout=10.0):
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.seen) < count:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("fake server %s saw %d queries" % (self.ip, len(self.seen)))
                self.cond.wait(left)
            return list(self.seen)

    def stop(self):
        self.stopping = True
        for t in self.threads:
            t.join(2)
        self.udp.close()
        if self.tcp:
            self.tcp.close()


def _readn(conn, n):
    b = b""
    while len(b) < n:
        chunk = conn.recv(n - len(b))
        if not chunk:
            raise EOFError
        b += chunk
    return b


def authoritative(records, aa=True):
    """A handler that answers from {(name, type): [rdata text]} with AA set,
    NXDOMAIN for names it does not know, NODATA for other types."""
    def handle(msg, proto):
        q = msg.question[0]
        r = dns.message.make_response(msg)
        if aa:
            r.flags |= dns.flags.AA
        name = q.name.to_text().lower()
        rdatas = records.get((name, dns.rdatatype.to_text(q.rdtype)))
        if rdatas:
            r.answer.append(dns.rrset.from_text_list(q.name, 300, "IN", q.rdtype, rdatas))
        elif not any(k[0] == name for k in records):
            r.set_rcode(dns.rcode.NXDOMAIN)
        return r
    return handle


class Peers:
    """Starts peers and stops them all, in reverse order, at the end."""

    def __init__(self):
        self.items = []

    def add(self, peer):
        self.items.append(peer)
        return peer

    def nsd(self, ip, zones):
        p = self.add(Nsd(ip, zones))
        return p.start()

    def unbound(self, ip, roots):
        p = self.add(Unbound(ip, roots))
        return p.start()

    def fake(self, ip, handler=None, **kw):
        return self.add(FakeServer(ip, handler, **kw))

    def stop(self):
        for p in reversed(self.items):
            p.stop()
        self.items = []


# A DNSCurve key label: "uz5" and 51 base32 digits of a Curve25519 public key.
KEYLABEL = "uz57s8t7yl20t4kwvqbwy601nmfnp9g355ub3b7pqh1z6j5cwqfw0z"
SOA = "@ SOA ns.invalid. host.invalid. 1 3600 600 86400 %d"


def hierarchy(peers, third, neg_ttl=300):
    """A DNS tree of NSD servers on 127.<third>.0.x:
      .1 root, .2 vx., .3 alt. and in-addr.arpa., .4 a.vx., .5 l.vx.,
      .6 b.alt. and c.vx. (whose name server ns.b.alt. is out of zone).
    e.vx. (also on .4) has a name server whose name is an alias; n.vx. has
    one whose name has no address at all. On .7, chains of glueless
    delegations: y1.vx. needs ns.y2.vx., which needs ns.y3.vx., which needs
    ns.y4.alt. (with glue in alt.); the z chain is one step longer.
    l.vx. is also delegated to lame.l.vx. = .2, which only refers back; lm.vx.
    only to such a lame server; rf.vx. to .6, which refuses it; k.vx. to a
    name server whose name carries a DNSCurve key.
    Returns {label: address}."""
    ip = {k: "127.%d.0.%d" % (third, n) for k, n in
          (("root", 1), ("vx", 2), ("alt", 3), ("a", 4), ("l", 5), ("b", 6), ("deep", 7))}
    soa = SOA % neg_ttl
    chain16 = "".join("k%d CNAME k%d\n" % (i, i + 1) for i in range(1, 16)) + "k16 CNAME end\n"
    chain17 = "".join("m%d CNAME m%d\n" % (i, i + 1) for i in range(1, 17)) + "m17 CNAME end\n"
    big = "".join('big TXT "%s"\n' % (("%02d" % i) * 100) for i in range(20))
    zones = {
        ip["root"]: {".": "\n".join([
            soa, "@ NS ns.root.", "ns.root. A %s" % ip["root"],
            "vx. NS ns.vx.", "ns.vx. A %s" % ip["vx"],
            "alt. NS ns1.alt.", "ns1.alt. A %s" % ip["alt"],
            "in-addr.arpa. NS ns1.alt."])},
        ip["vx"]: {"vx.": "\n".join([
            soa, "@ NS ns", "ns A %s" % ip["vx"],
            "a NS ns1.a", "ns1.a A %s" % ip["a"],
            "c NS ns.b.alt.", "e NS nsalias.a", "n NS nsnone.a",
            "k NS %s.k" % KEYLABEL, "%s.k A %s" % (KEYLABEL, ip["a"]),
            "lm NS lame.lm", "lame.lm A %s" % ip["vx"], "rf NS ns.rf", "ns.rf A %s" % ip["b"],
            "l NS ns.l", "l NS lame.l", "ns.l A %s" % ip["l"], "lame.l A %s" % ip["vx"],
            "y1 NS ns.y2", "y2 NS ns.y3", "y3 NS ns.y4.alt.",
            "z1 NS ns.z2", "z2 NS ns.z3", "z3 NS ns.z4", "z4 NS ns.z5.alt."])},
        ip["alt"]: {
            "alt.": "\n".join([soa, "@ NS ns1", "ns1 A %s" % ip["alt"],
                               "b NS ns.b", "ns.b A %s" % ip["b"],
                               "y4 NS ns.y4", "ns.y4 A %s" % ip["deep"],
                               "z5 NS ns.z5", "ns.z5 A %s" % ip["deep"]]),
            "in-addr.arpa.": "\n".join([soa, "@ NS ns1.alt.",
                                        "1.2.0.192 PTR www.a.vx."])},
        ip["a"]: {"a.vx.": "\n".join([
            soa, "@ NS ns1", "ns1 A %s" % ip["a"], "@ MX 10 mail", "mail A 192.0.2.25",
            "nsalias CNAME ns1", 'nsnone TXT "no address"',
            "www A 192.0.2.1", "www AAAA 2001:db8::1", 'www TXT "hello" "world"',
            "alias CNAME www.b.alt.", "alias2 CNAME www.c.vx.",
            "ttl30 30 A 192.0.2.30", "*.w A 192.0.2.77", "end A 192.0.2.16",
            chain16, chain17, big]),
            "e.vx.": "\n".join([soa, "@ NS nsalias.a.vx.", "www A 192.0.2.4"])},
        ip["l"]: {"l.vx.": "\n".join([soa, "@ NS ns", "@ NS lame", "ns A %s" % ip["l"],
                                      "lame A %s" % ip["vx"], "* A 192.0.2.5"])},
        ip["b"]: {
            "b.alt.": "\n".join([soa, "@ NS ns", "ns A %s" % ip["b"], "www A 192.0.2.2"]),
            "c.vx.": "\n".join([soa, "@ NS ns.b.alt.", "www A 192.0.2.3"])},
    }
    chains = [("y1.vx.", "ns.y2.vx."), ("y2.vx.", "ns.y3.vx."), ("y3.vx.", "ns.y4.alt."),
              ("y4.alt.", "ns.y4.alt."), ("z1.vx.", "ns.z2.vx."), ("z2.vx.", "ns.z3.vx."),
              ("z3.vx.", "ns.z4.vx."), ("z4.vx.", "ns.z5.alt."), ("z5.alt.", "ns.z5.alt.")]
    zones[ip["deep"]] = {
        zone: "\n".join([soa, "@ NS %s" % ns, "ns A %s" % ip["deep"], "www A 192.0.2.7"])
        for zone, ns in chains}
    for addr, z in zones.items():
        peers.nsd(addr, z)
    return ip
