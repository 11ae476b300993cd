#!/bin/sh
# lumacut-plot as a user meets it:
# - bitmaps of any shape (1 x 46, 60 x 1200, 70 x 1, 20000 x 3 ...) give
#   pictures ImageMagick opens, 100 to 4096 pixels a side, with the bitmap
#   drawn and nothing cut off at the edges (a tall bitmap's row labels are
#   the widest); the axis and the index are read as lumacut reads them, and
#   the profile is lumacut's own;
# - the last sample is drawn as wide as the others, short profiles get
#   whole-number ticks and the picture has pixel coordinates on its axes;
#   the gray values' ticks are 0, 50, ... 250 and 255;
# - the cut's own pixels show, between lines beside it that show on content
#   of the colour a one-colour line would have had;
# - the captions name the file, the cut, the gray value's formula and the
#   version; --format writes svg or pdf, --combined one figure of both;
# - by default the outputs are named after the bitmap and the cut, so a
#   picture and a profile beside the bitmap, made from the same photo, stay
#   as they were; a prefix is used as given, and one ending in / is a
#   folder, the outputs in it named as by default;
# - rows with padding are read with the right stride, a quote in a name
#   does no harm, and a stale picture is replaced;
# - an axis that cuts nothing, a format or an option it does not know is
#   refused in one line, and no failure touches an earlier run's outputs or
#   leaves a file behind, and a prefix in a missing folder gets one line;
# - lumacut's Japanese messages read right on a UTF-8 terminal, and stay
#   Shift_JIS bytes elsewhere.
#   plot_profile.sh LUMACUT PLOT_SCRIPT MAKE_BITMAP VERSION   (needs gnuplot, ImageMagick, script(1))
set -eu
export LC_ALL=C # messages are compared as bytes
export LUMACUT=$1
plot=$2 make_bitmap=$3 version=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
	echo "$*" >&2
	exit 1
}
# What is drawn, trimmed of the white around it, keeps off the edges: no
# label, marker or caption is cut off.
inside_edges() {
	set -- $(convert "$1" -trim -format '%w %h %X %Y %W %H' info: | tr -d +) "$1"
	[ "$3" -ge 2 ] && [ "$4" -ge 2 ] && [ $(($1 + $3)) -le $(($5 - 2)) ] && [ $(($2 + $4)) -le $(($6 - 2)) ] ||
		fail "$7: what is drawn reaches an edge: $1 x $2 at $3,$4 of $5 x $6"
}

# Shapes: width height axis index, and the outputs' default name. The
# profile must be what lumacut writes for the same arguments; both pictures
# must open and fit; the bitmap's distinct pixels must show (an undrawn
# image has a handful of colours).
while read -r width height axis index name; do
	bitmap=${width}x$height.bmp
	"$make_bitmap" "$bitmap" "$width" "$height"
	"$plot" "$bitmap" "$axis" "$index" >/dev/null || fail "$bitmap $axis $index: the plot script failed"
	"$LUMACUT" "$bitmap" expected.csv "$axis" "$index" >/dev/null
	cmp "$name.csv" expected.csv || fail "$bitmap $axis $index: the profile is not lumacut's"
	for picture in "$name.png" "$name-profile.png"; do
		size=$(identify -format '%w %h' "$picture") || fail "$picture does not open"
		set -- $size
		[ "$1" -ge 100 ] && [ "$1" -le 4096 ] && [ "$2" -ge 100 ] && [ "$2" -le 4096 ] ||
			fail "$picture is $1 x $2 pixels"
	done
	colours=$(identify -format '%k' "$name.png")
	[ "$colours" -gt 30 ] || fail "$name.png shows $colours colours: the bitmap is not drawn"
	inside_edges "$name.png"
	inside_edges "$name-profile.png"
done <<'SHAPES'
1 46 x 0 1x46-x0
60 1200 y 1199 60x1200-y1199
1000 1200 x 999 1000x1200-x999
3 20000 y 19999 3x20000-y19999
70 1 y 0 70x1-y0
70 1 x 69 70x1-x69
20000 3 x 19999 20000x3-x19999
64 48 xray 7px 64x48-x7
SHAPES

# A row of ten samples, white at both ends: at the top of the plot the
# first and the last sample must be lines of the same length.
convert -size 10x1 xc:black -fill white -draw 'point 0,0' -draw 'point 9,0' -type TrueColor bmp3:ends.bmp
"$plot" ends.bmp y 0 >/dev/null
runs=$(convert ends-y0-profile.png -depth 8 txt:- | awk -F'[,:() ]+' '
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

# Ticks: the dark marks on a picture's bottom border, OFFSET rows below it
# (negative: above), inside the frame's ends.
ticks() {
	convert "$1" -colorspace gray -depth 8 txt:- | awk -F'[,:() ]+' -v off="$2" '
		NR > 1 { dark[$2, $1] = $4 < 160; if ($1 > w) w = $1; if ($2 > h) h = $2 }
		END {
			for (y = h; y >= 0 && !bottom; y--) {
				run = 0; best = 0
				for (x = 0; x <= w; x++) { run = dark[y, x] ? run + 1 : 0; if (run > best) { best = run; end = x } }
				if (best > w / 3) { bottom = y; last = end; first = end - best + 1 }
			}
			y = bottom + off; n = 0; inside = 0
			for (x = first + 2; x <= last - 2; x++)
				if (dark[y, x]) { if (!inside) n++; inside = 1 } else inside = 0
			print n
		}'
}
# Profiles of 1 and 3 samples: one tick per sample; a 64-pixel row: ticks
# 0, 10, ... 60 on the plot and on the picture's column axis.
"$make_bitmap" one.bmp 1 1
"$make_bitmap" three.bmp 3 1
"$make_bitmap" wide.bmp 64 48
"$plot" one.bmp y 0 >/dev/null
"$plot" three.bmp y 0 >/dev/null
"$plot" wide.bmp y 20 >/dev/null
while read -r picture offset expected; do
	found=$(ticks "$picture" "$offset")
	[ "$found" -eq "$expected" ] || fail "$picture: $found ticks, not $expected"
done <<'TICKS'
one-y0-profile.png 2 1
three-y0-profile.png 2 3
wide-y20-profile.png 2 7
wide-y20.png 2 7
TICKS

# A cut inside a red band: a row of a top-down bitmap, a column of a
# bottom-up one. Across the cut, within the band, the lines of the picture
# run red, then one black and one white, then red over the cut and a pixel
# either side of it, then white and black, then red: the marker shows on
# red, and the cut's own pixels are not painted over.
convert -size 40x30 'xc:rgb(30,120,200)' -fill red -draw 'rectangle 0,1 39,4' -type TrueColor bmp3:band.bmp
perl -e 'local $/; my $b = <STDIN>; my ($w, $h) = unpack("x18 l< l<", $b);
	my $stride = int((3 * $w + 3) / 4) * 4; my $head = substr($b, 0, 54);
	substr($head, 22, 4) = pack("l<", -$h);
	print $head, join("", reverse map { substr($b, 54 + $_ * $stride, $stride) } 0 .. $h - 1)' <band.bmp >td.bmp
convert -size 30x40 'xc:rgb(30,120,200)' -fill red -draw 'rectangle 1,0 4,39' -type TrueColor bmp3:column.bmp
for cut in td-y2 column-x2; do
	bitmap=${cut%-*}.bmp axis=$(echo "${cut##*-}" | cut -c1)
	"$plot" "$bitmap" "$axis" 2 >/dev/null
	# u runs along the cut, v across it.
	runs=$(convert "$cut.png" -depth 8 txt:- | awk -F'[,:() ]+' -v axis="$axis" '
		NR > 1 {
			if (axis == "y") { u = $1; v = $2 } else { u = $2; v = $1 }
			kind = $3 > 240 && $4 < 15 && $5 < 15 ? "red" : $3 < 40 && $4 < 40 && $5 < 40 ? "black" : \
				$3 > 215 && $4 > 215 && $5 > 215 ? "white" : "other"
			c[u, v] = kind
			if (kind == "red") {
				if (!red++ || u < u0) u0 = u; if (u > u1) u1 = u
				if (red == 1 || v < v0) v0 = v; if (v > v1) v1 = v } }
		END {
			for (v = v0 + 1; v < v1; v++) {
				line = c[u0 + 1, v]
				for (u = u0 + 2; u < u1; u++) if (c[u, v] != line) line = "mixed"
				if (line == last) { n++; continue }
				if (last != "") printf "%s:%d ", last, n
				last = line; n = 1
			}
			printf "%s:%d\n", last, n
		}')
	echo "$cut: lines across the cut within the red band: $runs"
	echo "$runs" | grep -Eq '^red:[0-9]+ black:1 white:1 red:(1[5-9]|[2-9][0-9]) white:1 black:1 red:[0-9]+$' ||
		fail "$cut.png: the marker does not show beside the cut on red: $runs"
done

# A green cut in red, at an edge or in a bitmap drawn smaller than it is:
# at least its length in the picture, in pixels, shows green. Each row:
# width height axis index length.
while read -r width height axis index length; do
	if [ "$axis" = x ]; then line="$index,0 $index,$((height - 1))"; else line="0,$index $((width - 1)),$index"; fi
	convert -size "${width}x$height" 'xc:rgb(255,0,0)' -fill 'rgb(0,255,0)' -draw "line $line" -type TrueColor bmp3:edge.bmp
	"$plot" edge.bmp "$axis" "$index" >/dev/null || fail "edge.bmp $axis $index: the plot script failed"
	green=$(convert "edge-$axis$index.png" -depth 8 txt:- | grep -c '#00FF00') || true
	[ "$green" -ge "$length" ] || fail "edge.bmp ${width}x$height $axis $index: $green pixels of the cut show, not $length"
done <<'EDGES'
600 400 y 0 600
600 400 x 0 400
600 400 x 599 400
600 400 y 399 600
40 30 y 0 600
2000 100 x 1234 60
2000 100 x 1999 60
EDGES

# The formats and the combined figure, each into a folder of its own:
# options, then the files made. An svg's text is the figures' own: the
# gray values' ticks and the captions (the file and the cut, the formula,
# the version), and the combined figure holds the bitmap on its left and
# the profile's line on its right.
"$LUMACUT" wide.bmp expected.csv y 20 >/dev/null
texts() {
	awk '/text-anchor=/ { match($0, /text-anchor="[a-z]+"/); anchor = substr($0, RSTART + 13, RLENGTH - 14) }
		/<text>/ { t = $0; sub(/.*<text> ?/, "", t); sub(/<\/text>.*/, "", t); print anchor "|" t }' "$1"
}
while IFS='|' read -r options files; do
	rm -rf formats
	mkdir formats
	# shellcheck disable=SC2086 # the options are words
	"$plot" $options wide.bmp y 20 formats/ >/dev/null || fail "$options: the plot script failed"
	[ "$(ls -A formats | tr '\n' ' ')" = "$files " ] || fail "$options: in formats/: $(ls -A formats)"
	cmp formats/wide-y20.csv expected.csv || fail "$options: the profile is not lumacut's"
	case $options in
	*svg*)
		gray_ticks=$(texts formats/wide-y20-profile.svg | awk -F'|' '$1 != "middle" { printf "%s ", $2 }')
		[ "$gray_ticks" = "0 50 100 150 200 250 255 " ] || fail "the gray values' ticks: $gray_ticks"
		for figure in formats/wide-y20.svg formats/wide-y20-profile.svg; do
			texts "$figure" | grep -Fqx 'middle|wide.bmp, row 20 (lumacut y 20)' &&
				texts "$figure" | grep -Fq '0.114 B + 0.587 G + 0.299 R' &&
				texts "$figure" | grep -Fq "lumacut $version" || fail "$figure: the caption is not whole: $(texts "$figure")"
		done
		;;
	*pdf*) [ "$(head -c 5 formats/wide-y20.pdf)" = %PDF- ] || fail "wide-y20.pdf is no PDF" ;;
	*)
		size=$(identify -format '%w %h' wide-y20.png)
		left=$(convert formats/wide-y20.png -crop "${size% *}x${size#* }+0+0" -format '%k' info:)
		[ "$left" -gt 30 ] || fail "the combined figure's left shows $left colours: the bitmap is not drawn"
		line=$(convert formats/wide-y20.png -crop "640x400+${size% *}+0" -depth 8 txt:- | grep -c '#2060C0') || true
		[ "$line" -gt 200 ] || fail "the combined figure's right shows $line pixels of the profile's line"
		;;
	esac
done <<'FORMATS'
--format=svg|wide-y20-profile.svg wide-y20.csv wide-y20.svg
--combined|wide-y20.csv wide-y20.png
--combined --format pdf|wide-y20.csv wide-y20.pdf
FORMATS

# A prefix that is a folder: the outputs take the default name, none hidden.
mkdir od
"$plot" wide.bmp x 3 od/ >/dev/null
[ "$(ls -A od | tr '\n' ' ')" = "wide-x3-profile.png wide-x3.csv wide-x3.png " ] || fail "in od/: $(ls -A od)"
"$LUMACUT" wide.bmp expected.csv x 3 >/dev/null
cmp od/wide-x3.csv expected.csv || fail "od/wide-x3.csv is not lumacut's profile"

# The README's recipe with natural names: the photo scan.png made into
# scan.bmp, beside an earlier profile scan.csv. Plotting with the default
# names, or into the bitmap's own folder, leaves the photo and the profile
# byte for byte and writes only the three outputs named after the cut; a
# prefix given is used as it is, with no cut added.
mkdir recipe
convert -size 320x200 gradient:navy-orange -fill white -draw 'rectangle 250,40 270,160' recipe/scan.png
convert recipe/scan.png -type TrueColor bmp3:recipe/scan.bmp
"$LUMACUT" recipe/scan.bmp recipe/scan.csv y 100 >/dev/null
cksum recipe/scan.png recipe/scan.csv >sums.txt
"$plot" recipe/scan.bmp x 256 >/dev/null || fail "recipe: the plot script failed"
"$plot" recipe/scan.bmp x 256 recipe/ >/dev/null || fail "recipe: the plot script failed with the prefix recipe/"
cksum recipe/scan.png recipe/scan.csv | cmp -s - sums.txt || fail "recipe: the photo or its earlier profile was replaced"
[ "$(ls -A recipe | tr '\n' ' ')" = "scan-x256-profile.png scan-x256.csv scan-x256.png scan.bmp scan.csv scan.png " ] ||
	fail "in recipe/: $(ls -A recipe)"
"$LUMACUT" recipe/scan.bmp expected.csv x 256 >/dev/null
cmp recipe/scan-x256.csv expected.csv || fail "recipe/scan-x256.csv is not lumacut's profile"
identify recipe/scan-x256.png recipe/scan-x256-profile.png >/dev/null || fail "recipe: a picture does not open"
mkdir given
"$plot" recipe/scan.bmp y 30 given/row >/dev/null || fail "given/row: the plot script failed"
[ "$(ls -A given | tr '\n' ' ')" = "row-profile.png row.csv row.png " ] || fail "in given/: $(ls -A given)"
"$LUMACUT" recipe/scan.bmp expected.csv y 30 >/dev/null
cmp given/row.csv expected.csv || fail "given/row.csv is not lumacut's profile"

# Bitmaps named like options, after --, and one read from a pipe, which
# can be read only once: the profiles are lumacut's.
mkdir -- --combined
cp wide.bmp ./-x.bmp
cp -- wide.bmp --combined/wide.bmp
"$LUMACUT" wide.bmp expected.csv x 3 >/dev/null
"$plot" -- -x.bmp x 3 >/dev/null || fail "-x.bmp: the plot script failed"
"$plot" -- --combined/wide.bmp x 3 >/dev/null || fail "--combined/wide.bmp: the plot script failed"
cat wide.bmp | "$plot" /dev/stdin x 3 piped >/dev/null || fail "a pipe: the plot script failed"
for profile in ./-x-x3.csv --combined/wide-x3.csv piped.csv; do
	cmp -- "$profile" expected.csv || fail "$profile is not lumacut's profile"
done

# Names that are no plain text, WIDE standing for 80 CJK characters: the
# caption shows them on one line, as UTF-8 gnuplot draws with no warning,
# and whole. Each row: the name as printf writes it, and the caption.
wide_name=$(printf '%080d' 0 | sed 's/0/漢/g')
while IFS='|' read -r format caption; do
	name=$(printf "$format" | sed "s/WIDE/$wide_name/")
	caption=$(printf '%s' "$caption" | sed "s/WIDE/$wide_name/")
	cp wide.bmp "$name"
	LC_ALL=C.UTF-8 "$plot" --format svg "$name" x 3 shown 2>error.txt >/dev/null || fail "$caption: the plot script failed"
	[ ! -s error.txt ] || fail "$caption: $(cat error.txt)"
	texts shown.svg | grep -Fqx "middle|$caption, column 3 (lumacut x 3)" || fail "$caption: not in the captions: $(texts shown.svg)"
	LC_ALL=C.UTF-8 "$plot" "$name" x 3 shown >/dev/null 2>&1 || fail "$caption: the plot script failed"
	inside_edges shown.png
done <<'NAMES'
line\nfeed.bmp|line\nfeed.bmp
bad\377\376bytes.bmp|bad??bytes.bmp
WIDE.bmp|WIDE.bmp
NAMES

# Padded rows (70 pixels wide), a quote in the name, a stale picture: both
# pictures are drawn, and a vertical stripe stays vertical (a row read
# with the wrong stride would shear it).
name='str"ipe.BMP'
convert -size 70x46 'xc:rgb(200,30,30)' -fill 'rgb(0,0,255)' -draw 'rectangle 10,0 12,45' -type TrueColor "bmp3:$name"
: >'str"ipe-y20.png'
"$plot" "$name" y 20 >/dev/null
test -s 'str"ipe-y20.csv' && test -s 'str"ipe-y20-profile.png' && test -s 'str"ipe-y20.png'
[ "$(wc -l <'str"ipe-y20.csv')" -eq 70 ]
spans=$(convert 'str"ipe-y20.png' -depth 8 txt:- | awk -F'[,: ]+' '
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
cmp "${name%.bmp}-y20.csv" 'str"ipe-y20.csv' || fail "a name with report lines in it: not the row asked for"

# Failures after a good run: the status, the environment (- for none),
# the arguments and the one line expected on standard error. The old
# outputs stay byte for byte, a folder named as an output stays empty, and
# nothing else is left in the folder.
mkdir failures failing
printf '#!/bin/sh\necho "an error of its own" >&2\nexit 3\n' >failing/gnuplot
chmod +x failing/gnuplot
cd failures
"$make_bitmap" keep.bmp 64 48
printf 'not a bitmap, but long enough to have a header\n' >text.bmp
"$plot" keep.bmp x 5 keep >/dev/null
mkdir keep-x3.png
ls -a >../before.txt
cksum keep.csv keep.png keep-profile.png >../sums.txt
while IFS='|' read -r status environment arguments message; do
	[ "$environment" != - ] || environment=
	code=0
	# shellcheck disable=SC2086 # the environment and the arguments are words
	env $environment "$plot" $arguments 2>../error.txt >/dev/null || code=$?
	[ "$code" -eq "$status" ] || fail "$arguments: status $code, not $status"
	[ "$(wc -l <../error.txt)" -eq 1 ] && grep -aq "$message" ../error.txt ||
		fail "$arguments: not the one line expected: $(cat ../error.txt)"
	cksum keep.csv keep.png keep-profile.png | cmp -s - ../sums.txt || fail "$arguments: the old outputs changed"
	ls -a | cmp -s - ../before.txt || fail "$arguments: left files behind: $(ls -a)"
	[ -z "$(ls -A keep-x3.png)" ] || fail "$arguments: keep-x3.png/ holds $(ls -A keep-x3.png)"
done <<'FAILURES'
2|-|keep.bmp z 3 keep|the axis 'z' cuts nothing
2|-|keep.bmp Y 3 keep|the axis 'Y' cuts nothing
1|-|keep.bmp x 99 keep|index 99 is outside the picture
1|-|text.bmp x 0 keep|text.bmp .*BMP
1|-|keep.bmp x 3 missing/keep|the folder missing/ for the outputs does not exist
1|-|keep.bmp x 3 missing/|the folder missing/ for the outputs does not exist
1|-|mising/keep.bmp x 3|cannot read the bitmap mising/keep.bmp
1|-|keep.bmp x 3|the output keep-x3.png is a folder
1|LUMACUT=/bin/false|keep.bmp x 3 keep|lumacut (/bin/false) failed with status 1
1|PATH=../failing:/usr/bin:/bin|keep.bmp x 3 keep|gnuplot failed with status 3.*an error of its own
2|-|--format gif keep.bmp x 3 keep|the format 'gif' is none of png, svg and pdf
2|-|--combine keep.bmp x 3 keep|unknown option --combine
FAILURES

# A Ctrl-C as the outputs are being replaced (sent to the script's
# process group by the first of mv and setsid it runs, which then goes on)
# ends the run as SIGINT ends it, with one line, the outputs all the
# earlier run's or all this one's, and no temporary folder left.
mkdir ../interrupting
for command in mv setsid; do
	printf '#!/bin/sh\ntrap "" INT\n[ -e ../interrupted ] || { : >../interrupted; kill -INT 0; }\nPATH=${PATH#*:} exec %s "$@"\n' \
		"$command" >"../interrupting/$command"
	chmod +x "../interrupting/$command"
done
code=0
setsid -w env PATH="$work/interrupting:$PATH" "$plot" keep.bmp x 6 keep 2>../error.txt >/dev/null || code=$?
[ -e ../interrupted ] || fail "interrupted: no signal was sent"
[ "$code" -eq 130 ] && [ "$(wc -l <../error.txt)" -eq 1 ] && grep -q interrupted ../error.txt ||
	fail "interrupted: status $code: $(cat ../error.txt)"
replaced=$(cksum keep.csv keep.png keep-profile.png | grep -cvxFf ../sums.txt) || true
[ "$replaced" -eq 0 ] || [ "$replaced" -eq 3 ] || fail "interrupted: $replaced of the 3 outputs were replaced"
ls -a | cmp -s - ../before.txt || fail "interrupted: left files behind: $(ls -a)"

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
echo "lumacut-plot: shapes, steps, marker, formats, padding, failures and messages as expected"
