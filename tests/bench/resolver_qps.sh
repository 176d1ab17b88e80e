#!/bin/sh
# vornex next to Unbound and Knot Resolver, one thread each, driven by dnsperf
# on loopback against a three-level NSD hierarchy (a root, the TLD servers,
# the leaf zones' servers). Four workloads per resolver:
#
#   hits        1000 cached names asked again and again, 100 in flight;
#   hits p99    the same at a fixed 10000 queries/s, 100 in flight;
#   misses      a fresh name per query, each in its own TLD and its own leaf
#               zone, so that every question walks root, TLD and leaf
#               (three upstream queries), 100 in flight;
#   misses p99  the same walk at a fixed 2000 queries/s, 100 in flight.
#
# For each it prints answered queries per second, the resolver's CPU time per
# answered query (user + system, read from /proc, so the figure is per core
# whatever else the machine does), the 99th percentile latency where the
# load is fixed, and the kernel's UDP receive-buffer drops during the pass
# (RcvbufErrors of /proc/net/snmp; anything but 0 means the pass lost
# datagrams before a resolver saw them). The last lines give vornex's CPU
# per query as a ratio to each peer's, measured in this one run.
#
# vornex writes its log lines into a pipe read by another process, as under a
# log collector. Each resolver starts with an empty cache for the miss passes.
#
# Usage (as root): tests/bench/resolver_qps.sh [build-dir] [seconds] [rounds]
# With several rounds, every figure is the median over the rounds, and each
# ratio the median of the ratios taken within a round (with their range).
# WORKLOADS="hits misses" (say) runs only those workloads.
# With PROFILE=directory set, every pass is also recorded there with
# `perf record -e cpu-clock -g` (vornex.hits.data, unbound.misses.data, ...).
# RESOLVERS="vornex knot" (say) measures only those.
# Needs: nsd, unbound, dnsperf; knot-resolver (kresd) when installed.
set -eu
build=${1:-build}
secs=${2:-10}
rounds=${3:-1}
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
for p in /usr/sbin/nsd /usr/sbin/unbound /usr/bin/dnsperf "$build/vornex"; do
  [ -x "$p" ] || { echo "missing $p" >&2; exit 1; }
done
resolvers="vornex unbound"
[ -x /usr/sbin/kresd ] && resolvers="$resolvers knot"
resolvers=${RESOLVERS:-$resolvers}

root=127.0.90.1 tld=127.0.90.4 leaf=127.0.90.5
vx=127.0.90.2 ub=127.0.90.3 kr=127.0.90.6
hitnames=1000
# Enough fresh names for the fixed-rate miss pass, and for the free-running
# one at the rates these resolvers reach here.
zones=$((2000 * secs > 20000 ? 2000 * secs : 20000))

work=$(mktemp -d /tmp/vornex-bench.XXXXXX)
chmod 755 "$work"
pids=
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# --- the NSD hierarchy -------------------------------------------------------

nsdconf() {  # dir address, then zone lines on stdin
  cat > "$1/nsd.conf" <<EOF
server:
  ip-address: $2
  port: 53
  username: ""
  chroot: ""
  zonesdir: "$1"
  database: ""
  zonelistfile: "$1/zone.list"
  xfrdfile: "$1/xfrd.state"
  xfrdir: "$1"
  pidfile: "$1/nsd.pid"
  logfile: "$1/nsd.log"
  rrl-ratelimit: 0
  server-count: 1
  verbosity: 0
remote-control:
  control-enable: no
EOF
  cat >> "$1/nsd.conf"
}

mkdir -p "$work/root" "$work/tld/z" "$work/leaf/z"
# The root: the cached names, and one delegation per TLD t0, t1, ...
awk -v n="$hitnames" -v z="$zones" -v root="$root" -v tld="$tld" 'BEGIN {
  print "$TTL 86400"
  print ". IN SOA ns.bench. host.bench. 1 3600 600 86400 3600"
  print ". IN NS ns.bench."
  print "ns.bench. IN A " root
  for (i = 0; i < n; i++) printf "name%d.bench. IN A 192.0.2.%d\n", i, i % 250 + 1
  for (i = 0; i < z; i++) printf "t%d. IN NS ns.t%d.\nns.t%d. IN A %s\n", i, i, i, tld
}' > "$work/root/root.zone"
printf 'zone:\n  name: "."\n  zonefile: "root.zone"\n' | nsdconf "$work/root" $root
# Each TLD tN delegates l.tN to the leaf servers; each leaf zone holds w.l.tN.
awk -v z="$zones" -v tld="$tld" -v leaf="$leaf" -v dir="$work" 'BEGIN {
  for (i = 0; i < z; i++) {
    f = dir "/tld/z/t" i
    printf "$ORIGIN t%d.\n$TTL 86400\n@ SOA ns hostmaster 1 3600 600 86400 3600\n", i > f
    printf "@ NS ns\nns A %s\nl NS ns.l\nns.l A %s\n", tld, leaf > f
    close(f)
    f = dir "/leaf/z/l.t" i
    printf "$ORIGIN l.t%d.\n$TTL 86400\n@ SOA ns hostmaster 1 3600 600 86400 3600\n", i > f
    printf "@ NS ns\nns A %s\nw A 192.0.2.%d\n", leaf, i % 250 + 1 > f
    close(f)
    printf "zone:\n  name: \"t%d.\"\n  zonefile: \"z/t%d\"\n", i, i > dir "/tld/zones"
    printf "zone:\n  name: \"l.t%d.\"\n  zonefile: \"z/l.t%d\"\n", i, i > dir "/leaf/zones"
  }
}'
nsdconf "$work/tld" $tld < "$work/tld/zones"
nsdconf "$work/leaf" $leaf < "$work/leaf/zones"
for d in root tld leaf; do
  /usr/sbin/nsd -d -c "$work/$d/nsd.conf" &
  pids="$pids $!"
done

i=0
while [ $i -lt $hitnames ]; do echo "name$i.bench A"; i=$((i + 1)); done > "$work/hits"
awk -v z="$zones" 'BEGIN { for (i = 0; i < z; i++) printf "w.l.t%d. A\n", i }' > "$work/misses"
echo "ns.bench A" > "$work/probe"

# --- the resolvers -------------------------------------------------------------

printf '. 3600000 NS ns.bench.\nns.bench. 3600000 A %s\n' "$root" > "$work/root.hints"
mkfifo "$work/vxlog"

start_vornex() {
  rm -rf "$work/vx"
  mkdir -p "$work/vx/servers" "$work/vx/ip4" "$work/vx/ip6" "$work/vx/dump"
  echo "$root" > "$work/vx/servers/@"
  chown 65534:65534 "$work/vx/dump"
  cat "$work/vxlog" > /dev/null &
  pids="$pids $!"
  env -i ROOT="$work/vx" UID=65534 GID=65534 IP=$vx \
    "$build/vornex" 2>"$work/vxlog" &
  pid=$!
  addr=$vx
}

start_unbound() {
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
  pid=$!
  addr=$ub
}

start_knot() {
  rm -rf "$work/kr"
  mkdir -p "$work/kr"
  cat > "$work/kr/config" <<EOF
net.listen('$kr', 53, { kind = 'dns' })
trust_anchors.remove('.')
option('NO_MINIMIZE', true)
option('ALLOW_LOCAL', true)
modules.load('hints > iterate')
hints.root({ ['ns.bench.'] = '$root' })
cache.open(100 * MB, 'lmdb://$work/kr/cache')
log_level('crit')
EOF
  /usr/sbin/kresd -n -q -c "$work/kr/config" "$work/kr" >/dev/null 2>&1 &
  pid=$!
  addr=$kr
}

start() {  # resolver; sets pid and addr
  "start_$1"
  pids="$pids $pid"
  i=0
  until dnsperf -s "$addr" -d "$work/probe" -n 1 -t 1 2>/dev/null | grep -q 'Queries completed: *1 '; do
    i=$((i + 1))
    [ $i -lt 50 ] || { echo "$1 does not answer" >&2; exit 1; }
    sleep 0.2
  done
}

stop() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# --- measuring ------------------------------------------------------------------

cpu() {  # CPU time of every thread of a process, in clock ticks
  cat /proc/"$1"/task/*/stat | awk '{ sub(/^.*\) /, ""); t += $12 + $13 } END { print t }'
}
drops() { awk '/^Udp:/ { if (h) print $6; h = 1 }' /proc/net/snmp; }

# pass resolver workload file dnsperf-options...: one dnsperf run; leaves
# "queries/s CPU-us-per-answer p99-ms drops" in $work/resolver.workload.
# Fixed-rate passes (workload *p99) log every answer's latency; a query that
# was never answered counts as slower than any answer.
pass() {
  r=$1 w=$2 f=$3
  shift 3
  case $w in *p99) verbose=-v ;; *) verbose= ;; esac
  if [ -n "${PROFILE:-}" ]; then
    perf record -q -e cpu-clock -g -p "$pid" -o "$PROFILE/$r.$w.data" 2>/dev/null &
    perfpid=$!
    sleep 0.5
  fi
  c0=$(cpu "$pid") d0=$(drops)
  dnsperf -s "$addr" -d "$f" -t 5 $verbose "$@" > "$work/out" 2>&1 || true
  c1=$(cpu "$pid") d1=$(drops)
  if [ -n "${perfpid:-}" ]; then
    kill -INT "$perfpid"
    wait "$perfpid" 2>/dev/null || true
    perfpid=
  fi
  awk '/^> NOERROR/ { print $NF }' "$work/out" | sort -g > "$work/lat"
  sent=$(awk '/Queries sent:/ { print $3 }' "$work/out")
  p99=$(awk -v n="${sent:-0}" 'NR == int(n * 0.99 + 0.999) { x = $1 * 1000 }
    END { print (n && x == "" ? "inf" : x + 0) }' "$work/lat")
  awk -v t=$((c1 - c0)) -v hz="$(getconf CLK_TCK)" -v d=$((d1 - d0)) -v p99="$p99" '
    /Queries completed:/ { done = $3 }
    /Queries per second:/ { qps = $4 }
    END { printf "%s %s %s %s\n", qps, (done > 0 ? t / hz * 1e6 / done : 0), p99, d }' \
    "$work/out" > "$work/$r.$w.$round"
}

workloads=${WORKLOADS:-hits hitsp99 misses missesp99}
wants() { case " $workloads " in *" $1 "*) return 0 ;; esac; return 1; }

round=1
while [ $round -le "$rounds" ]; do
  for r in $resolvers; do
    # Cached answers: warm up, then free-running and fixed-rate passes.
    if wants hits || wants hitsp99; then
      start "$r"
      dnsperf -s "$addr" -d "$work/hits" -n 1 -t 5 >/dev/null 2>&1 || true
      wants hits && pass "$r" hits "$work/hits" -l "$secs" -c 10 -q 100
      wants hitsp99 && pass "$r" hitsp99 "$work/hits" -l "$secs" -c 10 -q 100 -Q 10000
      stop
    fi
    # Misses, from an empty cache each time (start asks one cached-pass name
    # first, so the root servers are known before the measured questions).
    if wants misses; then
      start "$r"
      pass "$r" misses "$work/misses" -n 1 -c 10 -q 100
      stop
    fi
    if wants missesp99; then
      start "$r"
      pass "$r" missesp99 "$work/misses" -l "$secs" -c 10 -q 100 -Q 2000
      stop
    fi
  done
  round=$((round + 1))
done

# The median of each figure over the rounds; drops are added up.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
field() { awk -v f="$2" '{ print $f }' $1; }

echo "$rounds round(s) of $secs s per pass; medians over the rounds"
printf '%-8s %-10s %12s %14s %10s %6s\n' resolver workload queries/s "CPU us/query" "p99 ms" drops
for w in $workloads; do
  for r in $resolvers; do
    files=$(ls "$work/$r.$w".*)
    qps=$(field "$files" 1 | median) cpq=$(field "$files" 2 | median)
    p99=$(field "$files" 3 | median) d=$(field "$files" 4 | awk '{ t += $1 } END { print t }')
    case $w in *p99) shown=$(printf '%10s' "$p99") ;; *) shown=$(printf '%10s' -) ;; esac
    printf '%-8s %-10s %12.0f %14.2f %s %6d\n' "$r" "$w" "$qps" "$cpq" "$shown" "$d"
  done
done
# Ratios are taken within each round (the resolvers ran one after the other
# on the same machine), then their median is shown with their range.
ratio() {  # workload field label: vornex's figure over each peer's
  wants "$1" || return 0
  for r in $resolvers; do
    [ "$r" = vornex ] && continue
    i=1
    while [ $i -le "$rounds" ]; do
      mine=$(field "$work/vornex.$1.$i" "$2") theirs=$(field "$work/$r.$1.$i" "$2")
      awk -v a="$mine" -v b="$theirs" 'BEGIN { print (b > 0 ? a / b : 0) }'
      i=$((i + 1))
    done > "$work/ratios"
    sort -g "$work/ratios" | awk -v w="$1" -v r="$r" -v l="$3" -v m="$(median < "$work/ratios")" '
      { v[NR] = $1 } END { printf "%-9s vornex %s / %s: %.2f (%.2f to %.2f)\n", w, l, r, m, v[1], v[NR] }'
  done
}
ratio hits 2 "CPU per query"
ratio misses 2 "CPU per query"
ratio hitsp99 3 p99
ratio missesp99 3 p99
