#!/usr/bin/env bash
# WebDAV source figures, medians of several runs, beside a baseline from the same run:
#   bench/webdav.sh [FILES] [FOLDERS] [RUNS]     (defaults: 20000 files, 2000 folders, 5 runs)
# A generated tree of FILES small files in FOLDERS folders is served on loopback with basic
# authentication by Apache mod_dav and then by `rclone serve webdav`. Against each server, each
# run lists the whole tree with our source (one process: wall time, listing time, peak memory)
# and with `rclone lsjson -R` (the baseline: wall time, peak memory), alternating.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-20000}
folders=${2:-2000}
runs=${3:-5}
. bench/rows.sh
build=$(bench_build build/webdav-bench)
for tool in /usr/bin/time rclone; do
    command -v "$tool" >/dev/null || { echo "Нужна программа $tool (Debian: пакеты time, rclone)" >&2; exit 1; }
done
[ -x /usr/sbin/apache2 ] || command -v httpd >/dev/null || { echo "Нужен Apache (Debian: пакет apache2-bin)" >&2; exit 1; }

bench_make "$build" webdav_bench
bin=$build/bench/webdav_bench

work=$(mktemp -d)
chmod 755 "$work"  # Apache started by root serves as "nobody"
server=
cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$server" ]; then wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

user=bench@yandex.ru
pass=bench-password-1
obscured=$(rclone obscure "$pass")
: >"$work/rclone.conf"
"$bin" tree "$work/tree" "$files" "$folders"


echo "tree: $files files in $folders folders; median of $runs runs"
for kind in apache rclone; do
    mkfifo "$work/in_$kind"
    "$bin" serve "$kind" "$work/tree" "$user" "$pass" <"$work/in_$kind" >"$work/base_$kind" &
    server=$!
    exec 3>"$work/in_$kind"
    for _ in $(seq 600); do [ -s "$work/base_$kind" ] && break; sleep 0.1; done
    base=$(cat "$work/base_$kind")
    [ -n "$base" ] || { echo "$kind did not start" >&2; exit 1; }

    # One unmeasured listing each: the servers' caches of the tree are warm for both sides.
    "$bin" list "$base" "$user" "$pass" >/dev/null
    : >"$work/ours"; : >"$work/ours_list"; : >"$work/ours_rss"; : >"$work/rc"; : >"$work/rc_rss"
    for _ in $(seq "$runs"); do
        t0=$(now)
        /usr/bin/time -v -o "$work/time" "$bin" list "$base" "$user" "$pass" >"$work/out"
        t1=$(now)
        read -r n list_s <"$work/out"
        [ "$n" = "$files" ] || { echo "$kind: listed $n of $files files" >&2; exit 1; }
        awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b-a}' >>"$work/ours"
        echo "$list_s" >>"$work/ours_list"
        peak_mib "$work/time" >>"$work/ours_rss"

        t0=$(now)
        /usr/bin/time -v -o "$work/time" rclone lsjson -R --files-only --config "$work/rclone.conf" :webdav: \
            --webdav-url "$base" --webdav-user "$user" --webdav-pass "$obscured" >"$work/lsjson"
        t1=$(now)
        n=$(grep -c '^{' "$work/lsjson" || true)
        [ "$n" = "$files" ] || { echo "$kind: rclone lsjson listed $n of $files files" >&2; exit 1; }
        awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b-a}' >>"$work/rc"
        peak_mib "$work/time" >>"$work/rc_rss"
    done
    exec 3>&-
    wait "$server"
    server=

    o=$(median <"$work/ours"); r=$(median <"$work/rc")
    echo "$kind:"
    echo "  ours: $o s (listing alone $(median <"$work/ours_list") s), peak memory $(median <"$work/ours_rss") MiB"
    echo "  rclone lsjson -R: $r s, peak memory $(median <"$work/rc_rss") MiB"
    echo "  ours / rclone (wall time): $(awk -v a="$o" -v b="$r" 'BEGIN {printf "%.2f", a/b}')"
    tsv_row "WebDAV ($kind): листинг $files файлов в $folders папках, с (база — rclone lsjson -R)" \
        "$o" "$r" "$(awk -v a="$o" -v b="$r" 'BEGIN {printf "%.2f", a/b}')" "$(median <"$work/ours_rss")"
done
