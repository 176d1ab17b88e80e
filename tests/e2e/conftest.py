import itertools
import os
import sys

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


_counters = {}


def address_block(third):
    """Distinct 127.<third>.x.y addresses for the tests of one file."""
    c = _counters.setdefault(third, itertools.count(1))

    def nxt():
        n = next(c)
        return "127.%d.%d.%d" % (third, n // 250, n % 250 + 1)
    return nxt
