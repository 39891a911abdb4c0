#!/usr/bin/env bash
# A Disk download cut short, medians of several runs:
#   bench/disk_resume.sh [SIZE_MIB] [CUT_PERCENT] [RUNS]   (defaults: 1024, 60, 5)
# One file of SIZE_MIB from the scripted storage node on loopback, whose bytes are made as they
# are sent. Three downloads in one process: whole (the baseline of the same run), cut once at
# CUT_PERCENT and resumed with Range, and cut at the same place by a node that ignores Range
# (the download fails and the next run reads the whole file again). For each: the bytes the node
# sent per byte of the file, wall and CPU time (CPU of the whole process, node included); each
# download's MD5 must equal the whole one's. Peak memory covers the node too.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-1024}
cut=${2:-60}
runs=${3:-5}
. bench/rows.sh
build=$(bench_build build/disk-resume-bench)
command -v /usr/bin/time >/dev/null || { echo "Нужна программа /usr/bin/time (Debian: пакет time)" >&2; exit 1; }

bench_make "$build" disk_resume_bench
bin=$build/bench/disk_resume_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$bin" "$size" "$cut" >"$work/out"
    for k in whole resumed restart; do
        awk -v k="$k" '$1 == k "_read_per_byte" {print $2}' "$work/out" >>"$work/${k}_r"
        awk -v k="$k" '$1 == k "_read_per_byte" {print $4}' "$work/out" >>"$work/${k}_w"
        awk -v k="$k" '$1 == k "_read_per_byte" {print $6}' "$work/out" >>"$work/${k}_c"
    done
    peak_mib "$work/time" >>"$work/rss"
done

echo "Disk download of $size MiB cut at $cut %; median of $runs runs"
for k in whole resumed restart; do
    echo "  $k: read $(median <"$work/${k}_r") × the file, $(median <"$work/${k}_w") ms wall, $(median <"$work/${k}_c") ms CPU"
done
rw=$(median <"$work/resumed_w")
ww=$(median <"$work/whole_w")
echo "  resumed / whole, wall: $(awk -v a="$rw" -v b="$ww" 'BEGIN {printf "%.3f", a/b}')"
echo "  peak memory (source and node in one process): $(median <"$work/rss") MiB"
tsv_row "Диск: загрузка $size МиБ, оборванная на $cut %, прочитано байт на байт файла (база — прочитать заново)" \
    "$(median <"$work/resumed_r")" "$(median <"$work/restart_r")" \
    "$(awk -v a="$(median <"$work/resumed_r")" -v b="$(median <"$work/restart_r")" 'BEGIN {printf "%.3f", a/b}')" \
    "$(median <"$work/rss") (с узлом)"
