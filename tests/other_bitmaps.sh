#!/bin/sh
# The README's advice for pictures lumacut refuses: an 8-bit and a 32-bit
# bitmap are refused with the 24-bit message, and each of them, and a PNG,
# cuts once ImageMagick has turned it into a 24-bit bitmap with
#   convert in -type TrueColor bmp3:out.bmp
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
echo "8-bit, 32-bit and PNG pictures cut after conversion"
