#!/usr/bin/env bash
# Every benchmark side by side in one run, each figure beside the baseline its own script
# measures in the same run, as one Markdown table (figure, ours, baseline, ratio, peak memory)
# under the date, the machine and its load:
#   bench/all.sh [--quick]
# --quick uses small sizes (under 10 minutes on 2 cores, after the one Release build); without
# it every script runs with its own defaults, which takes much longer. The scripts' own reports
# go to standard error, the table to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/rows.sh

quick=
case "${1:-}" in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: bench/all.sh [--quick]" >&2; exit 2 ;;
esac

# One Release build for every script instead of one folder each.
export BENCH_BUILD=build/bench
launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$BENCH_BUILD" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
cmake --build "$BENCH_BUILD" -j2 --target stashwell bench_mirror localfs_bench s3_put_bench imap_bench \
    disk_rest_bench disk_resume_bench webdav_bench cli_bench ui_state_bench scale_bench verify_bench \
    disk_busy_bench speed_limit_bench >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export BENCH_TSV=$work/rows.tsv
: >"$BENCH_TSV"

started=$(date -u '+%Y-%m-%d %H:%M UTC')
load0=$(load)
t0=$(date +%s)

failed=()
run() {  # script, then its arguments
    local name=$1
    shift
    echo "== bench/$name.sh $*" >&2
    bash "bench/$name.sh" "$@" >&2 || failed+=("$name")
}

# Each script's arguments are listed in bench/README.md; the quick sizes keep every figure but
# make it small.
if [ -n "$quick" ]; then
    RUNS=3 run mirror 20000 1
    run localfs 2000 268435456 3
    run s3 268435456 3
    run s3_multipart 536870912 3
    run imap 1000 3 0
    run disk_rest 10000 2000 2 3
    run disk_resume 128 60 3
    run disk_busy 200 1024 20 20 0.3 3
    run speed_limit 1 60 512 1
    run webdav 2000 200 3
    run cli 300 262144 500 3
    # CPU per GB beside rclone's for large files too (the run above has small ones).
    run cli 8 33554432 10 3
    OVERLAP=1 run cli 1000 91000 10 3
    run ui_state 5000 3
    run ui_window 2 10 20000
    run scale --quick
    run verify 3500 328204288 3
    run flush 500 10 3
    run durable 2000 8192 24 3
else
    run mirror
    run localfs
    run s3
    run s3_multipart
    run imap
    run disk_rest
    run disk_resume
    run disk_busy
    run speed_limit
    run webdav
    run cli
    # CPU per GB beside rclone's for large files too (and for small ones: 3000 of 64 KiB).
    run cli 32 67108864 10 3
    run cli 3000 65536 10 3
    OVERLAP=1 run cli 3500 91000 10 3
    run ui_state
    run ui_window
    run scale
    # A million files and photos of the Disk alone, beside its request floor; no mailbox of that size.
    run scale --disk-only
    run verify
    run flush
    run durable
fi

secs=$(($(date +%s) - t0))
if [ "$(uname)" = Darwin ]; then
    cores=$(sysctl -n hw.ncpu)
    mem=$(sysctl -n hw.memsize | awk '{printf "%.0f", $1 / 1073741824}')
    cpu=$(sysctl -n machdep.cpu.brand_string)
else
    cores=$(nproc)
    mem=$(awk '/MemTotal/ {printf "%.0f", $2 / 1048576}' /proc/meminfo)
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
fi

echo "Замеры $started$([ -n "$quick" ] && echo ", быстрый режим (--quick)"); ядер: $cores, памяти: $mem ГиБ ($cpu), $(uname -sr)."
echo "Средняя нагрузка в начале $load0, в конце $(load); замеры шли $((secs / 60)) мин $((secs % 60)) с."
echo "Отношение — наш / база в единицах строки (для «/с» больше — лучше, для «с» и «мс» — меньше)."
echo
echo "| замер | наш | база | отношение | пик памяти, МиБ |"
echo "|---|---|---|---|---|"
awk -F'\t' '{printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5}' "$BENCH_TSV"
if [ ${#failed[@]} -gt 0 ]; then
    echo
    echo "Не удались: ${failed[*]} (их отчёт выше, в стандартном потоке ошибок)."
    exit 1
fi
