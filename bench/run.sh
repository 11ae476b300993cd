#!/usr/bin/env bash
# Builds a release lumacut, lumacut-batch and the benchmark programs, then
# times them and prints Markdown tables:
#   bench/run.sh [--quick] [--only=big,small,many,million]
# Needs hyperfine; uses python3-opencv, python3-pil and valgrind where
# installed. The cold runs evict the test bitmap from the page cache.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLUMACUT_BENCH=ON -DLUMACUT_TESTS=OFF >/dev/null
cmake --build build-bench -j >/dev/null
python3 bench/run.py build-bench "$@"
