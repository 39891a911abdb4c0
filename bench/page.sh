#!/usr/bin/env bash
# The window page in Chromium: the bytes of each page and of a state reply; the time to the first
# draw and to the first state drawn beside the first draw of the page without the session
# (medians of LOADS fresh loads); the browser's CPU time per minute with three accounts open,
# idle and while one copies, each beside a blank page in the same browser (medians of ROUNDS
# windows of WINDOW_SECONDS).
#   bench/page.sh [WINDOW_SECONDS] [ROUNDS] [LOADS]      (defaults 20 3 7)
# BUILD=<folder> reuses a configured build folder (the page's figures hardly depend on the
# program's build type).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh build browser peers >&2
dir=${BUILD:-build/page-bench}
[ -n "${BUILD:-}" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON >/dev/null
cmake --build "$dir" --target page_bench -j 2 >/dev/null
"$dir/bench/page_bench" "$@"
