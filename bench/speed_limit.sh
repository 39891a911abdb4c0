#!/usr/bin/env bash
# The download speed limit, medians of several runs:
#   bench/speed_limit.sh [LIMIT_MB_S] [SECONDS] [SIZE_KIB] [RUNS]   (defaults: 1, 60, 512, 3)
# A Disk copy with the program's 24 workers from the scripted Disk API on loopback, read
# through the run's speed limit of LIMIT_MB_S: the bytes that arrive in SECONDS seconds from the
# first byte on, against the limit, and the slowest and fastest ten-second stretch. The
# baseline of the same run is the same copy without a limit.
set -euo pipefail
cd "$(dirname "$0")/.."

limit=${1:-1}
seconds=${2:-60}
size=${3:-512}
runs=${4:-3}
. bench/rows.sh
build=$(bench_build build/speed-limit-bench)

bench_make "$build" speed_limit_bench
bin=$build/bench/speed_limit_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$bin" "$limit" "$seconds" "$size" >"$work/out"
    cat "$work/out" >&2
    awk -v w="$work" '/^free_mb_s/ {print $2 > w "/f"}
         /^limited_mb_s/ {gsub(/;/, "", $10); print $2 > w "/l"; print $8 > w "/lo"; print $10 > w "/hi"; print $12 > w "/r"}' "$work/out"
    for k in f l lo hi r; do cat "$work/$k" >>"$work/all_$k"; done
    peak_mib "$work/time" >>"$work/all_rss"
done

echo "Download speed limit $limit MB/s over $seconds s, 24 workers; median of $runs runs"
echo "  limited: $(median <"$work/all_l") MB/s (ten-second stretches from $(sort -g "$work/all_lo" | head -1) to $(sort -g "$work/all_hi" | tail -1)); limited / limit $(median <"$work/all_r")"
echo "  baseline without the limit: $(median <"$work/all_f") MB/s"
tsv_row "Диск: ограничение скорости $limit МБ/с, 24 потока, $seconds с, МБ/с (база — ограничение; без него $(median <"$work/all_f") МБ/с)" \
    "$(median <"$work/all_l")" "$limit" "$(median <"$work/all_r")" "$(median <"$work/all_rss") (с сервером)"
