#!/bin/sh
# examples/plot-profile.sh on a bitmap whose rows carry padding (70 pixels
# wide) and whose name holds a quote: both pictures are drawn, and a
# vertical stripe in the bitmap stays vertical in the picture (a row read
# with the wrong stride would shear it).
#   plot_profile.sh LUMACUT PLOT_SCRIPT       (needs gnuplot and ImageMagick)
set -eu
export LUMACUT=$1
plot=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
name='str"ipe.BMP'
convert -size 70x46 'xc:rgb(200,30,30)' -fill 'rgb(0,0,255)' -draw 'rectangle 10,0 12,45' -type TrueColor "bmp3:$name"
: >'str"ipe.png' # a stale picture from an earlier run goes first
"$plot" "$name" y 20 >/dev/null
test -s 'str"ipe.csv' && test -s 'str"ipe-profile.png' && test -s 'str"ipe.png'
[ "$(wc -l <'str"ipe.csv')" -eq 70 ]
# Per picture row, where the blue stripe starts and ends; one answer for
# every row means it is vertical.
spans=$(convert 'str"ipe.png' -depth 8 txt:- | awk -F'[,: ]+' '
	/#0000FF/ { y = $2; x = $1; if (!(y in lo) || x < lo[y]) lo[y] = x; if (x > hi[y]) hi[y] = x }
	END { for (y in lo) print lo[y] "-" hi[y] }' | sort | uniq -c)
echo "blue stripe spans per row: $spans"
[ "$(printf '%s\n' "$spans" | wc -l)" -eq 1 ]
[ "$(printf '%s\n' "$spans" | awk '{ print $1 }')" -gt 100 ]
