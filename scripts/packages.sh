# Sourced by the scripts: installs the Debian packages that are missing
# (nothing happens when all are present).
# Daemons pulled in as test peers (nsd, unbound) must not start as system
# services on port 53: while apt-get runs, a /usr/sbin/policy-rc.d that
# refuses every service start keeps them down. One that the host already has
# is used as it is and left in place. No process is ever stopped here: a
# service that ran before the install still runs afterwards.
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
  status=0
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive apt-get update -q &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing ||
    status=$?
  [ -z "$created_policy" ] || rm -f /usr/sbin/policy-rc.d
  return $status
}

BUILD_PACKAGES="g++ cmake ninja-build pkg-config libsodium-dev"
# Building the Debian package and checking it (scripts/package).
PACKAGE_PACKAGES="$BUILD_PACKAGES libgtest-dev dpkg-dev debhelper lintian"
# Everything the test command uses; debootstrap makes the Debian chroot in
# which the package test installs, upgrades and purges the package.
TEST_PACKAGES="$PACKAGE_PACKAGES googletest libbenchmark-dev clang libclang-rt-14-dev \
python3 python3-pytest python3-dnspython python3-nacl nsd unbound dnsdist dnsperf dnsutils iproute2 procps \
groff-base man-db debootstrap"
