#!/bin/sh
# A job list spread over several lumacut-batch processes by GNU parallel
# gives what one lumacut-batch gives: the same console bytes, in the same
# order, and the same profile files. The chunks run at once, unordered, so
# each profile is named by one job only. What the README says of the status:
# parallel exits with the number of failed chunks, each failed chunk prints
# its own summary counting lines from its own start, and the highest
# Exitval of the job log is the status one lumacut-batch gives.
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
printf 'in0.bmp\tusage.csv\tx\n' >>"$work/jobs" # the usage line: status 2
status_one=0 status_spread=0
(cd "$work/one" && "$batch" <"$work/jobs" >"$work/one.out" 2>/dev/null) || status_one=$?
(cd "$work/spread" && parallel --pipe --keep-order -N 100 --joblog "$work/chunks.log" "$batch" <"$work/jobs" \
	>"$work/spread.out" 2>"$work/spread.err") || status_spread=$?
cmp "$work/one.out" "$work/spread.out"
diff -r "$work/one" "$work/spread"
# Rows past 47 and columns past 63 fail in every chunk; the last job prints
# the usage line.
[ "$status_one" -eq 2 ]
failed_chunks=$(awk -F '\t' 'NR > 1 && $7 != 0' "$work/chunks.log" | wc -l)
[ "$failed_chunks" -eq 7 ] && [ "$status_spread" -eq "$failed_chunks" ]
status_log=0
awk -F '\t' 'NR > 1 && $7 > max { max = $7 } END { exit max }' "$work/chunks.log" || status_log=$?
[ "$status_log" -eq "$status_one" ]
[ "$(wc -l <"$work/spread.err")" -eq 7 ]
# Each summary names its chunk's failed lines: "failed: lines 49, 52 and 55",
# "... and 7 more".
if awk '{ sub(/.*failed: lines? /, ""); sub(/ and [0-9]+ more$/, ""); gsub(/,| and /, " ");
	for (i = 1; i <= NF; i++) if ($i !~ /^[0-9]+$/ || $i < 1 || $i > 100) bad = 1 } END { exit !bad }' "$work/spread.err"; then
	echo "a chunk counts its jobs from elsewhere than its own start" >&2
	exit 1
fi
echo "parallel --pipe matches one lumacut-batch: $(wc -l <"$work/one.out") console lines;" \
	"parallel exits with $status_spread failed chunks, the job log's highest Exitval is $status_log"
