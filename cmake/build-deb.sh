#!/bin/sh
# Builds the Debian package the way Debian builds its own: with the flags
# dpkg-buildflags gives (fortify, stack protector, RELRO, BIND_NOW), shared
# system libraries as policy asks, and stripped by CPack's pre-build step.
#   cmake/build-deb.sh [BUILD_DIR]      (default build-deb)
# Needs the Debian packages cmake, g++, make, dpkg-dev, file and binutils;
# without one of them it builds nothing and names what to install.
set -eu

# Each tool and the package that brings it. A package built without
# dpkg-shlibdeps or file has no Depends, and one built without
# dpkg-buildflags lacks the hardening flags: neither is worth shipping.
missing_packages() {
	missing=""
	for pair in cmake:cmake cpack:cmake c++:g++ make:make dpkg-buildflags:dpkg-dev \
		dpkg-shlibdeps:dpkg-dev dpkg-deb:dpkg file:file strip:binutils objdump:binutils gzip:gzip; do
		command -v "${pair%%:*}" >/dev/null 2>&1 && continue
		case " $missing " in
		*" ${pair#*:} "*) ;;
		*) missing="$missing ${pair#*:}" ;;
		esac
	done
	printf '%s' "${missing# }"
}
missing=$(missing_packages)
if [ -n "$missing" ]; then
	echo "build-deb.sh: cannot build the package: install the Debian packages $missing" >&2
	exit 1
fi

cd "$(dirname "$0")/.."
dir=${1:-build-deb}
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# One substitution per assignment, each on its own: a failed one then stops
# the script, as it would not inside a command's prefix assignments.
CXXFLAGS=$(dpkg-buildflags --get CXXFLAGS)
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
CXXFLAGS="$CXXFLAGS $CPPFLAGS"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=None -DLUMACUT_STATIC=OFF -DLUMACUT_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB >/dev/null)
for deb in "$dir"/lumacut_*.deb; do
	if [ -z "$(dpkg-deb -f "$deb" Depends)" ]; then
		echo "build-deb.sh: $deb has no Depends: dpkg-shlibdeps found no library" >&2
		exit 1
	fi
	echo "$deb"
done
