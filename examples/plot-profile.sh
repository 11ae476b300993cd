#!/usr/bin/env bash
# Shows a profile instead of only printing it: cuts one line of a 24-bit
# bitmap with lumacut and plots the gray values with gnuplot (Debian package
# gnuplot-nox), beside the picture itself with the cut marked in red.
#
#   examples/plot-profile.sh in.bmp x|y n [prefix]
#
# Writes prefix.csv (the profile), prefix-profile.png (its plot) and
# prefix.png (the picture), after removing what an earlier run left under
# the same prefix. prefix defaults to the bitmap's name without its .bmp
# (any case). The lumacut used is $LUMACUT, else build/lumacut beside this
# script, else the one on PATH. Needs perl (Debian's perl-base, always
# there) to drop the rows' padding.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
	echo "usage: $0 in.bmp x|y n [prefix]" >&2
	exit 2
fi
bitmap=$1 axis=$2 index=$3
prefix=${4:-${1%.[bB][mM][pP]}}
here=$(cd "$(dirname "$0")" && pwd)
lumacut=${LUMACUT:-$here/../build/lumacut}
[ -x "$lumacut" ] || lumacut=lumacut
for tool in gnuplot perl; do
	command -v "$tool" >/dev/null || { echo "$0: $tool is missing (Debian: gnuplot-nox, perl-base)" >&2; exit 1; }
done
rm -f -- "$prefix.csv" "$prefix-profile.png" "$prefix.png"

# The report gives the geometry the picture needs.
report=$("$lumacut" "$bitmap" "$prefix.csv" "$axis" "$index") || { printf '%s\n' "$report" >&2; exit 1; }
field() { printf '%s\n' "$report" | awk -v name="$1" '$2 == name { print $3 }'; }
width=$(field biWidth) height=$(field biHeight) offset=$(field bfOffBits)
rows=${height#-}
name=$(basename -- "$bitmap")
case $axis in
x*) what="column $index" along="row, from the top" ;;
*) what="row $index" along="column, from the left" ;;
esac

# File names reach gnuplot as arguments (ARG1, ARG2, ...), never inside its
# script text, so quotes in them cannot break it.
script=$(mktemp) pixels=$(mktemp)
trap 'rm -f "$script" "$pixels"' EXIT

cat >"$script" <<'PLOT'
set terminal pngcairo size 640,360 font "sans,10" noenhanced
set output ARG1
set title ARG3
set xlabel ARG4
set ylabel "gray value"
# 0 and 255 stay inside the frame.
set yrange [-8:263]
set ytics 0, 51, 255
set autoscale xfix
set grid
unset key
plot ARG2 using 0:1 with steps linewidth 2 linecolor rgb "#2060c0"
PLOT
gnuplot -c "$script" "$prefix-profile.png" "$prefix.csv" "$name, $what" "$along"
echo "wrote $prefix.csv and $prefix-profile.png"

# Each stored row is padded to a multiple of 4 bytes; gnuplot reads rows of
# exactly 3 * width bytes, so the padding is dropped first.
stride=$(((3 * width + 3) / 4 * 4))
perl -e 'my ($file, $offset, $stride, $keep, $rows) = @ARGV;
	open(my $in, "<:raw", $file) or die "$file: $!\n";
	seek($in, $offset, 0) or die "$file: $!\n";
	binmode STDOUT;
	for (1 .. $rows) {
		read($in, my $row, $stride) >= $keep or die "$file: pixel data lies outside the file\n";
		print substr($row, 0, $keep);
	}' "$bitmap" "$offset" "$stride" $((3 * width)) "$rows" >"$pixels"

# Stored rows run bottom-up like gnuplot's image rows; top-down ones flip.
flip=""
[ "$height" -lt 0 ] && flip="flipy"
if [ "${axis:0:1}" = x ]; then
	mark="set arrow from $index, -0.5 to $index, $rows - 0.5 nohead front linecolor rgb 'red' linewidth 2"
else
	mark="set arrow from -0.5, $((rows - 1 - index)) to $width - 0.5, $((rows - 1 - index)) nohead front linecolor rgb 'red' linewidth 2"
fi
cat >"$script" <<PLOT
set terminal pngcairo size 640,$((640 * rows / width + 40)) font "sans,10" noenhanced
set output ARG1
set title ARG3
set size ratio -1
set xrange [-0.5:$width - 0.5]
set yrange [-0.5:$rows - 0.5]
unset key
unset tics
$mark
plot ARG2 binary array=($width,$rows) format="%uchar%uchar%uchar" $flip using 3:2:1 with rgbimage
PLOT
gnuplot -c "$script" "$prefix.png" "$pixels" "$name, $what marked"
echo "wrote $prefix.png"
