"""The Debian package and the host-side install step of the scripts.

The package is built from the working tree (scripts/package) and must be
clean under lintian. Where a Debian chroot can be made (debootstrap from the
host's own Debian mirror), the package is installed in it, its daemon is
started the way the systemd unit starts it and resolves a name through a
local tree of NSD servers, and the package is then upgraded over itself,
removed and purged. Where no chroot can be made, the package is unpacked
with dpkg-deb -x and its daemon runs from there against the same tree; the
tests that need an installation are skipped and say why.

The tests of this file run in order: install, serve, upgrade, remove, purge.
"""

import os
import re
import shutil
import signal
import stat
import subprocess

import dns.rcode
import pytest

import peers
from conftest import address_block
from vornexlib import BUILD, Started, ask, query, rdatas, stop

addr = address_block(61)  # daemons and the unrelated Unbound; the NSD tree is on 127.60.0.x

SOURCE = os.path.abspath(os.environ.get("VORNEX_SOURCE") or
                         os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(os.path.abspath(BUILD), "package")
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
ACCOUNT = "_vornex"
CONF = "/etc/vornex/vornex.conf"
STATE = "/var/lib/vornex"
UNIT = "/lib/systemd/system/vornex.service"
WANTS = "/etc/systemd/system/multi-user.target.wants/vornex.service"


def run(argv, timeout=600, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


# The unrelated resolver: installing packages must leave it running.

def test_installing_packages_leaves_a_running_resolver_alone(tmp_path):
    """install_packages with a missing package and apt-get stubbed: the
    policy-rc.d guard refuses service starts while apt-get runs, a guard the
    host already has is left as it is, and an Unbound that was running
    before (started here, on its own address) still runs and answers."""
    p = peers.Peers()
    try:
        ip = addr()
        root = p.fake(ip, peers.authoritative({(".", "NS"): ["ns.root."], ("ns.root.", "A"): [ip]}))
        unbound = p.unbound(addr(), {"ns.root.": root.ip})
        policy = "/usr/sbin/policy-rc.d"
        before = open(policy, "rb").read() if os.path.exists(policy) else None
        stub = tmp_path / "bin"
        stub.mkdir()
        calls = tmp_path / "calls"
        (stub / "apt-get").write_text(
            "#!/bin/sh\n"
            'echo "apt-get $*" >> %s\n'
            '/usr/sbin/policy-rc.d unbound start\n'
            'echo "policy-rc.d $?" >> %s\n' % (calls, calls))
        os.chmod(str(stub / "apt-get"), 0o755)
        r = run(["/bin/sh", "-c", '. "$1" && install_packages vornex-no-such-package', "sh",
                 os.path.join(SOURCE, "scripts", "packages.sh")],
                env={"PATH": "%s:%s" % (stub, PATH)}, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        lines = calls.read_text().splitlines()
        assert lines[0::2] == ["apt-get update -q",
                               "apt-get install -y -q --no-install-recommends vornex-no-such-package"]
        if before is None:
            assert lines[1::2] == ["policy-rc.d 101"] * 2
        after = open(policy, "rb").read() if os.path.exists(policy) else None
        assert after == before
        assert unbound.proc.poll() is None
        assert query(unbound.ip, ".", "NS").answer
    finally:
        p.stop()


# The package.

@pytest.fixture(scope="module")
def package():
    """Builds the package; returns (exit status of scripts/package, its
    output, the path of the .deb)."""
    r = run([os.path.join(SOURCE, "scripts", "package"), OUT], timeout=1200)
    debs = [f for f in os.listdir(OUT) if re.match(r"vornex_.*\.deb$", f)] if os.path.isdir(OUT) else []
    if len(debs) != 1:
        pytest.fail("no package was built:\n" + r.stdout + r.stderr)
    return r.returncode, r.stdout + r.stderr, os.path.join(OUT, debs[0])


def host_debian_source():
    """The suite and the mirror of the host's own Debian package sources."""
    suite = None
    with open("/etc/os-release") as f:
        for line in f:
            if line.startswith("VERSION_CODENAME="):
                suite = line.split("=", 1)[1].strip().strip('"')
    uris = []
    d = "/etc/apt/sources.list.d"
    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
        if name.endswith(".sources"):
            with open(os.path.join(d, name)) as f:
                for stanza in f.read().split("\n\n"):
                    fields = dict(line.split(":", 1) for line in stanza.splitlines()
                                  if ":" in line and not line.startswith("#"))
                    if ("deb" in fields.get("Types", "").split()
                            and suite in fields.get("Suites", "").split()):
                        uris += fields.get("URIs", "").split()
    if os.path.exists("/etc/apt/sources.list"):
        with open("/etc/apt/sources.list") as f:
            for line in f:
                words = [w for w in line.split() if not w.startswith("[")]
                if len(words) >= 3 and words[0] == "deb" and words[2] == suite:
                    uris.append(words[1])
    return suite, (uris[0] if uris else None)


def make_chroot(path, deb):
    """Makes a minimal Debian chroot with the package's dependencies in it;
    returns None, or why it could not."""
    if not shutil.which("debootstrap"):
        return "debootstrap is not installed"
    suite, mirror = host_debian_source()
    if not suite or not mirror:
        return "the host has no Debian package source for its own release"
    depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
    names = sorted({alt.split("|")[0].split("(")[0].strip() for alt in depends.split(",")})
    try:
        r = run(["debootstrap", "--variant=minbase", "--include=" + ",".join(names),
                 suite, path, mirror], timeout=900)
    except subprocess.TimeoutExpired:
        return "debootstrap did not finish in 900 seconds"
    if r.returncode != 0:
        return "debootstrap failed: " + (r.stdout + r.stderr).strip().splitlines()[-1]
    return None


class Target:
    """Where the package's files are: a Debian chroot the package is
    installed in, or a directory it is unpacked in."""

    def __init__(self, top, chrooted, why=None):
        self.top = top
        self.chrooted = chrooted
        self.why = why

    def path(self, p):
        """The host's path of a path of the package's system."""
        return os.path.join(self.top, p.lstrip("/"))

    def command(self, argv):
        """A command line of the package's system, run from the host."""
        if self.chrooted:
            return ["chroot", self.top] + argv
        return [self.path(a) if a.startswith("/usr/") else a for a in argv]

    def run(self, argv):
        r = run(self.command(argv), env={"PATH": PATH, "LC_ALL": "C"})
        assert r.returncode == 0, "%s: %s%s" % (argv, r.stdout, r.stderr)
        return r.stdout

    def read(self, p):
        with open(self.path(p)) as f:
            return f.read()

    def account(self):
        """(uid, gid, home) of the daemon's account in the package's system."""
        with open(self.path("/etc/passwd")) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == ACCOUNT:
                    return int(fields[2]), int(fields[3]), fields[5]
        return None


def unpack(deb, top):
    """The fallback: unpacks the package and does what its postinst does,
    as far as it can be done outside an installation (the account is nobody)."""
    assert run(["dpkg-deb", "-x", deb, top]).returncode == 0
    t = Target(top, False)
    share = t.path("/usr/share/vornex")
    for d in ("servers", "ip4"):
        shutil.copytree(os.path.join(share, "root", d), t.path(STATE + "/" + d))
    for d in ("ip6", "dump"):
        os.makedirs(t.path(STATE + "/" + d))
    key = t.run(["/usr/bin/vornex-makekey"]).strip()
    os.makedirs(t.path("/etc/vornex"))
    with open(os.path.join(share, "vornex.conf")) as f:
        text = f.read()
    with open(t.path(CONF), "w") as f:
        f.write(text.replace("#SECRETKEY=\n", "SECRETKEY=%s\n" % key)
                .replace("VORNEX_ROOT=%s\n" % STATE, "VORNEX_ROOT=%s\n" % t.path(STATE))
                .replace("VORNEX_ACCOUNT=%s\n" % ACCOUNT, "VORNEX_ACCOUNT=nobody\n"))
    return t


@pytest.fixture(scope="module")
def target(package, tmp_path_factory):
    """The package installed in a fresh Debian chroot, or else unpacked."""
    deb = package[2]
    top = str(tmp_path_factory.mktemp("package") / "system")
    os.chmod(os.path.dirname(top), 0o755)
    why = make_chroot(top, deb)
    if why is None:
        t = Target(top, True)
        shutil.copy(deb, t.path("/tmp/vornex.deb"))
        t.run(["dpkg", "-i", "/tmp/vornex.deb"])
    else:
        shutil.rmtree(top, ignore_errors=True)
        t = unpack(deb, top)
        t.why = why
    yield t
    shutil.rmtree(top, ignore_errors=True)


def installed(target):
    if not target.chrooted:
        pytest.skip("no Debian chroot, the package was only unpacked: " + target.why)


def settings(target):
    """The NAME=value lines of the installed settings file."""
    return dict(line.split("=", 1) for line in target.read(CONF).splitlines()
                if line and not line.startswith("#"))


def test_lintian_clean(package):
    status, output, deb = package
    with open(os.path.join(OUT, "lintian.log")) as f:
        log = f.read()
    assert status == 0 and not re.search(r"^E: ", log, re.M), output


def test_contents_and_hardening(target):
    for p in ("/usr/sbin/vornex", "/usr/sbin/vornex-start", "/usr/bin/vornex-makekey"):
        assert os.access(target.path(p), os.X_OK), p
        elf = run(["readelf", "-h", "-d", "-l", "--wide", target.path(p)]).stdout
        assert re.search(r"Type:\s+DYN", elf), p  # position-independent
        assert "GNU_RELRO" in elf and "BIND_NOW" in elf, p
    for page in ("vornex.8", "vornex-start.8", "vornex-makekey.8"):
        assert os.path.exists(target.path("/usr/share/man/man8/%s.gz" % page)), page
    # The unit is the one of contrib/systemd, with the packaged programs.
    with open(os.path.join(SOURCE, "contrib", "systemd", "vornex.service")) as f:
        model = f.read()
    unit = target.read(UNIT)
    body = model[model.index("[Unit]"):].replace("/usr/local/sbin/", "/usr/sbin/")
    assert unit.endswith(body)
    assert "ExecStart=/usr/sbin/vornex-start ${VORNEX_ROOT} ${VORNEX_ACCOUNT} /usr/sbin/vornex\n" in unit
    assert "\nNoNewPrivileges=yes\n" in unit and "\nProtectSystem=full\n" in unit


def test_fresh_install(target):
    installed(target)
    uid, gid, home = target.account()
    assert 0 < uid < 1000 and home == "/nonexistent"
    st = os.stat(target.path(CONF))
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (0, 0, 0o600)
    conf = settings(target)
    assert re.fullmatch(r"[0-9a-f]{64}", conf["SECRETKEY"])
    assert (conf["VORNEX_ROOT"], conf["VORNEX_ACCOUNT"]) == (STATE, ACCOUNT)
    with open(os.path.join(SOURCE, "contrib", "root", "servers", "@")) as f:
        assert target.read(STATE + "/servers/@") == f.read()
    assert os.path.isfile(target.path(STATE + "/ip4/127"))
    assert os.path.isdir(target.path(STATE + "/ip6"))
    st = os.stat(target.path(STATE + "/dump"))
    assert (st.st_uid, st.st_gid) == (uid, gid)
    assert os.readlink(target.path(WANTS)) == UNIT


@pytest.fixture(scope="module")
def tree():
    p = peers.Peers()
    try:
        yield peers.hierarchy(p, 60)
    finally:
        p.stop()


def test_packaged_daemon_answers_through_nsd(target, tree):
    """The daemon started as the unit starts it (ExecStartPre, ExecStart, the
    settings file as its environment), with the root servers replaced by a
    local tree as an administrator would: it resolves a name from the root
    down, runs as the account, and saves its cache on SIGTERM."""
    with open(target.path(STATE + "/servers/@"), "w") as f:
        f.write(tree["root"] + "\n")
    env = settings(target)
    ip = addr()
    env.update({"IP": ip, "PATH": PATH})
    unit = target.read(UNIT)

    def line(key):
        value = re.search(r"^%s=(.*)$" % key, unit, re.M).group(1)
        return re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], value).split()

    assert run(target.command(line("ExecStartPre")), env=env).returncode == 0
    d = Started(None, ip, env=env, argv=target.command(line("ExecStart"))).start()
    try:
        r, lines = ask(d, "www.a.vx")
        assert r.rcode() == dns.rcode.NOERROR and rdatas(r) == ["192.0.2.1"]
        assert "tx 0 1 www.a.vx. . - R%s" % tree["root"] in lines
        uid = target.account()[0] if target.chrooted else 65534
        with open("/proc/%d/status" % d.proc.pid) as f:
            assert re.search(r"^Uid:\t%d\t" % uid, f.read(), re.M)
        assert stop(d, signal.SIGTERM) == 0
    finally:
        d.stop()
    assert os.stat(target.path(STATE + "/dump/dnsdata")).st_uid == uid


def test_upgrade_over_itself_keeps_settings_and_lists(target, package):
    installed(target)
    key = settings(target)["SECRETKEY"]
    servers = target.read(STATE + "/servers/@")
    shutil.copy(package[2], target.path("/tmp/vornex.deb"))
    target.run(["dpkg", "-i", "/tmp/vornex.deb"])
    assert settings(target)["SECRETKEY"] == key
    assert target.read(STATE + "/servers/@") == servers
    assert stat.S_IMODE(os.stat(target.path(CONF)).st_mode) == 0o600
    assert os.path.exists(target.path(STATE + "/dump/dnsdata"))


def test_remove_keeps_settings_then_purge_removes_everything(target):
    installed(target)
    target.run(["dpkg", "--remove", "vornex"])
    assert not os.path.exists(target.path("/usr/sbin/vornex"))
    assert "SECRETKEY" in settings(target)
    assert os.path.isdir(target.path(STATE + "/servers"))
    target.run(["dpkg", "--purge", "vornex"])
    for p in ("/etc/vornex", STATE, UNIT, WANTS):
        assert not os.path.lexists(target.path(p)), p
    assert "vornex" not in target.run(["dpkg-query", "-W", "-f", "${Package}\\n"]).split()
    # The account stays, as Debian keeps system accounts.
    assert target.account() is not None
