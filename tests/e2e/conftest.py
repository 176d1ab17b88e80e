import itertools
import os
import shutil
import subprocess
import sys
import uuid

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import vornexlib  # noqa: E402


def pytest_configure(config):
    if os.geteuid() != 0:
        pytest.exit("the end-to-end tests run the daemon as root", returncode=1)
    if not os.path.exists(vornexlib.VORNEX):
        pytest.exit("vornex not built at %s" % vornexlib.VORNEX, returncode=1)


@pytest.fixture
def daemons(tmp_path):
    """Starts daemons on demand and stops every one at the end of the test."""
    started = []

    class Factory:
        def root(self, name="root", **kw):
            path = str(tmp_path / name)
            os.chmod(str(tmp_path), 0o755)
            return vornexlib.make_root(path, **kw)

        def start(self, root, ip, env=None, wait=True, **kw):
            d = vornexlib.Daemon(root, ip, env=env, **kw)
            started.append(d)
            return d.start(wait=wait)

    yield Factory()
    for d in started:
        d.stop()


@pytest.fixture
def netns():
    """Makes network namespaces of the test's own, netns(address, ...), whose
    loopback interface also carries the given addresses: addresses that
    exist nowhere else. Deletes them at the end."""
    if not shutil.which("ip"):
        pytest.skip("iproute2 is not installed")
    made = []

    def make(*addresses):
        name = "vx-" + uuid.uuid4().hex[:8]
        if subprocess.run(["ip", "netns", "add", name], capture_output=True).returncode != 0:
            pytest.skip("network namespaces are not available")
        made.append(name)
        for cmd in [["ip", "link", "set", "lo", "up"]] + [
                ["ip", "addr", "add", a + "/32", "dev", "lo"] for a in addresses]:
            subprocess.run(["ip", "netns", "exec", name] + cmd, check=True)
        return name
    yield make
    for name in made:
        subprocess.run(["ip", "netns", "del", name])


_counters = {}


def address_block(third):
    """Distinct 127.<third>.x.y addresses for the tests of one file."""
    c = _counters.setdefault(third, itertools.count(1))

    def nxt():
        n = next(c)
        return "127.%d.%d.%d" % (third, n // 250, n % 250 + 1)
    return nxt
