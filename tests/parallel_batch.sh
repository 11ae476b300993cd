#!/bin/sh
# A job list spread over several lumacut-batch processes by GNU parallel
# gives what one lumacut-batch gives: the same console bytes, in the same
# order, and the same profile files. The chunks run at once, unordered, so
# each profile is named by one job only.
#   parallel_batch.sh LUMACUT_BATCH SAMPLE_BMP
set -eu
batch=$1 sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for side in one spread; do
	mkdir "$work/$side"
	for i in 0 1 2 3 4 5 6 7 8 9; do cp "$sample" "$work/$side/in$i.bmp"; done
done
i=0
while [ $i -lt 600 ]; do
	axis=x; [ $((i % 3)) -eq 0 ] && axis=y
	printf 'in%d.bmp\tline%d.csv\t%s\t%d\n' $((i % 10)) $i $axis $((i % 70))
	i=$((i + 1))
done >"$work/jobs"
status_one=0 status_spread=0
(cd "$work/one" && "$batch" <"$work/jobs" >"$work/one.out" 2>/dev/null) || status_one=$?
(cd "$work/spread" && parallel --pipe --keep-order -N 100 "$batch" <"$work/jobs" >"$work/spread.out" 2>/dev/null) ||
	status_spread=$?
cmp "$work/one.out" "$work/spread.out"
diff -r "$work/one" "$work/spread"
[ "$status_one" -ne 0 ] && [ "$status_spread" -ne 0 ] # rows past 47 and columns past 63 fail in both
echo "parallel --pipe matches one lumacut-batch: $(wc -l <"$work/one.out") console lines"
