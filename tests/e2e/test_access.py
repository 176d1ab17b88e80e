"""Client access control with a client that is not on loopback: the daemon
and its clients run inside a network namespace of the test's own, whose
loopback interface also carries two private addresses that exist nowhere
else."""

import os
import re

from vornexlib import ask_from

DAEMON_IP = "10.231.0.1"
CLIENT_IP = "10.231.0.2"


def test_refused_then_allowed_by_prefix(daemons, netns):
    ns = netns(DAEMON_IP, CLIENT_IP)
    root = daemons.root()
    d = daemons.start(root, DAEMON_IP, prefix=["ip", "netns", "exec", ns])
    refused = re.compile(r"reject 10\.231\.0\.2:\d+:\? \? \? IP address not allowed")
    for transport in ("udp", "tcp"):
        m = d.mark()
        assert ask_from(ns, transport, DAEMON_IP, CLIENT_IP) == "no answer"
        d.wait_lines([refused], start=m)
    assert not d.has_line(r"^tcpopen ")
    # A prefix entry at an octet boundary admits the client, over both transports.
    open(os.path.join(root, "ip4", "10.231"), "w").close()
    assert ask_from(ns, "udp", DAEMON_IP, CLIENT_IP) == "answered 127.0.0.1"
    assert ask_from(ns, "tcp", DAEMON_IP, CLIENT_IP) == "answered 127.0.0.1"
    d.wait_line(r"^query 2 10\.231\.0\.2:\d+:\d+ 1 localhost\.$")
