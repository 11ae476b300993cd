#!/usr/bin/env bash
# Shows a profile instead of only printing it: cuts one line of a 24-bit
# bitmap with lumacut and plots the gray values with gnuplot (Debian package
# gnuplot-nox), beside the picture itself with the cut marked in red.
#
#   examples/plot-profile.sh in.bmp x|y n [prefix]
#
# Writes prefix.csv (the profile), prefix-profile.png (its plot) and
# prefix.png (the picture; drawn for bitmaps whose rows carry no padding,
# that is widths that are a multiple of 4). prefix defaults to the bitmap's
# name without .bmp. The lumacut used is $LUMACUT, else build/lumacut beside
# this script, else the one on PATH.
set -euo pipefail

if [ $# -lt 3 ] || [ $# -gt 4 ]; then
	echo "usage: $0 in.bmp x|y n [prefix]" >&2
	exit 2
fi
bitmap=$1 axis=$2 index=$3 prefix=${4:-${1%.bmp}}
here=$(cd "$(dirname "$0")" && pwd)
lumacut=${LUMACUT:-$here/../build/lumacut}
[ -x "$lumacut" ] || lumacut=lumacut
command -v gnuplot >/dev/null || { echo "$0: gnuplot is missing (Debian: gnuplot-nox)" >&2; exit 1; }

# The report gives the geometry the picture needs.
report=$("$lumacut" "$bitmap" "$prefix.csv" "$axis" "$index") || { printf '%s\n' "$report" >&2; exit 1; }
field() { printf '%s\n' "$report" | awk -v name="$1" '$2 == name { print $3 }'; }
width=$(field biWidth) height=$(field biHeight) offset=$(field bfOffBits)
rows=${height#-}
name=$(basename "$bitmap")
case $axis in
x*) what="column $index" along="row, from the top" ;;
*) what="row $index" along="column, from the left" ;;
esac

gnuplot <<PLOT
set terminal pngcairo size 640,360 font "sans,10"
set output "$prefix-profile.png"
set title "$name, $what"
set xlabel "$along"
set ylabel "gray value"
set yrange [0:255]
set autoscale xfix
set grid
unset key
plot "$prefix.csv" using 0:1 with steps linewidth 2 linecolor rgb "#2060c0"
PLOT
echo "wrote $prefix.csv and $prefix-profile.png"

if [ $((3 * width % 4)) -ne 0 ]; then
	echo "$prefix.png not drawn: rows of width $width carry padding" >&2
	exit 0
fi
# Stored rows run bottom-up like gnuplot's image rows; top-down ones flip.
flip=""
[ "$height" -lt 0 ] && flip="flipy"
if [ "${axis:0:1}" = x ]; then
	mark="set arrow from $index, -0.5 to $index, $rows - 0.5 nohead front linecolor rgb 'red' linewidth 2"
else
	mark="set arrow from -0.5, $((rows - 1 - index)) to $width - 0.5, $((rows - 1 - index)) nohead front linecolor rgb 'red' linewidth 2"
fi
gnuplot <<PLOT
set terminal pngcairo size 640,$((640 * rows / width + 40)) font "sans,10"
set output "$prefix.png"
set title "$name, $what marked"
set size ratio -1
set xrange [-0.5:$width - 0.5]
set yrange [-0.5:$rows - 0.5]
unset key
unset tics
$mark
plot "$bitmap" binary skip=$offset array=($width,$rows) format="%uchar%uchar%uchar" $flip using 3:2:1 with rgbimage
PLOT
echo "wrote $prefix.png"
