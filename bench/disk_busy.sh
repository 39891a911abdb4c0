#!/usr/bin/env bash
# A Disk copy while Yandex is busy, medians of several runs:
#   bench/disk_busy.sh [FILES] [SIZE_KIB] [LINK_MB_S] [DELAY_MS] [SHARE] [RUNS]
#   (defaults: 500, 1024, 20, 20, 0.3, 3)
# The scripted Disk API and its storage node answer every request after DELAY_MS and send the
# files over one link of LINK_MB_S for all connections together. Each run copies FILES files of
# SIZE_KIB with the program's 24 workers twice in one process: calm (the baseline), then with a
# SHARE of the API's and the node's answers being 429 with "Retry-After: 1". The figure is the
# busy copy's time against the calm one's; its real errors should be none, and files Yandex kept
# refusing through every try are counted apart as deferred.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-500}
size=${2:-1024}
link=${3:-20}
delay=${4:-20}
share=${5:-0.3}
runs=${6:-3}
. bench/rows.sh
build=$(bench_build build/disk-busy-bench)

bench_make "$build" disk_busy_bench
bin=$build/bench/disk_busy_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$bin" "$files" "$size" "$link" "$delay" "$share" >"$work/out"
    cat "$work/out" >&2
    awk -v w="$work" '/^calm_s/ {print $2 > w "/c"; print $4 > w "/cc"}
         /^busy_s/ {print $2 > w "/b"; print $4 > w "/bc"; print $8 > w "/e"; print $10 > w "/d"}
         /^ratio/ {print $2 > w "/r"}
         /^waiting/ {print $2 > w "/w"}
         /^refused/ {gsub(/[(%)]/, "", $6); print $6 > w "/s"}' "$work/out"
    for k in c cc b bc e d r w s; do cat "$work/$k" >>"$work/all_$k"; done
    peak_mib "$work/time" >>"$work/all_rss"
done

errors=$(awk '{s += $1} END {print s}' "$work/all_e")
deferred=$(awk '{s += $1} END {print s}' "$work/all_d")
echo "Disk copy while busy: $files files of $size KiB over a $link MB/s link, $delay ms per request; median of $runs runs"
echo "  calm:  $(median <"$work/all_c") s (CPU $(median <"$work/all_cc") s)"
echo "  busy:  $(median <"$work/all_b") s (CPU $(median <"$work/all_bc") s), $(median <"$work/all_s")% of requests answered 429, $(median <"$work/all_w") of 24 workers waiting on average"
echo "  busy / calm: $(median <"$work/all_r"); real errors in all runs: $errors; files deferred: $deferred"
tsv_row "Диск: копия $files файлов по $size КиБ, канал $link МБ/с, $(median <"$work/all_s")% ответов 429 с Retry-After: 1, с (база — та же копия без 429; ошибок $errors, отложено $deferred)" \
    "$(median <"$work/all_b")" "$(median <"$work/all_c")" "$(median <"$work/all_r")" "$(median <"$work/all_rss") (с сервером)"
