#!/bin/sh
# examples/plot-profile.sh as a user meets it:
# - bitmaps of any shape (1 x 46, 60 x 1200, 70 x 1, 20000 x 3 ...) give
#   pictures ImageMagick opens, 100 to 4096 pixels a side, with the bitmap
#   drawn; the axis and the index are read as lumacut reads them, and the
#   profile is lumacut's own;
# - the last sample is drawn as wide as the others;
# - rows with padding are read with the right stride, a quote in a name
#   does no harm, and a stale picture is replaced;
# - an axis that cuts nothing is refused in one line, and no failure
#   touches an earlier run's outputs or leaves a file behind;
# - lumacut's Japanese messages read right on a UTF-8 terminal, and stay
#   Shift_JIS bytes elsewhere.
#   plot_profile.sh LUMACUT PLOT_SCRIPT MAKE_BITMAP   (needs gnuplot, ImageMagick, script(1))
set -eu
export LC_ALL=C # messages are compared as bytes
export LUMACUT=$1
plot=$2 make_bitmap=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
	echo "$*" >&2
	exit 1
}

# Shapes: width height axis index. The profile must be what lumacut writes
# for the same arguments; both pictures must open and fit; the bitmap's
# distinct pixels must show (an undrawn image has a handful of colours).
while read -r width height axis index; do
	name=${width}x$height
	"$make_bitmap" "$name.bmp" "$width" "$height"
	"$plot" "$name.bmp" "$axis" "$index" >/dev/null || fail "$name $axis $index: the plot script failed"
	"$LUMACUT" "$name.bmp" expected.csv "$axis" "$index" >/dev/null
	cmp "$name.csv" expected.csv || fail "$name $axis $index: the profile is not lumacut's"
	for picture in "$name.png" "$name-profile.png"; do
		size=$(identify -format '%w %h' "$picture") || fail "$picture does not open"
		set -- $size
		[ "$1" -ge 100 ] && [ "$1" -le 4096 ] && [ "$2" -ge 100 ] && [ "$2" -le 4096 ] ||
			fail "$picture is $1 x $2 pixels"
	done
	colours=$(identify -format '%k' "$name.png")
	[ "$colours" -gt 30 ] || fail "$name.png shows $colours colours: the bitmap is not drawn"
done <<'SHAPES'
1 46 x 0
60 1200 y 1199
70 1 y 0
70 1 x 69
20000 3 x 19999
64 48 xray 7px
SHAPES

# A row of ten samples, white at both ends: at the top of the plot the
# first and the last sample must be lines of the same length.
convert -size 10x1 xc:black -fill white -draw 'point 0,0' -draw 'point 9,0' -type TrueColor bmp3:ends.bmp
"$plot" ends.bmp y 0 >/dev/null
runs=$(convert ends-profile.png -depth 8 txt:- | awk -F'[,:() ]+' '
	NR > 1 && $5 > 150 && $3 < 100 && $4 > 50 && $4 < 150 { if (!top || $2 < top) top = $2; x[$2, $1] = 1; y[$2] = 1 }
	END {
		for (i = 0; i < 640; i++)
			if (x[top, i] || x[top + 1, i]) { if (!inside) { start = i; inside = 1 } }
			else if (inside) { printf "%d ", i - start; inside = 0 }
		if (inside) printf "%d ", 640 - start
	}')
echo "lines at the top of the ends plot: $runs"
set -- $runs
[ $# -eq 2 ] && [ "$1" -gt 20 ] && [ $(($1 - $2)) -le 4 ] && [ $(($2 - $1)) -le 4 ] ||
	fail "the first and the last sample are not drawn alike: $runs"

# Padded rows (70 pixels wide), a quote in the name, a stale picture: both
# pictures are drawn, and a vertical stripe stays vertical (a row read
# with the wrong stride would shear it).
name='str"ipe.BMP'
convert -size 70x46 'xc:rgb(200,30,30)' -fill 'rgb(0,0,255)' -draw 'rectangle 10,0 12,45' -type TrueColor "bmp3:$name"
: >'str"ipe.png'
"$plot" "$name" y 20 >/dev/null
test -s 'str"ipe.csv' && test -s 'str"ipe-profile.png' && test -s 'str"ipe.png'
[ "$(wc -l <'str"ipe.csv')" -eq 70 ]
spans=$(convert 'str"ipe.png' -depth 8 txt:- | awk -F'[,: ]+' '
	/#0000FF/ { y = $2; x = $1; if (!(y in lo) || x < lo[y]) lo[y] = x; if (x > hi[y]) hi[y] = x }
	END { for (y in lo) print lo[y] "-" hi[y] }' | sort | uniq -c)
echo "blue stripe spans per row: $spans"
[ "$(printf '%s\n' "$spans" | wc -l)" -eq 1 ]
[ "$(printf '%s\n' "$spans" | awk '{ print $1 }')" -gt 100 ]

# A name with lines in it that look like the report's: the report's own
# lines, which come after it, count.
name=$(printf 'fake\nLONG biWidth 1\nLONG biHeight 1\ncut x = 3\n.bmp')
cp 'str"ipe.BMP' "$name"
"$plot" "$name" y 20 >/dev/null || fail "a name with report lines in it: the plot script failed"
cmp "${name%.bmp}.csv" 'str"ipe.csv' || fail "a name with report lines in it: not the row asked for"

# Failures after a good run: input axis index, the status and the one line
# expected on standard error. The old outputs stay byte for byte, and
# nothing else is left in the folder.
mkdir failures
cd failures
"$make_bitmap" keep.bmp 64 48
printf 'not a bitmap, but long enough to have a header\n' >text.bmp
"$plot" keep.bmp x 5 >/dev/null
ls -a >../before.txt
cksum keep.csv keep.png keep-profile.png >../sums.txt
while read -r input axis index status message; do
	code=0
	"$plot" "$input" "$axis" "$index" keep 2>../error.txt >/dev/null || code=$?
	[ "$code" -eq "$status" ] || fail "$input $axis $index: status $code, not $status"
	[ "$(wc -l <../error.txt)" -eq 1 ] && grep -aq "$message" ../error.txt ||
		fail "$input $axis $index: not the one line expected: $(cat ../error.txt)"
	cksum keep.csv keep.png keep-profile.png | cmp -s - ../sums.txt || fail "$input $axis $index: the old outputs changed"
	ls -a | cmp -s - ../before.txt || fail "$input $axis $index: left files behind: $(ls -a)"
done <<'FAILURES'
keep.bmp z 3 2 the axis 'z' cuts nothing
keep.bmp Y 3 2 the axis 'Y' cuts nothing
keep.bmp x 99 1 index 99 is outside the picture
text.bmp x 0 1 text.bmp .*BMP
FAILURES

# Messages: on a terminal whose locale names UTF-8 they read as UTF-8, a
# UTF-8 path in them as it was given; where LC_ALL names another set, or
# standard error is a file, they stay the Shift_JIS bytes lumacut wrote.
# Each row: input LC_ALL LANG terminal|file.
cp text.bmp 'é.bmp'
checked=0
while read -r input lc_all lang where; do
	[ "$lc_all" = - ] && lc_all=
	"$LUMACUT" "$input" ../expected.csv x 0 | tail -n 1 >../sjis.txt || true
	if [ "$where" = terminal ]; then
		LC_ALL=$lc_all LANG=$lang LC_CTYPE= script -qec "\"$plot\" '$input' x 0 keep" /dev/null </dev/null >../shown.txt || true
	else
		LC_ALL=$lc_all LANG=$lang LC_CTYPE= "$plot" "$input" x 0 keep 2>../shown.txt || true
	fi
	if [ "$where $lang $lc_all" = "terminal C.UTF-8 " ]; then
		grep -q "$input はBMPフォーマットではありません" ../shown.txt ||
			fail "$input $lc_all $lang $where: the message is not UTF-8: $(od -c ../shown.txt | head -3)"
	else
		grep -aqF "$(cat ../sjis.txt)" ../shown.txt ||
			fail "$input $lc_all $lang $where: the message is not lumacut's Shift_JIS bytes"
	fi
	checked=$((checked + 1))
done <<'MESSAGES'
text.bmp - C.UTF-8 terminal
é.bmp - C.UTF-8 terminal
text.bmp C C.UTF-8 terminal
text.bmp - C.UTF-8 file
MESSAGES
[ "$checked" -eq 4 ] # script(1) reads no row of the table as its input
echo "plot-profile.sh: shapes, steps, padding, failures and messages as expected"
