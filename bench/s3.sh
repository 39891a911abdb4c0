#!/usr/bin/env bash
# Streams a generated object (2 GiB unless told otherwise) into the test S3 server — s3rver over
# TLS on loopback — with the bucket client's PutStream, several times, and in the same run lets
# curl upload a file of the same size to the same server as the baseline. Prints medians of the
# throughput, the ratio to curl and the peak resident memory of the client (/usr/bin/time -v).
#   bench/s3.sh [SIZE_BYTES] [RUNS]
# Needs node with tests/peers installed (scripts/deps.sh --test), curl and /usr/bin/time.
set -euo pipefail
cd "$(dirname "$0")/.."

size=${1:-2147483648}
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

truncate -s "$size" "$work/blob"  # the baseline's file: same size, read from the page cache

mib=$(awk -v s="$size" 'BEGIN {printf "%.0f", s/1048576}')

: >"$work/ours"; : >"$work/curl"; : >"$work/rss"; : >"$work/ratio"
for i in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$build/bench/s3_put_bench" "127.0.0.1:$port" bench obj "$size" >"$work/secs"
    secs=$(cat "$work/secs")
    awk -v s="$size" -v t="$secs" 'BEGIN {printf "%.1f\n", s/1048576/t}' >>"$work/ours"
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "%.1f\n", $2/1024}' "$work/time" >>"$work/rss"

    base=$(curl -sS --fail --cacert "$work/tls/ca.pem" -T "$work/blob" -H 'Expect:' \
        -H 'Content-Type: application/octet-stream' -o /dev/null -w '%{time_total}' \
        "https://127.0.0.1:$port/bench/base")
    awk -v s="$size" -v t="$base" 'BEGIN {printf "%.1f\n", s/1048576/t}' >>"$work/curl"
    awk -v a="$(tail -1 "$work/ours")" -v b="$(tail -1 "$work/curl")" 'BEGIN {printf "%.2f\n", a/b}' >>"$work/ratio"
    echo "прогон $i: клиент $(tail -1 "$work/ours") МиБ/с, пик RSS $(tail -1 "$work/rss") МиБ; curl $(tail -1 "$work/curl") МиБ/с" >&2
done

ours=$(median <"$work/ours")
curl=$(median <"$work/curl")
rss=$(median <"$work/rss")
peak=$(sort -g "$work/rss" | tail -1)
echo "Потоковая запись $mib МиБ в s3rver (TLS, loopback), медианы $runs прогонов:"
echo "  клиент бакета (PutStream): $ours МиБ/с, пик RSS $rss МиБ (наибольший $peak МиБ)"
echo "  curl -T того же размера:   $curl МиБ/с"
echo "  отношение клиент/curl:     $(median <"$work/ratio") (медиана отношений внутри прогонов)"
tsv_row "бакет: один объект $mib МиБ, МиБ/с (база — curl -T)" "$ours" "$curl" "$(median <"$work/ratio")" "$rss"
awk -v p="$peak" 'BEGIN {exit !(p < 64)}' || { echo "  пик памяти не меньше 64 МиБ" >&2; exit 1; }
