#!/usr/bin/env bash
# Disk REST listing figures, medians of several runs:
#   bench/disk_rest.sh [FILES] [PHOTOS] [DELAY_MS] [RUNS]   (defaults: 100000, 20000, 2, 5)
# The scripted Disk API on loopback answers every request after DELAY_MS. Each run lists
# FILES plain files (pages of 1000) plus PHOTOS photos of the unlimited area (one metadata
# lookup each, 24 at a time), then lists again in the same process, where the photos' metadata
# comes from the process-wide cache. Each time is printed beside its floor: the requests that
# must follow one another times the delay (the pages, the account, the slice, then the lookups
# in rounds of 24); the baseline of the same run fetches the plain listing's pages raw, without
# decoding them. Peak memory covers the fake server too, which lives in the same process.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-100000}
photos=${2:-20000}
delay=${3:-2}
runs=${4:-5}
. bench/rows.sh
build=$(bench_build build/disk-rest-bench)
command -v /usr/bin/time >/dev/null || { echo "Нужна программа /usr/bin/time (Debian: пакет time)" >&2; exit 1; }

bench_make "$build" disk_rest_bench
bin=$build/bench/disk_rest_bench

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$bin" "$files" "$photos" "$delay" >"$work/out"
    awk '/^first_ms/ {print $2 > "'"$work"'/f"; print $4 > "'"$work"'/ff"; print $6 > "'"$work"'/fr"}
         /^second_ms/ {print $2 > "'"$work"'/s"; print $4 > "'"$work"'/sf"; print $6 > "'"$work"'/sr"}
         /^raw_pages_ms/ {print $2 > "'"$work"'/r"; print $4 > "'"$work"'/rr"}
         /^requests/ {print $2, $3 > "'"$work"'/req"}' "$work/out"
    for k in f ff fr s sf sr r rr; do cat "$work/$k" >>"$work/all_$k"; done
    awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "%.1f\n", $2/1024}' "$work/time" >>"$work/all_rss"
done

read -r req1 req2 <"$work/req"
echo "Disk REST listing: $files files + $photos photos, ${delay} ms per request; median of $runs runs"
echo "  first listing:  $(median <"$work/all_f") ms for $req1 requests; floor $(median <"$work/all_ff") ms; ratio $(median <"$work/all_fr")"
echo "  second listing (metadata cached): $(median <"$work/all_s") ms for $req2 requests; floor $(median <"$work/all_sf") ms; ratio $(median <"$work/all_sr")"
echo "  baseline, the same pages fetched raw without decoding: $(median <"$work/all_r") ms; second listing / baseline $(median <"$work/all_rr")"
echo "  second / first: $(awk -v a="$(median <"$work/all_s")" -v b="$(median <"$work/all_f")" 'BEGIN {printf "%.3f", a/b}')"
echo "  peak memory (source and fake in one process): $(median <"$work/all_rss") MiB"
rss=$(median <"$work/all_rss")
tsv_row "Диск REST: листинг $files файлов и $photos фото, $delay мс на запрос, мс (база — граница запросов)" \
    "$(median <"$work/all_f")" "$(median <"$work/all_ff")" "$(median <"$work/all_fr")" "$rss (с сервером)"
tsv_row "Диск REST: второй листинг, сведения из кэша, мс (база — сырые страницы)" \
    "$(median <"$work/all_s")" "$(median <"$work/all_r")" "$(median <"$work/all_rr")" "$rss (с сервером)"
