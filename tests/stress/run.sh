#!/bin/sh
# Stress runs of lumacut and lumacut-batch against a build, pinned to some
# cores; not part of ctest:
#   tests/stress/run.sh BUILD_DIR [--rounds N] [--cores LIST] [--only 1,2,3,4,5,6]
#                       [--seed S] [--large] [--keep] [--work DIR]
# --cores takes a taskset list (0-3, or 2,5,7), by default the cores this shell
# may run on now. As root only: the rounds without unnamed files, on a loop
# device with vfat (mkfs.vfat: Debian package dosfstools) or, where the kernel
# has no vfat, exFAT (exfatprogs; exfat-fuse where the kernel has no exfat),
# and the in-place ones (6) on a tmpfs and through FUSE (Debian package bindfs);
# what cannot run says why. Exits 1 when a temporary file was left, a profile
# was wrong or a run ended in a way it may not; 2 when the set-up failed.
set -eu
if [ $# -lt 1 ] || [ "${1#-}" != "$1" ]; then
	sed -n '2,12s/^# \{0,1\}//p' "$0" >&2
	exit 2
fi
build=$1
shift
cores=
set -- "$@" --end-of-options
while [ "$1" != --end-of-options ]; do
	case $1 in
	--cores) cores=$2; shift 2 ;;
	--cores=*) cores=${1#--cores=}; shift ;;
	*) set -- "$@" "$1"; shift ;;
	esac
done
shift
if [ -z "$cores" ]; then
	cores=$(taskset -pc $$ | sed 's/.*: *//')
fi
exec taskset -c "$cores" python3 "$(dirname "$0")/stress.py" "$build" "$@"
