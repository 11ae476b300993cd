#!/usr/bin/env bash
# Builds a release lumacut, lumacut-batch and the benchmark programs, then
# times them and prints Markdown tables:
#   bench/run.sh [--quick] [--only=big,cold,small,many,million]
# Needs cmake, g++, make, python3 and hyperfine; uses python3-opencv,
# python3-pil and valgrind where installed. The cold runs evict the test
# bitmap from the page cache.
#
# The bitmaps it makes are kept for the next run in build-bench/bench-data,
# about 400 MB (one of 8000 x 6000, 300 of 640 x 480); remove them with
#   rm -rf build-bench/bench-data
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
for tool in cmake g++ make python3 hyperfine; do
	command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "bench/run.sh: missing ${missing[*]} (Debian packages cmake g++ make python3 hyperfine)" >&2
	exit 1
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLUMACUT_BENCH=ON -DLUMACUT_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
python3 bench/run.py build-bench "$@"
echo "bench/run.sh: its bitmaps stay in build-bench/bench-data ($(du -sh build-bench/bench-data | cut -f1)); rm -rf build-bench/bench-data removes them" >&2
