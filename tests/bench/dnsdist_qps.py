#!/usr/bin/python3
"""Cached-answer throughput of vornex instances behind dnsdist, measured with
dnsperf on loopback, beside the same load sent to one instance directly.

An NSD instance serves a root zone holding 1000 names; the instances resolve
every name once (warm-up), then dnsperf asks for a fixed time, in three
parts: straight to one vornex; through dnsdist (the shipped configuration of
contrib/dnsdist) to that one instance; through dnsdist to two instances,
each holding the names the consistent hash gives it. Reported per part:
answered queries per second and, for each process (dnsperf, dnsdist, each
vornex) and for the server side (all but dnsperf), its CPU time divided by
all the answers of the part (so the figures of two instances add up) and the
cores it kept busy on average.

Usage (as root): tests/bench/dnsdist_qps.py [build-dir] [seconds]
Needs: nsd, dnsdist, dnsperf, python3-dnspython. Uses 127.0.91.x: run it in
a private network namespace when other programs use those addresses:
  unshare -n sh -c 'ip link set lo up && tests/bench/dnsdist_qps.py'
"""

import os
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import peers  # noqa: E402
import vornexlib  # noqa: E402

AUTH, FRONT = "127.0.91.1", "127.0.91.10"
INSTANCES = [(1, "127.0.91.2"), (2, "127.0.91.3")]
NAMES = ["name%d.bench" % i for i in range(1000)]
HZ = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of a process, all its threads together."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def start_vornex(build, work, number, ip, key):
    root = vornexlib.make_root(os.path.join(work, "vx%d" % number), servers=(AUTH,))
    env = {"ROOT": root, "UID": str(vornexlib.RUN_UID), "GID": str(vornexlib.RUN_GID),
           "IP": ip, "SECRETKEY": key, "NONCESTART": format(number - 1, "08b")}
    return subprocess.Popen([os.path.join(build, "vornex")], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def warm(server):
    """Asks every name once, so that the answers are cached."""
    for name in NAMES:
        vornexlib.query(server, name, timeout=5)


def children_cpu():
    """User and system time of the children reaped so far."""
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def measure(label, server, procs, queries, seconds):
    """Runs dnsperf against server; prints its rate and the CPU time of
    dnsperf and of each process of procs, [(name, Popen)]."""
    before = {name: cpu_seconds(p.pid) for name, p in procs}
    before["dnsperf"] = children_cpu()
    out = subprocess.run(["dnsperf", "-s", server, "-d", queries, "-l", str(seconds),
                          "-c", "10", "-q", "200", "-t", "2"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    used = {name: cpu_seconds(p.pid) - before[name] for name, p in procs}
    used["dnsperf"] = children_cpu() - before["dnsperf"]
    completed = elapsed = 0.0
    for line in out.splitlines():
        words = line.split()
        if words[:2] == ["Queries", "completed:"]:
            completed = float(words[2])
        elif words[:3] == ["Run", "time", "(s):"]:
            elapsed = float(words[3])
    if not completed or not elapsed:
        raise SystemExit("dnsperf gave no result:\n" + out)
    print("%-28s %9.0f queries/s" % (label, completed / elapsed))
    serving = sum(used[n] for n, _ in procs)
    for name, cpu in [("dnsperf", used["dnsperf"])] + [(n, used[n]) for n, _ in procs] + [
            ("server side", serving)]:
        print("    %-16s %7.2f us CPU/query %5.2f cores" % (
            name, cpu * 1e6 / completed, cpu / elapsed))
    sys.stdout.flush()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    for path in ["/usr/sbin/nsd", "/usr/bin/dnsdist", "/usr/bin/dnsperf",
                 os.path.join(build, "vornex"), os.path.join(build, "vornex-makekey")]:
        if not os.access(path, os.X_OK):
            raise SystemExit("missing " + path)
    work = tempfile.mkdtemp(prefix="vornex-bench.")
    os.chmod(work, 0o755)
    queries = os.path.join(work, "queries")
    with open(queries, "w") as f:
        f.write("".join("%s A\n" % n for n in NAMES))
    zone = "\n".join(["@ SOA ns.bench. host.bench. 1 3600 600 86400 3600", "@ NS ns.bench.",
                      "ns.bench. A %s" % AUTH] +
                     ["%s. A 192.0.2.%d" % (n, i % 250 + 1) for i, n in enumerate(NAMES)])
    key = subprocess.run([os.path.join(build, "vornex-makekey")], capture_output=True,
                         text=True, check=True).stdout.strip()
    started = peers.Peers()
    vornex = []
    dnsdist = None
    try:
        started.nsd(AUTH, {".": zone})
        vornex = [start_vornex(build, work, n, ip, key) for n, ip in INSTANCES]
        time.sleep(1)
        named = [("vornex-%d" % n, p) for (n, _), p in zip(INSTANCES, vornex)]
        print("dnsperf -c 10 -q 200, %d s per part, 1000 cached names, %d cores" % (
            seconds, os.cpu_count()))
        warm(INSTANCES[0][1])
        measure("direct to 1 vornex", INSTANCES[0][1], named[:1], queries, seconds)
        for count in (1, 2):
            dnsdist = peers.Dnsdist([FRONT + ":53"], ["127.0.0.0/8"], INSTANCES[:count])
            dnsdist.start().wait("127.0.0.1")
            warm(FRONT)
            measure("dnsdist to %d vornex" % count, FRONT,
                    [("dnsdist", dnsdist.proc)] + named[:count], queries, seconds)
            dnsdist.stop()
            dnsdist = None
    finally:
        if dnsdist:
            dnsdist.stop()
        for p in vornex:
            p.kill()
            p.wait()
        started.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
