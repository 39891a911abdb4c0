#!/usr/bin/env bash
# Mirror engine figures, medians of several runs, each beside a baseline from the same run:
#   bench/mirror.sh [COUNT] [GIB] [FILES]   (defaults 200000, 4 and 3500; RUNS=5 for more runs)
# 1. COUNT (200,000) objects of 1 KiB from memory into two destinations that keep only counts,
#    against a plain read-and-discard loop over the same objects; beside it the same run with
#    nothing copied, which shows how much of it is listing and planning.
# 2. One generated object of GIB (4) GiB into two discarding destinations, against a plain
#    read-and-discard loop over the same bytes; peak resident memory must stay under 64 MiB.
# 3. FILES (3,500) objects of 88 KiB, Disk-like, into two destinations with their listed MD5
#    proven while copying, against the same copy without a listed MD5 (CPU seconds, five
#    alternating rounds in one process). The engine alone: memory source, counting destinations,
#    so this is the digest's whole cost with nothing else to hide it.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-3}
count=${1:-200000}
gib=${2:-4}
files=${3:-3500}
. bench/rows.sh
dir=$(bench_build build/bench)
[ -x /usr/bin/time ] || { echo "Нужна программа /usr/bin/time (Debian: пакет time)" >&2; exit 1; }

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" --target bench_mirror -j 2 >/dev/null
bin=$dir/bench/bench_mirror

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Peak resident memory of one run in KiB, from /usr/bin/time's report.
peak_kib() {
    if [ "$(uname)" = Darwin ]; then
        awk '/maximum resident set size/ {print int($1 / 1024)}' "$1"
    else
        awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$1"
    fi
}

measure() { # mode size
    local flag=-v
    [ "$(uname)" = Darwin ] && flag=-l
    for i in $(seq "$runs"); do
        /usr/bin/time "$flag" -o "$tmp/$1.$i.time" "$bin" "$1" "$2" >"$tmp/$1.$i.out"
        echo "peak_kib=$(peak_kib "$tmp/$1.$i.time")" >>"$tmp/$1.$i.out"
    done
}

median() { # mode key
    for i in $(seq "$runs"); do sed -n "s/^$2=//p" "$tmp/$1.$i.out"; done |
        sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
}

measure many "$count"
measure big "$gib"
measure digest "$files"

big_peak=$(median big peak_kib)
echo "Медианы $runs прогонов; отношение = скорость зеркала / скорость простого чтения в том же прогоне."
echo
echo "1. $(median many objects) объектов по 1 KiB в два назначения"
echo "   зеркало:         $(median many mirror_objects_per_s) объектов/с"
echo "   простое чтение:  $(median many baseline_objects_per_s) объектов/с"
echo "   отношение:       $(median many ratio)"
echo "   только список и план, без копирования: $(median many plan_objects_per_s) объектов/с"
echo "   пик памяти:      $(($(median many peak_kib) / 1024)) MiB"
echo
echo "2. Один объект $(( $(median big bytes) >> 30 )) GiB в два назначения"
echo "   зеркало:         $(median big mirror_mib_per_s) MiB/s"
echo "   простое чтение:  $(median big baseline_mib_per_s) MiB/s"
echo "   отношение:       $(median big ratio)"
echo "   пик памяти:      $((big_peak / 1024)) MiB (предел 64 MiB)"

echo
echo "3. $(median digest objects) объектов по $(median digest object_kib) KiB в два назначения, с MD5 из списка и без"
echo "   с проверкой MD5: $(median digest digest_cpu_s) с CPU ($(median digest digest_wall_s) с)"
echo "   без проверки:    $(median digest plain_cpu_s) с CPU ($(median digest plain_wall_s) с)"
echo "   отношение CPU:   $(median digest cpu_ratio)"

tsv_row "движок: $(median many objects) объектов по 1 КиБ в два назначения, объектов/с" \
    "$(median many mirror_objects_per_s)" "$(median many baseline_objects_per_s)" "$(median many ratio)" \
    "$(($(median many peak_kib) / 1024))"
tsv_row "движок: один объект $(( $(median big bytes) >> 30 )) ГиБ в два назначения, МиБ/с" \
    "$(median big mirror_mib_per_s)" "$(median big baseline_mib_per_s)" "$(median big ratio)" "$((big_peak / 1024))"

tsv_row "движок: проверка MD5 при копировании, $(median digest objects) объектов по $(median digest object_kib) КиБ, с CPU (база: без MD5)" \
    "$(median digest digest_cpu_s)" "$(median digest plain_cpu_s)" "$(median digest cpu_ratio)" \
    "$(($(median digest peak_kib) / 1024))"

if [ "$big_peak" -ge $((64 * 1024)) ]; then
    echo "Пик памяти при большом объекте превысил 64 MiB" >&2
    exit 1
fi
