#!/bin/sh
# cmake/build-deb.sh without one of its tools: it builds nothing, exits 1
# and names, in one line, the Debian package to install.
#   build_deb_refuses.sh BUILD_DEB_SCRIPT
set -eu
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
	echo "$*" >&2
	exit 1
}

# Each row: the tool hidden and the package the refusal must name. The
# script sees a PATH of links to every program it uses but that one.
while read -r hidden package; do
	bin=$work/bin
	rm -rf "$bin" "$work/copy"
	mkdir "$bin"
	for tool in sh dirname nproc cmake cpack c++ make dpkg-buildflags dpkg-shlibdeps dpkg-deb file strip objdump gzip; do
		[ "$tool" = "$hidden" ] && continue
		real=$(command -v "$tool") || continue
		ln -s "$real" "$bin/$tool"
	done
	# A copy of the script, so that a build it wrongly starts lands here.
	mkdir -p "$work/copy/cmake"
	cp "$script" "$work/copy/cmake/build-deb.sh"
	status=0
	PATH=$bin sh "$work/copy/cmake/build-deb.sh" "$work/copy/out" >"$work/out.txt" 2>"$work/err.txt" || status=$?
	[ "$status" -eq 1 ] || fail "without $hidden: status $status, not 1"
	[ ! -s "$work/out.txt" ] || fail "without $hidden: printed $(cat "$work/out.txt")"
	[ "$(wc -l <"$work/err.txt")" -eq 1 ] || fail "without $hidden: not one line: $(cat "$work/err.txt")"
	grep -q "install the Debian packages.* $package\( \|$\)" "$work/err.txt" ||
		fail "without $hidden: $package not named: $(cat "$work/err.txt")"
	[ ! -e "$work/copy/out" ] || fail "without $hidden: a build was started"
	echo "without $hidden: $(cat "$work/err.txt")"
done <<'HIDDEN'
dpkg-buildflags dpkg-dev
dpkg-shlibdeps dpkg-dev
file file
cmake cmake
strip binutils
HIDDEN
