#!/usr/bin/env bash
# The window's state while one of ten accounts copies OBJECTS small objects (20,000 unless
# told): median and 99th percentile of one state build, and the copy's speed with a state
# build every 10 ms beside it against the same copy alone (ratio), medians of ROUNDS rounds in
# one process, with CPU time and peak resident memory.
#   bench/ui_state.sh [OBJECTS] [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."

objects=${1:-20000}
rounds=${2:-5}
. bench/rows.sh
dir=$(bench_build build/ui-bench)
[ -x /usr/bin/time ] || { echo "Нужна программа /usr/bin/time (Debian: пакет time)" >&2; exit 1; }

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" --target ui_state_bench -j 2 >/dev/null

tmp=$(mktemp)
out=$(mktemp)
trap 'rm -f "$tmp" "$out"' EXIT
/usr/bin/time -v -o "$tmp" "$dir/bench/ui_state_bench" "$objects" "$rounds" >"$out"
awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print "peak_kib=" $2}' "$tmp" >>"$out"
cat "$out"
key() { sed -n "s/^$1=//p" "$out"; }
tsv_row "окно: копия $objects объектов рядом с состоянием каждые 10 мс, объектов/с (база — копия одна; построение: медиана $(key state_median_us) мкс, 99-й процентиль $(key state_p99_us) мкс)" \
    "$(key copy_beside_objects_per_s)" "$(key copy_alone_objects_per_s)" "$(key ratio)" "$(($(key peak_kib) / 1024))"
