# Sourced by scripts/test and scripts/build-matrix: configures build
# directories the way a packager would, with warnings as errors.

# configure_build DIR COMPILER TYPE FLAGS [CMAKE ARGUMENTS...]
# Configures DIR with the C++ compiler COMPILER (g++ or clang++), the CMake
# build type TYPE and -Werror. FLAGS is "dpkg" for the compiler and linker
# flags of a Debian package build (dpkg-buildflags with every hardening
# feature: _FORTIFY_SOURCE, stack protector, PIE, relro, now; debhelper adds
# CPPFLAGS to CXXFLAGS in the same way), or "plain" for none.
configure_build() {
  dir=$1 compiler=$2 type=$3 flags=$4
  shift 4
  cxxflags= ldflags=
  if [ "$flags" = dpkg ]; then
    cxxflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)"
    cxxflags="$cxxflags $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
    ldflags="$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DVORNEX_WERROR=ON \
    "$@" >/dev/null
}
