#!/bin/sh
# Follows the README's Quick start on a fresh minimal Debian, as a newcomer
# would: every shell block of that section, in order and as written, in a
# chroot made by debootstrap (variant minbase: no package beyond the
# essential ones, so every package the Quick start needs must be named
# there). The newcomer is root there, with no sudo, and leaves the word out
# as the README says; the address the README leaves to the reader is a copy
# of this repository's committed HEAD, since the chroot has no other source.
# Not part of ctest:
#   tests/chroot/quickstart.sh ROOT [--cores LIST] [--suite S] [--mirror URL]
# ROOT is created (it must not exist) and left behind for a look around;
# needs root, debootstrap and a Debian mirror (default: deb.debian.org,
# bookworm). --cores pins the run (a taskset list; the Quick start builds on
# every core the shell may use). The transcript goes to ROOT/quickstart.log;
# the time each block took is printed at the end.
# Exits 1 when a block fails, 2 when the set-up fails.
set -eu
if [ $# -lt 1 ] || [ "${1#-}" != "$1" ]; then
	sed -n '2,17s/^# \{0,1\}//p' "$0" >&2
	exit 2
fi
root=$1
shift
cores="" suite=bookworm mirror=http://deb.debian.org/debian
while [ $# -gt 0 ]; do
	case $1 in
	--cores) cores=$2; shift 2 ;;
	--suite) suite=$2; shift 2 ;;
	--mirror) mirror=$2; shift 2 ;;
	*) echo "quickstart.sh: unknown option $1" >&2; exit 2 ;;
	esac
done
setup_failed() {
	echo "quickstart.sh: $*" >&2
	exit 2
}
[ "$(id -u)" -eq 0 ] || setup_failed "needs root (chroot, mounts)"
command -v debootstrap >/dev/null || setup_failed "needs debootstrap (Debian package debootstrap)"
[ ! -e "$root" ] || setup_failed "$root exists: give a new folder"
source=$(cd "$(dirname "$0")/../.." && pwd)

# The Quick start's shell blocks, in order, as one script: a cd or an export
# in one block holds in the next, as in the newcomer's shell. Each block
# starts and ends by noting the time, for the transcript and the summary.
# sh -e does not stop at a failure inside an && list, which each command of
# the Quick start is, so the list's own status is looked at after it.
address=ADDRESS-YOU-WERE-GIVEN
blocks=$(awk -v address="$address" '/^## / { q = /^## Quick start/ }
	q && /^```/ && !inside { inside = 1; print "echo \"block " ++n " starts at $(date +%s.%N)\""; next }
	q && /^```/ { inside = 0; print "status=$?; [ \"$status\" -eq 0 ] || exit \"$status\""
		print "echo \"block " n " ends at $(date +%s.%N)\""; next }
	q && inside { gsub(/sudo /, ""); gsub(address, "/srv/lumacut.git"); print }' "$source/README.md")
[ -n "$blocks" ] || setup_failed "no Quick start blocks in README.md"
grep -q "$address" "$source/README.md" || setup_failed "the Quick start's clone names no $address to replace"

debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
	setup_failed "debootstrap failed: see $root.debootstrap.log"
mv "$root.debootstrap.log" "$root/debootstrap.log"
# The clone's source: the committed HEAD, nothing uncommitted.
git clone -q --bare "$source" "$root/srv/lumacut.git"
cp /etc/resolv.conf "$root/etc/resolv.conf"
# The newcomer answers apt's question with yes.
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90newcomer-says-yes"
printf '%s\n' "$blocks" >"$root/root/quickstart.sh"

mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
mount -t sysfs sysfs "$root/sys"
trap 'umount -R "$root/dev" "$root/proc" "$root/sys" 2>/dev/null || true' EXIT
pin=""
[ -z "$cores" ] || pin="taskset -c $cores"
status=0
# shellcheck disable=SC2086 # $pin is a command and its arguments
$pin chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
	TERM=dumb DEBIAN_FRONTEND=noninteractive \
	sh -c 'cd /root && sh -ex quickstart.sh' </dev/null >"$root/quickstart.log" 2>&1 || status=$?
tail -n 15 "$root/quickstart.log"
awk '/^block [0-9]+ starts at / { start[$2] = $5 }
	/^block [0-9]+ ends at / { printf "block %d took %.1f s\n", $2, $5 - start[$2] }' "$root/quickstart.log"
if [ "$status" -ne 0 ]; then
	echo "quickstart.sh: the Quick start stopped with status $status: see $root/quickstart.log" >&2
	exit 1
fi
echo "quickstart.sh: the Quick start ran from clone to tests on a fresh $suite minbase"
