#!/bin/sh
# Builds the Debian package the way Debian builds its own: with the flags
# dpkg-buildflags gives (fortify, stack protector, RELRO, BIND_NOW), shared
# system libraries as policy asks, and stripped by CPack's pre-build step.
#   cmake/build-deb.sh [BUILD_DIR]      (default build-deb; needs dpkg-dev)
set -eu
cd "$(dirname "$0")/.."
dir=${1:-build-deb}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)" \
	cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DLUMACUT_STATIC=OFF -DLUMACUT_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$dir"/lumacut_*.deb
