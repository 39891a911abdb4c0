#!/usr/bin/env bash
# One large object into the test S3 server — s3rver over TLS on loopback — in parts of 16 MiB
# (as objects above 5 GiB go), beside the same object as one streamed upload in the same run
# (the baseline), both through the bucket client's PutStream; then three large objects in parts
# at once, whose part buffers share one budget. Prints medians of the throughput, their ratio,
# CPU time and the peak resident memory of the client (/usr/bin/time -v).
#   bench/s3_multipart.sh [SIZE_BYTES] [RUNS]
# SIZE defaults to 4 GiB (a single upload takes at most 5 GiB); the three objects are SIZE/4 each.
# Needs node with tests/peers installed (scripts/deps.sh --test) and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-4294967296}
runs=${2:-3}
. bench/rows.sh
build=$(bench_build build/s3/bench)

bench_make "$build" s3_put_bench

. bench/s3rver.sh
work=$(mktemp -d)
cleanup() {
    s3rver_stop
    rm -rf "$work"
}
trap cleanup EXIT
s3rver_start "$work"

mib=$(awk -v s="$size" 'BEGIN {printf "%.0f", s/1048576}')
third=$((size / 4))

# One upload: MiB/s, CPU seconds and peak MiB appended to $work/<name>.{rate,cpu,rss}. For the
# object in parts also the rate without s3rver's own assembly at the end (it rewrites every part
# into one file, which a real service does not): that starts when the object's file appears.
measure() {  # name mode size objects
    /usr/bin/time -v -o "$work/time" "$build/bench/s3_put_bench" "127.0.0.1:$port" bench "obj-$1" "$3" "$2" \
        >"$work/out" &
    local client=$! assembling=
    while kill -0 "$client" 2>/dev/null; do
        if [ "$2" = parts ] && [ -z "$assembling" ] &&
            [ -n "$(find "$work/data/bench" -maxdepth 1 -name "obj-$1.*object*" 2>/dev/null | head -1)" ]; then
            assembling=$(now)
        fi
        sleep 0.05
    done
    wait "$client"
    local ended
    ended=$(now)
    secs=$(head -1 "$work/out")
    awk -v s="$3" -v n="$4" -v t="$secs" 'BEGIN {printf "%.1f\n", n*s/1048576/t}' >>"$work/$1.rate"
    if [ -n "$assembling" ]; then
        awk -v s="$3" -v t="$secs" -v a="$assembling" -v e="$ended" \
            'BEGIN {printf "%.1f\n", s/1048576/(t-(e-a))}' >>"$work/$1.sent"
        awk -v a="$assembling" -v e="$ended" 'BEGIN {printf "%.1f\n", e-a}' >>"$work/$1.asm"
    fi
    cpu_s "$work/time" >>"$work/$1.cpu"
    peak_mib "$work/time" >>"$work/$1.rss"
    [ "$2" = parts3 ] && awk 'NR == 2 {printf "%.1f\n", $1/1048576}' "$work/out" >>"$work/$1.held"
    rm -rf "$work/data/bench/"*  # s3rver's copies; the disk is not what is measured
}

: >"$work/ratio"
for i in $(seq "$runs"); do
    # Alternate the order, so that neither always runs on a warmer machine.
    if [ $((i % 2)) -eq 1 ]; then
        measure single single "$size" 1
        measure parts parts "$size" 1
    else
        measure parts parts "$size" 1
        measure single single "$size" 1
    fi
    measure three parts3 "$third" 3
    awk -v a="$(tail -1 "$work/parts.rate")" -v b="$(tail -1 "$work/single.rate")" 'BEGIN {printf "%.2f\n", a/b}' \
        >>"$work/ratio"
    awk -v a="$(tail -1 "$work/parts.sent")" -v b="$(tail -1 "$work/single.rate")" 'BEGIN {printf "%.2f\n", a/b}' \
        >>"$work/sentratio"
    echo "прогон $i: частями $(tail -1 "$work/parts.rate") МиБ/с (пик $(tail -1 "$work/parts.rss") МиБ)," \
        "без сборки s3rver $(tail -1 "$work/parts.sent") МиБ/с, сборка $(tail -1 "$work/parts.asm") с;" \
    "одной загрузкой $(tail -1 "$work/single.rate") МиБ/с (пик $(tail -1 "$work/single.rss") МиБ);" \
        "три сразу $(tail -1 "$work/three.rate") МиБ/с (пик $(tail -1 "$work/three.rss") МиБ," \
        "бюджет частей держал $(tail -1 "$work/three.held") МиБ)" >&2
done

echo "Один объект $mib МиБ в s3rver (TLS, loopback), медианы $runs прогонов:"
echo "  частями по 16 МиБ:       $(median <"$work/parts.rate") МиБ/с, CPU $(median <"$work/parts.cpu") с, пик RSS $(median <"$work/parts.rss") МиБ"
echo "  одной загрузкой (база):  $(median <"$work/single.rate") МиБ/с, CPU $(median <"$work/single.cpu") с, пик RSS $(median <"$work/single.rss") МиБ"
echo "  отношение частями/одной: $(median <"$work/ratio") (медиана отношений внутри прогонов)"
echo "  без сборки объекта в s3rver ($(median <"$work/parts.asm") с): частями $(median <"$work/parts.sent") МиБ/с," \
    "отношение $(median <"$work/sentratio")"
echo "Три объекта по $((third / 1048576)) МиБ частями сразу: $(median <"$work/three.rate") МиБ/с," \
    "пик RSS $(median <"$work/three.rss") МиБ (наибольший $(sort -g "$work/three.rss" | tail -1) МиБ)," \
    "бюджет частей 256 МиБ держал не больше $(sort -g "$work/three.held" | tail -1) МиБ"
tsv_row "бакет: один объект $mib МиБ частями, МиБ/с (база — одной загрузкой)" "$(median <"$work/parts.rate")" \
    "$(median <"$work/single.rate")" "$(median <"$work/ratio")" "$(median <"$work/parts.rss")"
# The budget is the promise: three objects at once stay within it, with the program's own
# memory beside it.
awk -v p="$(sort -g "$work/three.rss" | tail -1)" 'BEGIN {exit !(p < 256 + 64)}' ||
    { echo "  пик памяти трёх загрузок не меньше 320 МиБ" >&2; exit 1; }
