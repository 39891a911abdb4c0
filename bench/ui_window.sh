#!/usr/bin/env bash
# The built window as a page sees it, against the test peers, each figure beside a trivial
# cpp-httplib server (and `sleep` for idle CPU) measured in the same run: "/api/state" latency
# (median and 99th percentile) at one request a second from three pages and at 200 requests a
# second while one of three accounts copies; the window's idle CPU time per minute with one
# page asking once a second; its peak resident memory. Medians of ROUNDS rounds of SECONDS.
#   bench/ui_window.sh [ROUNDS] [SECONDS] [FILES]
# The peers' fixture comes with the tests, so this script keeps a build folder of its own with
# them (BENCH_BUILD is not used); BUILD=<folder> uses an already configured one instead.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-3}
seconds=${2:-20}
files=${3:-30000}
. bench/rows.sh
dir=${BUILD:-build/ui-window-bench}

if [ -z "${BUILD:-}" ]; then
    launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=ON "${launcher[@]}" >/dev/null
fi
cmake --build "$dir" --target ui_window_bench stashwell -j 2 >/dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$dir/bench/ui_window_bench" "$rounds" "$seconds" "$files" >"$out"
cat "$out"
key() { sed -n "s/^$1=//p" "$out"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "—" }'; }
peak=$(($(key window_peak_kib) / 1024))
tsv_row "окно: «/api/state», три страницы раз в секунду во время копии, медиана, мс (99-й процентиль $(key state_3pages_1s_p99_ms) мс, у базы $(key baseline_3pages_1s_p99_ms) мс; база — простейший сервер cpp-httplib)" \
    "$(key state_3pages_1s_median_ms)" "$(key baseline_3pages_1s_median_ms)" \
    "$(ratio "$(key state_3pages_1s_median_ms)" "$(key baseline_3pages_1s_median_ms)")" "$peak"
tsv_row "окно: «/api/state», 200 запросов в секунду во время копии, медиана, мс (99-й процентиль $(key state_200s_p99_ms) мс, у базы $(key baseline_200s_p99_ms) мс)" \
    "$(key state_200s_median_ms)" "$(key baseline_200s_median_ms)" \
    "$(ratio "$(key state_200s_median_ms)" "$(key baseline_200s_median_ms)")" "$peak"
tsv_row "окно в простое, одна страница раз в секунду: процессор за минуту, с (у \`sleep\` — $(key sleep_cpu_s_per_min) с; пик памяти в простое $(($(key window_idle_peak_kib) / 1024)) МиБ)" \
    "$(key idle_cpu_s_per_min)" "$(key baseline_idle_cpu_s_per_min)" \
    "$(ratio "$(key idle_cpu_s_per_min)" "$(key baseline_idle_cpu_s_per_min)")" "$peak"
