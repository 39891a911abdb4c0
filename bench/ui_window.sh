#!/usr/bin/env bash
# The built window as a page sees it, against the test peers, each figure beside a trivial
# cpp-httplib server (and `sleep` for idle CPU) measured in the same run: "/api/state" latency
# (median and 99th percentile) at one request a second from three pages and at 200 requests a
# second while one of three accounts copies; the window's idle CPU time per minute with one
# page asking once a second; its peak resident memory. Medians of ROUNDS rounds of SECONDS.
#   bench/ui_window.sh [ROUNDS] [SECONDS] [FILES]
# BUILD=<folder> uses an already configured build folder (with its tests) instead.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
seconds=${2:-20}
files=${3:-30000}
dir=${BUILD:-build/ui-window-bench}

if [ -z "${BUILD:-}" ]; then
    # The peers' fixture comes with the tests: the bench folder builds them too.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=ON >/dev/null
fi
cmake --build "$dir" --target ui_window_bench stashwell -j 2 >/dev/null
"$dir/bench/ui_window_bench" "$rounds" "$seconds" "$files"
