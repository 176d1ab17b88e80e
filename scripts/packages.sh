# Sourced by scripts/run and scripts/test: installs the Debian packages that
# are missing (nothing happens when all are present).
# Daemons pulled in as test peers (nsd, unbound) must not start as system
# services on port 53: a policy-rc.d that refuses service starts keeps them down.
install_packages() {
  missing=
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing="$missing $p"
    fi
  done
  [ -z "$missing" ] && return 0
  echo "installing:$missing"
  created_policy=
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    created_policy=1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing
  [ -n "$created_policy" ] && rm -f /usr/sbin/policy-rc.d
  # Stop anything an install started anyway.
  for svc in nsd unbound; do
    if command -v systemctl >/dev/null 2>&1; then systemctl stop "$svc" 2>/dev/null || true; fi
    pkill -x "$svc" 2>/dev/null || true
  done
  return 0
}

BUILD_PACKAGES="g++ cmake ninja-build pkg-config libsodium-dev"
TEST_PACKAGES="$BUILD_PACKAGES googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
python3 python3-pytest python3-dnspython python3-nacl nsd unbound dnsdist dnsperf dnsutils iproute2 \
procps groff-base man-db"
