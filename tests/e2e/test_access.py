"""Client access control with a client that is not on loopback: the daemon
and its clients run inside a network namespace of the test's own, whose
loopback interface also carries two private addresses that exist nowhere
else."""

import os
import re
import shutil
import subprocess
import uuid

import pytest

DAEMON_IP = "10.231.0.1"
CLIENT_IP = "10.231.0.2"

CLIENT = r"""
import sys, dns.message, dns.query, dns.exception
q = dns.message.make_query("localhost", "A")
try:
    if sys.argv[1] == "tcp":
        r = dns.query.tcp(q, sys.argv[2], timeout=2, source=sys.argv[3])
    else:
        r = dns.query.udp(q, sys.argv[2], timeout=2, source=sys.argv[3])
    print("answered", r.answer[0][0].to_text())
except (dns.exception.Timeout, EOFError, ConnectionError, OSError):
    print("no answer")
"""


@pytest.fixture
def netns():
    if not shutil.which("ip"):
        pytest.skip("iproute2 is not installed")
    name = "vx-" + uuid.uuid4().hex[:8]
    if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
        pytest.skip("network namespaces are not available")
    try:
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", DAEMON_IP + "/32", "dev", "lo"],
                    ["ip", "addr", "add", CLIENT_IP + "/32", "dev", "lo"]):
            subprocess.run(["ip", "netns", "exec", name] + cmd, check=True)
        yield name
    finally:
        subprocess.run(["ip", "netns", "del", name])


def ask_from(ns, transport):
    p = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", CLIENT, transport,
                        DAEMON_IP, CLIENT_IP], capture_output=True, text=True, timeout=20)
    return p.stdout.strip()


def test_refused_then_allowed_by_prefix(daemons, netns):
    root = daemons.root()
    d = daemons.start(root, DAEMON_IP, prefix=["ip", "netns", "exec", netns])
    refused = re.compile(r"reject 10\.231\.0\.2:\d+:\? \? \? IP address not allowed")
    for transport in ("udp", "tcp"):
        m = d.mark()
        assert ask_from(netns, transport) == "no answer"
        d.wait_lines([refused], start=m)
    # A prefix entry at an octet boundary admits the client, over both transports.
    open(os.path.join(root, "ip4", "10.231"), "w").close()
    assert ask_from(netns, "udp") == "answered 127.0.0.1"
    assert ask_from(netns, "tcp") == "answered 127.0.0.1"
    d.wait_line(r"^query 2 10\.231\.0\.2:\d+:\d+ 1 localhost\.$")
