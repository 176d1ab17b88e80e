"""Datagrams read in batches and log lines written once per pass change
nothing a client or a log reader sees: a burst that arrives while the daemon
sleeps is handled as if read one datagram at a time, log lines stay whole
and in order when the log reader is slow, and every line is out before the
daemon exits on SIGTERM."""

import fcntl
import os
import re
import signal
import socket
import time

import dns.message
import pytest

import peers
from conftest import address_block
from vornexlib import Daemon, make_root

addr = address_block(38)
SILENT = "127.38.9.1"
F_SETPIPE_SZ = 1031


def drops_at(ip):
    """Datagrams the kernel dropped for want of buffer space at ip port 53."""
    local = "%08X:0035" % int.from_bytes(socket.inet_aton(ip), "little")
    with open("/proc/net/udp") as f:
        for line in f:
            fields = line.split()
            if fields[1] == local:
                return int(fields[-1])
    raise AssertionError("no UDP socket on %s:53" % ip)


@pytest.fixture
def silent():
    p = peers.Peers()
    yield p.fake(SILENT)
    p.stop()


def test_burst_in_one_wakeup_is_handled_as_one_at_a_time(daemons, silent):
    d = daemons.start(daemons.root(servers=(SILENT,)), addr())
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    names = ["dup.t.vx"] * 10 + ["q%d.t.vx" % i for i in range(190)] + ["dup.t.vx"] + \
        ["r%d.t.vx" % i for i in range(99)]
    drops = drops_at(d.ip)
    d.signal(signal.SIGSTOP)
    try:
        for i, name in enumerate(names):
            q = dns.message.make_query(name, "A")
            q.id = 1000 + i
            s.sendto(q.to_wire(), (d.ip, 53))
    finally:
        d.signal(signal.SIGCONT)
    s.close()
    d.wait_line(r"^query 299 ", timeout=20)
    assert drops_at(d.ip) == drops, "the burst did not fit the receive buffer"
    lines = [line for line in d.lines if re.match(r"(query|drop|reject) ", line)]
    # The eleventh identical question is refused, with 10 in progress.
    assert [line for line in lines if line.startswith("reject ")] == [
        "reject 127.0.0.1:%d:1200 1 dup.t.vx. too many duplicate queries" % port]
    # The 201st question evicts the oldest, query 1, before it is numbered.
    i = lines.index("query 201 127.0.0.1:%d:1201 1 r0.t.vx." % port)
    assert lines[i - 1] == "drop 1 timed out"
    assert len([line for line in lines if line.startswith("query ")]) == 299
    assert len([line for line in lines if line.startswith("drop ")]) == 99


class SlowReader(Daemon):
    """A daemon whose standard error is a pipe of one page, read a little at
    a time: the daemon blocks on its log writes."""

    def start(self, wait=True):
        super().start(wait=False)
        fcntl.fcntl(self.proc.stderr.fileno(), F_SETPIPE_SZ, 4096)
        if wait:
            self.wait_line(r"^starting$")
        return self

    def _read(self):
        fd = self.proc.stderr.fileno()
        pending = b""
        while True:
            chunk = os.read(fd, 200)
            if not chunk:
                break
            pending += chunk
            *done, pending = pending.split(b"\n")
            with self.cond:
                self.lines.extend(line.decode("latin-1") for line in done)
                self.cond.notify_all()
            time.sleep(0.002)
        with self.cond:
            if pending:
                self.lines.append(pending.decode("latin-1") + "<unterminated>")
            self.cond.notify_all()


LINE = re.compile(r"(starting|dnscurve public-key [0-9a-f]{64}|"
                  r"query \d+ 127\.0\.0\.1:\d+:\d+ 1 localhost\.|sent \d+ \d+)")


def test_slow_log_reader_gets_every_line_whole_and_in_order_also_at_sigterm(tmp_path):
    root = str(tmp_path / "root")
    os.chmod(str(tmp_path), 0o755)
    make_root(root)
    d = SlowReader(root, addr())
    d.start()
    try:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.settimeout(20)
        n = 400
        for wave in range(0, n, 40):
            for i in range(wave, wave + 40):
                q = dns.message.make_query("localhost", "A")
                q.id = i
                s.sendto(q.to_wire(), (d.ip, 53))
            ids = set()
            while len(ids) < 40:
                ids.add(dns.message.from_wire(s.recv(512)).id)
        s.close()
        # Every answer is in: stop at once, while the log is still behind.
        d.signal(signal.SIGTERM)
        assert d.wait_exit(30) == 0
    finally:
        d.stop()
    for line in d.lines:
        assert LINE.fullmatch(line), line
    queries = [int(line.split()[1]) for line in d.lines if line.startswith("query ")]
    sent = [int(line.split()[1]) for line in d.lines if line.startswith("sent ")]
    assert queries == list(range(1, n + 1))
    assert sorted(sent) == queries
    where = {" ".join(line.split()[:2]): i for i, line in enumerate(d.lines)}
    assert all(where["query %d" % k] < where["sent %d" % k] for k in queries)
