"""The manual pages render cleanly and cover the daemon's interface."""

import os
import re
import shutil
import subprocess

import pytest

from vornexlib import SOURCE

PAGES = ["vornex.8", "vornex-start.8", "vornex-makekey.8"]


def page(name):
    return os.path.join(SOURCE, "man", name)


@pytest.mark.parametrize("name", PAGES)
def test_groff_clean(name):
    if not shutil.which("groff"):
        pytest.skip("groff is not installed")
    p = subprocess.run(["groff", "-ww", "-z", "-man", page(name)], capture_output=True, timeout=60)
    assert (p.returncode, p.stderr.decode()) == (0, "")


@pytest.mark.parametrize("name", PAGES)
def test_man_renders(name):
    if not shutil.which("man"):
        pytest.skip("man is not installed")
    env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    p = subprocess.run(["man", "-l", page(name)], capture_output=True, timeout=60, env=env)
    assert (p.returncode, p.stderr.decode()) == (0, "")
    assert name.split(".")[0].upper() in p.stdout.decode()


def rendered_text(name):
    """The page's text with font escapes and hyphen escapes removed."""
    with open(page(name)) as f:
        text = f.read()
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-").replace("\\e", "\\")
    return text


def test_daemon_page_covers_the_interface():
    text = rendered_text("vornex.8")
    for var in ["IP", "SECRETKEY", "NONCESTART", "QUERYMAGIC", "RESPONSEMAGIC", "IPSEND4",
                "IPSEND6", "REMOTEPORT", "CACHESIZE", "HIDETTL", "FORWARDONLY", "TCPONLY",
                "DISABLEIPV6", "MINTTL", "OKCLIENT", "DNSCURVETYPE", "ROOT", "GID", "UID"]:
        assert re.search(r"^\.B %s$" % var, text, re.M), var
    for sig in ["SIGHUP", "SIGALRM", "SIGINT", "SIGTERM"]:
        assert ".B %s\n" % sig in text
    examples = [line for block in re.findall(r"^\.EX\n(.*?)^\.EE", text, re.M | re.S)
                for line in block.splitlines()]
    for example in ["starting", "dnscurve public-key ", "query 1 ", "reject ", "sent 1 ", "drop ",
                    "tcpopen ", "tcpclose ", "tx 0 ", "cached 1 ", "cached cname ", "cached ns ",
                    "cached nxdomain ", "cached servfail ", "nxdomain ", "nodata ", "lame ",
                    "ignored referral ", "servfail ", "rr R", "stats "]:
        assert any(line.startswith(example) for line in examples), example
    for path in ["servers/", "ip4/", "ip6/", "dump/dnsdata"]:
        assert path in text
