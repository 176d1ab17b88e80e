"""Several instances behind dnsdist, end to end: instances prepared by the
shipped helper and started as the systemd template unit starts them, dnsdist
with the shipped configuration in front, and a tree of NSD servers behind."""

import os
import re
import signal
import stat
import subprocess
import time

import dns.exception
import dns.flags
import dns.rcode
import pytest

import peers
from conftest import address_block
from vornexlib import BUILD, SOURCE, START, ask_from, query

addr = address_block(71)  # instances, dnsdist and its client; the NSD tree is on 127.70.0.x

HELPER = os.path.join(SOURCE, "contrib", "systemd", "vornex-instances")
WILDCARD_ANSWER = "192.0.2.77"  # every name under w.a.vx.
MARGIN = 4.0  # seconds allowed beyond the configuration's stated times

# The times the shipped configuration states: an instance that stops
# answering is down after at most this many seconds (each failed check may
# wait for its time-out before the next one), one that answers again is up
# after that many.
INTERVAL = peers.Dnsdist.check_setting("checkInterval")
TIMEOUT = peers.Dnsdist.check_setting("checkTimeout") / 1000.0
DOWN_AFTER = peers.Dnsdist.check_setting("maxCheckFailures") * (INTERVAL + TIMEOUT)
UP_AFTER = peers.Dnsdist.check_setting("rise") * INTERVAL + TIMEOUT


@pytest.fixture(scope="module")
def tree():
    p = peers.Peers()
    try:
        yield peers.hierarchy(p, 70)
    finally:
        p.stop()


def read_env(path):
    """NAME=value lines of an environment file, as systemd reads them."""
    with open(path) as f:
        return dict(line.split("=", 1) for line in f.read().splitlines()
                    if line and not line.startswith("#"))


def run_helper(tmp_path, args):
    """Runs the helper; returns its status, standard output and error."""
    os.chmod(str(tmp_path), 0o755)
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "VORNEX_CONFDIR": str(tmp_path / "etc"),
           "VORNEX_ROOTS": str(tmp_path / "vornex-"),
           "VORNEX_MAKEKEY": os.path.join(BUILD, "vornex-makekey")}
    p = subprocess.run([HELPER] + args, env=env, capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def prepare(tmp_path, addresses, first=1, fronts=()):
    """Runs the helper for the instances; returns its standard output."""
    args = ["-n", str(first)] + [a for f in fronts for a in ("-F", f)] + list(addresses)
    status, out, err = run_helper(tmp_path, args)
    assert (status, err) == (0, "")
    return out


def instance_env(tmp_path, n):
    """The environment of vornex@n: the shared file, then the instance's."""
    env = read_env(str(tmp_path / "etc" / "shared.conf"))
    env.update(read_env(str(tmp_path / "etc" / ("instance-%d.conf" % n))))
    return env


def start_instance(daemons, tmp_path, n, prefix=()):
    """Starts vornex@n the way the template unit does: its environment files,
    then vornex-start with its root directory and account."""
    env = instance_env(tmp_path, n)
    env.update({"ROOT": None, "GID": None, "UID": None})
    root = env["VORNEX_ROOT"]
    return daemons.start(root, env["IP"], env=env,
                         prefix=list(prefix) + [START, root, env["VORNEX_ACCOUNT"]])


class Front:
    """Two instances behind dnsdist, asked from one client address."""

    def __init__(self, daemons, tmp_path, tree):
        self.daemons, self.tmp_path = daemons, tmp_path
        self.client = addr()
        self.listen = addr()
        prepare(tmp_path, [addr(), addr()])
        self.instances = []
        for n in (1, 2):
            with open(os.path.join(instance_env(tmp_path, n)["VORNEX_ROOT"], "servers", "@"),
                      "w") as f:
                f.write(tree["root"] + "\n")
            self.instances.append(start_instance(daemons, tmp_path, n))
        self.dnsdist = None
        self.start_dnsdist()

    def start_dnsdist(self):
        if self.dnsdist:
            self.dnsdist.stop()
        self.dnsdist = peers.Dnsdist([self.listen + ":53"], [self.client + "/32"],
                                     [(n + 1, d.ip) for n, d in enumerate(self.instances)])
        self.dnsdist.start().wait(self.client)

    def ask(self, name, rdtype="A", tcp=False, timeout=3.0):
        return query(self.listen, name, rdtype, tcp=tcp, timeout=timeout, source=self.client)

    def restart(self, n):
        self.instances[n - 1] = start_instance(self.daemons, self.tmp_path, n)
        return self.instances[n - 1]


@pytest.fixture
def front(daemons, tmp_path, tree):
    f = Front(daemons, tmp_path, tree)
    yield f
    f.dnsdist.stop()


def asked(d, names, start=0):
    """The names of the list that the instance was asked for, one entry per
    question, from its "query" lines."""
    wanted = {n + "." for n in names}
    return [m.group(1)[:-1] for m in (re.match(r"^query \d+ \S+ \d+ (\S+)$", line)
                                      for line in d.lines[start:]) if m and m.group(1) in wanted]


def until(what, timeout):
    """Waits until what() is true; returns the seconds it took."""
    t0 = time.monotonic()
    while not what():
        assert time.monotonic() - t0 < timeout, "still not true after %.1f s" % timeout
        time.sleep(0.05)
    return time.monotonic() - t0


def settled(d):
    """Returns the position in the instance's lines after every question it
    had received so far: asks it directly for a name it answers itself and
    waits for that question's line."""
    assert query(d.ip, "192.0.2.250").answer
    d.wait_line(r"^query \d+ \S+ 1 192\.0\.2\.250\.$")
    return d.mark()


def summary(r):
    """An answer without its id and TTLs."""
    def section(rrsets):
        return sorted((s.name.to_text(), s.rdtype, sorted(rd.to_text() for rd in s))
                      for s in rrsets)
    return r.rcode(), r.flags, section(r.answer), section(r.authority)


def test_configuration_states_its_times():
    text = " ".join(line.lstrip("- ") for line in peers.Dnsdist.shipped().splitlines())
    assert "is down at most %d seconds" % DOWN_AFTER in text
    assert "at most %d seconds after it answers again" % UP_AFTER in text


def test_helper_prepares_instances(tmp_path):
    # Nothing is made from a bad address or instance number.
    for args in (["-F", "../x", "127.0.53.1"], ["127.0.53.1\nOKCLIENT=1"],
                 ["-n", "256", "127.0.53.1", "127.0.53.2"]):
        assert run_helper(tmp_path, args)[0] == 100
    assert os.listdir(str(tmp_path)) == []
    out = prepare(tmp_path, ["127.0.53.1", "127.0.53.2"], fronts=["192.0.2.1", "FD00::A:1"])
    assert out.splitlines()[-3:] == ["for the instances table of the dnsdist configuration:",
                                     '  { 1, "127.0.53.1" },', '  { 2, "127.0.53.2" },']
    shared = tmp_path / "etc" / "shared.conf"
    assert stat.S_IMODE(os.stat(str(shared)).st_mode) == 0o600
    key = read_env(str(shared))["SECRETKEY"]
    assert re.fullmatch(r"[0-9a-f]{64}", key)
    for n, prefix in ((1, "00000000"), (2, "00000001")):
        env = instance_env(tmp_path, n)
        root = str(tmp_path / ("vornex-%d" % n))
        assert (env["VORNEX_ROOT"], env["IP"], env["NONCESTART"]) == (
            root, "127.0.53.%d" % n, prefix)
        with open(os.path.join(SOURCE, "contrib", "root", "servers", "@")) as f, \
                open(os.path.join(root, "servers", "@")) as g:
            assert f.read() == g.read()
        assert os.listdir(os.path.join(root, "ip4")) == ["192.0.2.1"]
        assert os.listdir(os.path.join(root, "ip6")) == ["fd00:0:0:0:0:0:a:1"]
        assert os.listdir(os.path.join(root, "dump")) == []
    # Run again for instances 2 and 3: the key and instance 2's files stay as
    # they were, instance 3 is new and has the next prefix.
    out = prepare(tmp_path, ["127.0.53.9", "127.0.53.3"], first=2)
    assert out.splitlines()[-2:] == ['  { 2, "127.0.53.2" },', '  { 3, "127.0.53.3" },']
    assert read_env(str(shared))["SECRETKEY"] == key
    assert instance_env(tmp_path, 2)["IP"] == "127.0.53.2"
    assert instance_env(tmp_path, 3)["NONCESTART"] == "00000010"


def test_answers_through_dnsdist_match_direct_answers(front):
    one, two = front.instances
    assert one.lines[0] == two.lines[0]  # the same DNSCurve public key
    assert one.lines[0].startswith("dnscurve public-key ")
    NOERROR, NXDOMAIN, SERVFAIL = dns.rcode.NOERROR, dns.rcode.NXDOMAIN, dns.rcode.SERVFAIL
    for name, rdtype, rcode, records in [
            ("www.a.vx", "A", NOERROR, 1), ("www.a.vx", "AAAA", NOERROR, 1),
            ("a.vx", "MX", NOERROR, 1), ("www.a.vx", "TXT", NOERROR, 1),
            ("alias.a.vx", "A", NOERROR, 2), ("www.c.vx", "A", NOERROR, 1),
            ("1.2.0.192.in-addr.arpa", "PTR", NOERROR, 1), ("big.a.vx", "TXT", NOERROR, 20),
            ("www.a.vx", "MX", NOERROR, 0), ("nothing.a.vx", "A", NXDOMAIN, 0),
            ("www.n.vx", "A", SERVFAIL, 0)]:
        # Each instance resolves the question first: a fresh answer carries
        # more than a cached one, so cached answers are compared.
        for d in (one, two):
            query(d.ip, name, rdtype)
        for tcp in (False, True):
            through = summary(front.ask(name, rdtype, tcp=tcp))
            # Over UDP the big answer is cut to its question, with TC set.
            cut = not tcp and records > 16
            assert through[0] == rcode and bool(through[1] & dns.flags.TC) == cut
            assert sum(len(rrs) for _, _, rrs in through[2]) == (0 if cut else records)
            for d in (one, two):
                assert through == summary(query(d.ip, name, rdtype, tcp=tcp)), (name, rdtype, tcp)


def test_each_name_reaches_one_instance(front):
    names = ["n%d.w.a.vx" % i for i in range(200)]
    marks = [d.mark() for d in front.instances]
    for round in range(3):
        if round == 2:
            # A restarted dnsdist keeps the ring: the instances' ids and the
            # hash perturbation are fixed in the configuration.
            front.start_dnsdist()
        # Letter case does not matter, as it does not in the caches; nor
        # does the order of the questions.
        for name in (names if round != 1 else [n.upper() for n in reversed(names)]):
            r = front.ask(name)
            assert [rd.to_text() for rrset in r.answer for rd in rrset] == [WILDCARD_ANSWER]

    def spread():
        return [asked(d, names, m) for d, m in zip(front.instances, marks)]
    until(lambda: sum(map(len, spread())) == 3 * len(names), 10)
    seen = spread()
    for name in names:
        assert sorted(s.count(name) for s in seen) == [0, 3], name
    shares = [len(set(s)) for s in seen]
    assert min(shares) >= 80, shares


@pytest.mark.parametrize("how", ["SIGTERM", "SIGSTOP"])
def test_stopped_instance_names_move_and_come_back(front, how):
    """SIGTERM ends the instance (its host refuses the checks from then on);
    SIGSTOP leaves it silent, as a hung instance or a lost host is."""
    names = ["m%d.w.a.vx" % i for i in range(40)]
    for name in names:
        assert front.ask(name).answer
    until(lambda: sum(len(asked(d, names)) for d in front.instances) == len(names), 10)
    stopped, other = front.instances
    mine = asked(stopped, names)
    theirs = [n for n in names if n not in mine]
    assert mine and theirs

    # The instance stops; its names move to the other instance within the
    # stated time.
    stopped.signal(getattr(signal, how))
    if how == "SIGTERM":
        assert stopped.wait_exit() == 0
        assert os.path.getsize(os.path.join(stopped.root, "dump", "dnsdata")) > 0
    mark = other.mark()

    def moved():
        try:
            return front.ask(mine[0], timeout=0.5).answer
        except dns.exception.Timeout:
            return False
    until(moved, DOWN_AFTER + MARGIN)
    for name in mine:
        assert front.ask(name).answer
    until(lambda: set(mine) <= set(asked(other, mine, mark)), 10)

    # Back again, it gets its names back within the stated time; restarted,
    # it answers them from the cache it dumped.
    if how == "SIGTERM":
        back, mark = front.restart(1), 0
        assert not back.has_line(r"^vornex: warning")
    else:
        back = stopped
        back.signal(signal.SIGCONT)
        mark = settled(back)

    def returned():
        front.ask(mine[0])
        return asked(back, mine[:1], mark)
    until(returned, UP_AFTER + MARGIN)
    for name in mine:
        assert front.ask(name).answer
    until(lambda: set(mine) <= set(asked(back, mine, mark)), 10)
    if how == "SIGTERM":
        for name in mine:
            assert back.has_line(r"^cached 1 %s\.$" % re.escape(name))
            assert not back.has_line(r"^tx 0 1 %s\. " % re.escape(name))
    # The other instance's own names never left it.
    mark_other, mark_back = other.mark(), back.mark()
    for name in theirs:
        assert front.ask(name).answer
    until(lambda: set(theirs) <= set(asked(other, theirs, mark_other)), 10)
    assert not asked(back, theirs, mark_back)


FRONT, INSTANCE, CLIENT = "10.232.0.1", "10.232.0.2", "10.232.0.3"


def test_instance_trusts_only_dnsdist(daemons, tmp_path, netns):
    """Across hosts: the instance serves on an address that is not loopback
    and admits dnsdist's address only; dnsdist admits the client."""
    ns = netns(FRONT, INSTANCE, CLIENT)
    inside = ["ip", "netns", "exec", ns]
    prepare(tmp_path, [INSTANCE], fronts=[FRONT])
    d = start_instance(daemons, tmp_path, 1, prefix=inside)
    dd = peers.Dnsdist([FRONT + ":53"], [CLIENT + "/32"], [(1, INSTANCE)], source=FRONT,
                       prefix=inside).start()
    try:
        until(lambda: ask_from(ns, "udp", FRONT, CLIENT) == "answered 127.0.0.1", 15)
        assert ask_from(ns, "tcp", FRONT, CLIENT) == "answered 127.0.0.1"
        d.wait_line(r"^query \d+ 10\.232\.0\.1:\d+:\d+ 1 localhost\.$")
        # The client cannot go round dnsdist, and dnsdist serves only the
        # clients of its own list.
        assert ask_from(ns, "udp", INSTANCE, CLIENT) == "no answer"
        d.wait_line(r"^reject 10\.232\.0\.3:\d+:\? \? \? IP address not allowed$")
        assert ask_from(ns, "udp", FRONT, INSTANCE) == "no answer"
    finally:
        dd.stop()
