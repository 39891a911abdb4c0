#!/usr/bin/env bash
# The check of a copy (-verify) over COUNT Disk files of BYTES in all lying in a folder: the
# check hashes every file (several at once) against the listing's MD5s. Beside it, in the same
# run and over the same files, md5sum of all of them in one process. Both read from the page
# cache (the files were just written) unless DROP=1 and we are root, then from the drive.
# Medians of RUNS, wall and CPU time, our peak memory.
#   bench/verify.sh [COUNT] [BYTES] [RUNS] [FOLDER]
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-3500}
bytes=${2:-328204288}  # 313 MiB
runs=${3:-5}
base=${4:-${TMPDIR:-/tmp}}
. bench/rows.sh
build=$(bench_build build/verify-bench/release)

bench_make "$build" verify_bench
bin=$build/bench/verify_bench

work=$(mktemp -d "$base/verify-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/copy"
"$bin" gen "$work/copy" "$count" "$bytes"
sync

drop() { if [ "${DROP:-0}" = 1 ] && [ "$(id -u)" = 0 ]; then sync; echo 3 >/proc/sys/vm/drop_caches; fi; }

: >"$work/ours"; : >"$work/ours_cpu"; : >"$work/rss"; : >"$work/md5sum"; : >"$work/md5sum_cpu"
for _ in $(seq "$runs"); do
    drop
    t0=$(now)
    /usr/bin/time -v -o "$work/time.md5sum" \
        sh -c 'cd "$1" && find disk -type f -print0 | xargs -0 md5sum >/dev/null' _ "$work/copy"
    t1=$(now)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b-a}' >>"$work/md5sum"
    cpu_s "$work/time.md5sum" >>"$work/md5sum_cpu"
    drop
    /usr/bin/time -v -o "$work/time.ours" "$bin" check "$work/copy" >>"$work/ours"
    cpu_s "$work/time.ours" >>"$work/ours_cpu"
    peak_mib "$work/time.ours" >>"$work/rss"
done
o=$(median <"$work/ours"); m=$(median <"$work/md5sum")
oc=$(median <"$work/ours_cpu"); mc=$(median <"$work/md5sum_cpu"); rss=$(median <"$work/rss")
mib=$(awk -v b="$bytes" 'BEGIN {printf "%.0f", b/1048576}')
speed() { awk -v b="$bytes" -v t="$1" 'BEGIN {printf "%.0f", b/1048576/t}'; }
ratio=$(awk -v o="$o" -v m="$m" 'BEGIN {printf "%.2f", m/o}')
echo "Проверка копии: $count файлов, $mib МиБ в папке; медианы $runs прогонов"
echo "  проверка: $o с, $(speed "$o") МиБ/с (ЦП $oc с); md5sum: $m с, $(speed "$m") МиБ/с (ЦП $mc с);" \
    "скорость проверки / md5sum: $ratio; пик памяти $rss МиБ"
tsv_row "проверка копии: $count файлов ($mib МиБ) в папке, МиБ/с (база — md5sum тех же файлов; ЦП $oc с против $mc с)" \
    "$(speed "$o")" "$(speed "$m")" "$ratio" "$rss"
