#!/bin/sh
# Cached-answer throughput of vornex next to Unbound, one core each, measured
# with dnsperf on loopback. An NSD instance serves a root zone holding 1000
# names; both resolvers resolve every name once (warm-up), then dnsperf asks
# them again for a fixed time. Reported per resolver: answered queries per
# second and CPU time of the resolver process per query (so the figure is per
# core, whatever else the machine is doing).
#
# Usage (as root): tests/bench/resolver_qps.sh [build-dir] [seconds]
# Needs: nsd, unbound, dnsperf (apt-get install nsd unbound dnsperf).
set -eu
build=${1:-build}
secs=${2:-10}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
for p in /usr/sbin/nsd /usr/sbin/unbound /usr/bin/dnsperf "$build/vornex"; do
  [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }
done

auth=127.0.90.1 vx=127.0.90.2 ub=127.0.90.3
work=$(mktemp -d /tmp/vornex-bench.XXXXXX)
chmod 755 "$work"
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The authoritative root.
{
  echo '$TTL 86400'
  echo '. IN SOA ns.bench. host.bench. 1 3600 600 86400 3600'
  echo '. IN NS ns.bench.'
  echo "ns.bench. IN A $auth"
  i=0
  while [ $i -lt 1000 ]; do
    echo "name$i.bench. IN A 192.0.2.$((i % 250 + 1))"
    i=$((i + 1))
  done
} > "$work/root.zone"
cat > "$work/nsd.conf" <<EOF
server:
  ip-address: $auth
  port: 53
  username: ""
  chroot: ""
  zonesdir: "$work"
  database: ""
  zonelistfile: "$work/zone.list"
  xfrdfile: "$work/xfrd.state"
  xfrdir: "$work"
  pidfile: "$work/nsd.pid"
  logfile: "$work/nsd.log"
  rrl-ratelimit: 0
  server-count: 1
remote-control:
  control-enable: no
zone:
  name: "."
  zonefile: "root.zone"
EOF
/usr/sbin/nsd -d -c "$work/nsd.conf" &
pids="$pids $!"

# vornex, logging to /dev/null.
mkdir -p "$work/vx/servers" "$work/vx/ip4" "$work/vx/ip6" "$work/vx/dump"
echo "$auth" > "$work/vx/servers/@"
chown 65534:65534 "$work/vx/dump"
env -i ROOT="$work/vx" UID=65534 GID=65534 IP=$vx OKCLIENT=1 "$build/vornex" 2>/dev/null &
vxpid=$!
pids="$pids $vxpid"

# Unbound, one thread, iterating from the same root.
printf '. 3600000 NS ns.bench.\nns.bench. 3600000 A %s\n' "$auth" > "$work/root.hints"
cat > "$work/unbound.conf" <<EOF
server:
  interface: $ub
  port: 53
  num-threads: 1
  username: ""
  chroot: ""
  directory: "$work"
  pidfile: "$work/unbound.pid"
  use-syslog: no
  logfile: ""
  verbosity: 0
  do-not-query-localhost: no
  access-control: 127.0.0.0/8 allow
  root-hints: "$work/root.hints"
  module-config: "iterator"
  qname-minimisation: no
  harden-referral-path: no
remote-control:
  control-enable: no
EOF
/usr/sbin/unbound -d -c "$work/unbound.conf" 2>/dev/null &
ubpid=$!
pids="$pids $ubpid"
sleep 1.5

i=0
while [ $i -lt 1000 ]; do echo "name$i.bench A"; i=$((i + 1)); done > "$work/queries"

cputicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

measure() {  # name address pid
  dnsperf -s "$2" -d "$work/queries" -n 1 -t 2 >/dev/null 2>&1 || true
  before=$(cputicks "$3")
  dnsperf -s "$2" -d "$work/queries" -l "$secs" -c 10 -q 200 -t 2 > "$work/$1.out" 2>&1 || true
  after=$(cputicks "$3")
  completed=$(awk '/Queries completed:/ {print $3}' "$work/$1.out")
  qps=$(awk '/Queries per second:/ {print $4}' "$work/$1.out")
  hz=$(getconf CLK_TCK)
  awk -v n="$1" -v q="$qps" -v c="$completed" -v t=$((after - before)) -v hz="$hz" 'BEGIN {
    cpu = t / hz
    printf "%-8s %12.0f queries/s %10.2f us CPU/query %12.0f queries per CPU second\n",
      n, q, (c > 0 ? cpu * 1e6 / c : 0), (cpu > 0 ? c / cpu : 0) }'
}

measure vornex $vx $vxpid
measure unbound $ub $ubpid
