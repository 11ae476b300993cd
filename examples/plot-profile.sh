#!/usr/bin/env bash
# Shows a profile instead of only printing it: cuts one line of a 24-bit
# bitmap with lumacut and plots the gray values with gnuplot (Debian package
# gnuplot-nox), beside the picture itself with the cut marked.
#
#   plot-profile.sh in.bmp x|y n [prefix]
#
# The axis and the index are lumacut's: only the axis's first letter counts
# (xray is x), and the index is read as lumacut reads it (7px is 7); an axis
# that starts with neither x nor y cuts nothing and is refused.
#
# Writes prefix.csv (the profile), prefix-profile.png (its plot) and
# prefix.png (the picture, with pixel coordinates on its axes and the cut
# outlined in black and white, so that it shows on any content, and pointed
# at from beside the picture). All three are made under temporary names in
# prefix's folder and replace the old ones only once all three are there, so
# a failed run leaves an earlier run's files as they were. prefix defaults
# to the bitmap's name without its .bmp (any case) and the cut as lumacut
# read it, much as lumacut-batch names its profiles: scan.bmp x 256 writes
# scan-x256.csv, scan-x256.png and scan-x256-profile.png, and xray 7px is
# x7. The cut in the name keeps a scan.png or scan.csv made from the same
# photo as the bitmap from being replaced. A prefix ending in / is a folder,
# and the outputs in it take that same default name; any other prefix is
# used as given. A bitmap of any
# shape (1 x 46, 20000 x 3) gives pictures 100 to 4096 pixels a side.
# lumacut's Japanese messages are shown readably on a UTF-8 terminal. The
# lumacut used is $LUMACUT, else build/lumacut beside this script's folder
# in the source tree, else the one on PATH. Needs perl (Debian's perl-base, always there)
# to drop the rows' padding.
set -euo pipefail

me=$(basename -- "$0")
if [ $# -lt 3 ] || [ $# -gt 4 ]; then
	echo "usage: $me in.bmp x|y n [prefix]" >&2
	echo "writes prefix.csv, prefix.png and prefix-profile.png; prefix defaults to in-xn or in-yn" >&2
	exit 2
fi
bitmap=$1 axis=$2 index=$3
stem=${bitmap%.[bB][mM][pP]}
# The default name is finished once lumacut has read the cut; only its
# folder is needed before.
prefix=${4:-} named=$stem
case $prefix in
*/) named=$prefix$(basename -- "$stem") prefix="" ;;
esac
case $axis in
x* | y*) ;;
*)
	echo "$me: the axis '$axis' cuts nothing: it must start with x (a column) or y (a row)" >&2
	exit 2
	;;
esac
here=$(cd "$(dirname -- "$0")" && pwd)
lumacut=${LUMACUT:-$here/../build/lumacut}
[ -x "$lumacut" ] || lumacut=lumacut
for tool in gnuplot perl; do
	command -v "$tool" >/dev/null || { echo "$me: $tool is missing (Debian: gnuplot-nox, perl-base)" >&2; exit 1; }
done

# lumacut writes its Japanese messages into a pipe as Shift_JIS bytes. On a
# terminal whose locale names UTF-8 (the first of LC_ALL, LC_CTYPE and LANG
# that is set, as lumacut itself decides) they are shown through iconv.
utf8_terminal() {
	[ -t 2 ] || return 1
	local name=""
	for name in "${LC_ALL:-}" "${LC_CTYPE:-}" "${LANG:-}"; do
		[ -n "$name" ] && break
	done
	case $name in
	*.*) ;;
	*) return 1 ;;
	esac
	local set=${name#*.}
	set=${set%%@*}
	case ${set,,} in
	utf-8 | utf8) return 0 ;;
	*) return 1 ;;
	esac
}
from_shift_jis() {
	iconv -f SHIFT_JIS -t UTF-8 <<<"$1" 2>/dev/null || printf '%s\n' "$1"
}
# The lines of lumacut's console output that are not its report. Only the
# Japanese text is converted: the path that starts the not-a-bitmap message
# is shown as it was given, whatever its encoding.
show_messages() {
	local messages line convert=""
	utf8_terminal && convert=yes
	# The lines mix encodings: read them as bytes.
	local LC_ALL=C
	messages=$(printf '%s\n' "$1" | grep -av -e '^file name \[' -e '^------ ' -e '^WORD ' -e '^DWORD ' \
		-e '^LONG ' -e '^cut [xy] = ') || messages="lumacut failed with status $2"
	while IFS= read -r line; do
		if [ -z "$convert" ]; then
			printf '%s\n' "$line"
		elif [[ $line == "$bitmap "* ]]; then
			printf '%s %s\n' "$bitmap" "$(from_shift_jis "${line#"$bitmap "}")"
		elif [[ $line == 24bit* || $line == [^\ -~]* ]]; then
			from_shift_jis "$line"
		else
			printf '%s\n' "$line"
		fi
	done <<<"$messages" | sed "s/^/$me: /" >&2
}

# Everything is made in a folder of its own beside the outputs and renamed
# into place at the end; any other end removes it.
folder=$(dirname -- "${prefix:-$named}")
if [ ! -d "$folder" ]; then
	echo "$me: the folder $folder/ for the outputs does not exist" >&2
	exit 1
fi
work=$(mktemp -d "$folder/.plot-profile.XXXXXX" 2>/dev/null) ||
	{ echo "$me: cannot write the outputs in the folder $folder/" >&2; exit 1; }
trap 'rm -rf -- "$work"' EXIT
trap 'exit 1' INT TERM HUP

# The report gives the geometry the picture needs, and the cut as lumacut
# read it: "cut x = 7" for "xray 7px".
status=0
report=$("$lumacut" "$bitmap" "$work/profile.csv" "$axis" "$index") || status=$?
if [ "$status" -ne 0 ]; then
	show_messages "$report" "$status"
	exit 1
fi
# The report starts with the bitmap's path, which may hold line feeds and
# so lines that look like the report's own: its last such lines are the ones.
field() { printf '%s\n' "$report" | awk -v name="$1" '$2 == name { value = $3 } END { print value }'; }
width=$(field biWidth) height=$(field biHeight) offset=$(field bfOffBits)
read -r axis index < <(printf '%s\n' "$report" | awk '$1 == "cut" && $3 == "=" { cut = $2 " " $4 } END { print cut }')
rows=${height#-}
prefix=${prefix:-$named-$axis$index}
count=$(wc -l <"$work/profile.csv")
if [ "$count" -eq 0 ]; then
	echo "$me: the $axis cut of $bitmap holds no pixel: nothing to plot" >&2
	exit 1
fi
name=$(basename -- "$bitmap")
if [ "$axis" = x ]; then
	what="column $index" along="row, from the top"
else
	what="row $index" along="column, from the left"
fi

# The step between ticks on an axis of n pixels or samples, 0 to n - 1: 1, 2
# or 5 times a power of ten, the smallest that puts no more ticks on the
# axis than room (in pixels of the picture) holds labels 60 apart. Ticks
# start at 0, so every one is a whole pixel or sample.
tick_step() {
	local n=$1 most=$(($2 / 60)) power=1 factor
	[ "$most" -ge 2 ] || most=2
	while :; do
		for factor in 1 2 5; do
			if [ $(((n - 1) / (factor * power) + 1)) -le "$most" ]; then
				echo $((factor * power))
				return
			fi
		done
		power=$((power * 10))
	done
}

# Sample i is drawn as a step from i - 0.5 to i + 0.5; the last one needs a
# point at its right end to be drawn as wide as the others.
awk '{ print NR - 1.5, $1; last = $1 } END { print NR - 0.5, last }' "$work/profile.csv" >"$work/steps"

# File names reach gnuplot as arguments (ARG1, ARG2, ...), never inside its
# script text, so quotes in them cannot break it.
cat >"$work/profile.gp" <<PLOT
set terminal pngcairo size 640,360 font "sans,10" noenhanced
set output ARG1
set title ARG3
set xlabel ARG4
set ylabel "gray value"
# 0 and 255 stay inside the frame.
set yrange [-8:263]
set ytics 0, 51, 255
set xrange [-0.5:$count - 0.5]
set xtics 0, $(tick_step "$count" 560)
unset mxtics
set grid
unset key
plot ARG2 using 1:2 with steps linewidth 2 linecolor rgb "#2060c0"
PLOT
gnuplot -c "$work/profile.gp" "$work/profile.png" "$work/steps" "$name, $what" "$along"

# Each stored row is padded to a multiple of 4 bytes; gnuplot reads rows of
# exactly 3 * width bytes, so the padding is dropped first. gnuplot draws no
# image one pixel wide or high: such a bitmap is written with each pixel
# twice, as two half-pixels.
stride=$(((3 * width + 3) / 4 * 4))
twice_x=1 twice_y=1
[ "$width" -gt 1 ] || twice_x=2
[ "$rows" -gt 1 ] || twice_y=2
perl -e 'my ($file, $offset, $stride, $width, $rows, $twice_x, $twice_y) = @ARGV;
	open(my $in, "<:raw", $file) or die "$file: $!\n";
	seek($in, $offset, 0) or die "$file: $!\n";
	binmode STDOUT;
	for (1 .. $rows) {
		read($in, my $row, $stride) >= 3 * $width or die "$file: pixel data lies outside the file\n";
		$row = join "", map { substr($row, 3 * $_, 3) x $twice_x } 0 .. $width - 1;
		print $row x $twice_y;
	}' "$bitmap" "$offset" "$stride" "$width" "$rows" "$twice_x" "$twice_y" >"$work/pixels"
image="binary array=($((width * twice_x)),$((rows * twice_y))) dx=1.0/$twice_x dy=1.0/$twice_y"
image="$image origin=(0.5/$twice_x - 0.5,0.5/$twice_y - 0.5) format=\"%uchar%uchar%uchar\""

# The bitmap is drawn 600 pixels along its long side and at least 60 along
# the short one, so a very thin bitmap is stretched across rather than
# drawn as a hairline. Around it: 60 pixels on the left and 50 below for
# the coordinates, 64 above for the title and the marker of a column, 30 on
# the right for the marker of a row, and width enough for the title beside
# a narrow one.
if [ "$width" -ge "$rows" ]; then
	box_width=600 box_height=$((600 * rows / width))
else
	box_height=600 box_width=$((600 * width / rows))
fi
[ "$box_width" -ge 60 ] || box_width=60
[ "$box_height" -ge 60 ] || box_height=60
picture_width=$((box_width + 90)) picture_height=$((box_height + 114))
[ "$picture_width" -ge 320 ] || picture_width=320
left=$(((picture_width - box_width - 30 + 60) / 2))
top=64 bottom=50

# The y axis runs down, as rows are counted: row r is drawn at y = r.
# Stored rows run bottom-up, and gnuplot draws the first one at the lowest
# y; top-down ones need no flip.
flip=""
[ "$height" -gt 0 ] && flip="flipy"
# The cut is outlined twice, black under white: on any content one of the
# two shows. A filled triangle beside the picture, on the white margin,
# points at it however thin the line is drawn.
outline() {
	echo "set object $1 rect from $2 to $3 front fillstyle empty border linecolor rgb 'black' linewidth 6"
	echo "set object $(($1 + 1)) rect from $2 to $3 front fillstyle empty border linecolor rgb 'white' linewidth 2"
}
box_top="1 - $top.0 / $picture_height" box_right="($left.0 + $box_width) / $picture_width"
if [ "$axis" = x ]; then
	mark=$(outline 1 "$index - 0.5, -0.5" "$index + 0.5, $rows - 0.5")
	mark="$mark
set arrow 3 from first $index, screen $box_top + 20.0 / $picture_height to first $index, screen $box_top + 2.0 / $picture_height"
else
	mark=$(outline 1 "-0.5, $index - 0.5" "$width - 0.5, $index + 0.5")
	mark="$mark
set arrow 3 from screen $box_right + 20.0 / $picture_width, first $index to screen $box_right + 2.0 / $picture_width, first $index"
fi
cat >"$work/picture.gp" <<PLOT
set terminal pngcairo size $picture_width,$picture_height font "sans,10" noenhanced
set output ARG1
# Above the marker of a column.
set title ARG3 offset 0,1.2
set lmargin at screen $left.0 / $picture_width
set rmargin at screen $box_right
set bmargin at screen $bottom.0 / $picture_height
set tmargin at screen $box_top
set xrange [-0.5:$width - 0.5]
set yrange [$rows - 0.5:-0.5]
set xlabel "column" offset 0,0.5
set ylabel "row" offset 1,0
set tics out nomirror scale 0.6
set xtics 0, $(tick_step "$width" "$box_width")
set ytics 0, $(tick_step "$rows" "$box_height")
unset mxtics
unset mytics
unset key
set style arrow 1 head filled size screen 12.0 / $picture_width,30 linecolor rgb 'black' linewidth 2
$mark
set arrow 3 arrowstyle 1 front
plot ARG2 $image $flip using 3:2:1 with rgbimage
PLOT
gnuplot -c "$work/picture.gp" "$work/picture.png" "$work/pixels" "$name, $what marked"

for made in profile.csv profile.png picture.png; do
	[ -s "$work/$made" ] || { echo "$me: $made was not made" >&2; exit 1; }
done
mv -f -- "$work/profile.csv" "$prefix.csv"
mv -f -- "$work/profile.png" "$prefix-profile.png"
mv -f -- "$work/picture.png" "$prefix.png"
echo "wrote $prefix.csv, $prefix-profile.png and $prefix.png"
