#!/usr/bin/env bash
# Builds a release lumacut and the benchmark programs, then times them:
#   bench/run.sh
# Uses hyperfine, python3-opencv and python3-pil where installed.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DLUMACUT_BENCH=ON -DLUMACUT_TESTS=OFF >/dev/null
cmake --build build-bench -j >/dev/null
python3 bench/run.py build-bench
