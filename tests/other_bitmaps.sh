#!/bin/sh
# The README's advice for pictures lumacut refuses: an 8-bit and a 32-bit
# bitmap are refused with the 24-bit message, and each of them, and a PNG,
# cuts once ImageMagick has turned it into a 24-bit bitmap with
#   convert in -type TrueColor bmp3:out.bmp
# and a gray picture keeps its levels but for the 16 the README lists.
#   other_bitmaps.sh LUMACUT                       (needs ImageMagick)
set -eu
lumacut=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
convert -size 70x46 gradient:red-blue picture.png
convert picture.png -type Palette -colors 200 bmp3:eight.bmp
convert picture.png -alpha on -define bmp:format=bmp4 bmp:thirty-two.bmp
for refused in eight.bmp thirty-two.bmp; do
	status=0
	"$lumacut" "$refused" line.csv x 3 >out.txt || status=$?
	if [ "$status" -ne 1 ] || ! grep -aq '^24bit' out.txt; then
		echo "$refused was not refused as a bitmap of another depth" >&2
		exit 1
	fi
done
for picture in eight.bmp thirty-two.bmp picture.png; do
	convert "$picture" -type TrueColor "bmp3:$picture.24.bmp"
	"$lumacut" "$picture.24.bmp" "$picture.csv" x 3 | grep -q 'biBitCount      	 24 '
	[ "$(wc -l <"$picture.csv")" -eq 46 ]
done
# The PNG and the 32-bit bitmap hold the same pixels.
cmp picture.png.csv thirty-two.bmp.csv

# An 8-bit gray ramp of every level, converted and cut: each level gives
# itself but for the 16 that the README names, which give one less.
{
	printf 'P5 256 1 255\n'
	i=0
	while [ $i -lt 256 ]; do
		printf "\\$(printf %03o $i)"
		i=$((i + 1))
	done
} >ramp.pgm
convert ramp.pgm +dither -colors 256 -type Palette bmp3:ramp.bmp
"$lumacut" ramp.bmp ramp.csv y 0 | grep -q 'biBitCount      	 8 '
convert ramp.bmp -type TrueColor bmp3:ramp.24.bmp
"$lumacut" ramp.24.bmp ramp.csv y 0 >/dev/null
lower=$(tr -d ' \r' <ramp.csv | awk '$1 == NR - 2 { printf "%d ", NR - 1; next }
	$1 != NR - 1 { print "level " NR - 1 " gives " $1; exit 1 }')
echo "gray levels that give one less: $lower"
[ "$lower" = "23 46 57 59 92 114 118 127 184 205 223 228 236 241 249 254 " ]
echo "8-bit, 32-bit and PNG pictures cut after conversion"
