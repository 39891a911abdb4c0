#!/usr/bin/env bash
# Figures of the local folder store, each beside a baseline from the same run (medians):
#  (a) what flushing costs: COUNT small files (2 KiB) through PutStream with the flush to the
#      device and without it, written by one task and by 4 at once (the mail workers);
#  (b) streaming a generated object (2 GiB unless told otherwise) into the folder: throughput
#      and peak resident memory (/usr/bin/time -v), against cp of a same-size file into the same
#      folder, plain and followed by sync of the copy;
#  (c) what a call through the store's own calls costs (they can be failed by a layer tests
#      install; the program installs none) against the same call made directly: fstat, ns/call.
#   bench/localfs.sh [COUNT] [BIG_BYTES] [RUNS] [FOLDER]
# FOLDER (a fresh one below the system's temporary folder unless told) should be on the disk
# to measure; everything written there is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-10000}
size=${2:-2147483648}
runs=${3:-3}
base=${4:-${TMPDIR:-/tmp}}
. bench/rows.sh
build=$(bench_build build/localfs/release)

bench_make "$build" localfs_bench
bin=$build/bench/localfs_bench

work=$(mktemp -d "$base/localfs-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a/b}'; }

echo "(a) $count files of 2 KiB, files/s, median of $runs"
for writers in 1 4; do
    : >"$work/sync"; : >"$work/nosync"
    for _ in $(seq "$runs"); do
        for mode in sync nosync; do
            mkdir "$work/d"
            "$bin" small "$work/d" "$count" 2048 "$mode" "$writers" >>"$work/$mode"
            rm -rf "$work/d"
        done
    done
    s=$(median <"$work/sync"); n=$(median <"$work/nosync")
    echo "  writers=$writers  flushed: $s  unflushed: $n  flushed/unflushed: $(ratio "$s" "$n")"
    tsv_row "папка: $count файлов по 2 КиБ, задач $writers, файлов/с (база — без сброса на устройство)" \
        "$s" "$n" "$(ratio "$s" "$n")" "—"
done

mib=$(awk -v s="$size" 'BEGIN {printf "%.0f", s/1048576}')
echo "(b) one object of $mib MiB, MiB/s, median of $runs"
: >"$work/ours"; : >"$work/rss"; : >"$work/cp"; : >"$work/cpsync"
head -c "$size" /dev/urandom >"$work/src.bin"
sync
for _ in $(seq "$runs"); do
    mkdir "$work/d"
    /usr/bin/time -v -o "$work/time" "$bin" big "$work/d" "$size" >"$work/secs"
    awk -v s="$size" -v t="$(cat "$work/secs")" 'BEGIN {printf "%.1f\n", s/1048576/t}' >>"$work/ours"
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "%.1f\n", $2/1024}' "$work/time" >>"$work/rss"
    rm -rf "$work/d"
    sync
    t0=$(date +%s.%N); cp "$work/src.bin" "$work/copy.bin"; t1=$(date +%s.%N)
    sync "$work/copy.bin"; t2=$(date +%s.%N)
    awk -v s="$size" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", s/1048576/(b-a)}' >>"$work/cp"
    awk -v s="$size" -v a="$t0" -v b="$t2" 'BEGIN {printf "%.1f\n", s/1048576/(b-a)}' >>"$work/cpsync"
    rm -f "$work/copy.bin"
    sync
done
o=$(median <"$work/ours"); c=$(median <"$work/cp"); cs=$(median <"$work/cpsync")
echo "  PutStream (flushed): $o  cp: $c  cp+sync: $cs"
echo "  PutStream/cp: $(ratio "$o" "$c")  PutStream/(cp+sync): $(ratio "$o" "$cs")  peak RSS: $(median <"$work/rss") MiB"
tsv_row "папка: один объект $mib МиБ со сбросом, МиБ/с (база — cp и sync)" "$o" "$cs" "$(ratio "$o" "$cs")" \
    "$(median <"$work/rss")"

echo "(c) fstat through the store's calls and directly, ns per call, median of $runs"
: >"$work/ours"; : >"$work/direct"
for _ in $(seq "$runs"); do
    read -r o d < <("$bin" calls "$work" 2000000)
    echo "$o" >>"$work/ours"; echo "$d" >>"$work/direct"
done
o=$(median <"$work/ours"); d=$(median <"$work/direct")
echo "  through the store: $o  direct: $d  ratio: $(ratio "$o" "$d")"
tsv_row "папка: вызов fstat через вызовы хранилища, нс (база — напрямую)" "$o" "$d" "$(ratio "$o" "$d")" "—"
