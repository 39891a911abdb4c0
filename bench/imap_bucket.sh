#!/usr/bin/env bash
# How many workers the mail stage needs once the mail source keeps its connections busy:
#   bench/imap_bucket.sh [COUNT] [ROUND_TRIP_MS] [WORKERS...]   (defaults: 2000, 20, "4 8 16")
# A private Dovecot with COUNT generated messages and the test S3 server (s3rver over TLS),
# both behind the latency proxy of the tests (half the round trip each way). For each number
# of workers the mirror engine copies the whole mailbox into an empty place of the bucket,
# PUT by PUT; printed are messages per second, wall and CPU time. Beside them, in the same
# run: our source reading the same mailbox through the same proxy without writing anywhere.
# Needs dovecot-imapd, time and node with tests/peers installed (scripts/deps.sh --test).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-2000}
trip=${2:-20}
shift $(($# < 2 ? $# : 2))
workers=${*:-"4 8 16"}
. bench/rows.sh
build=$(bench_build build/imap/bench)
launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target imap_bench -j2 >/dev/null
bin=$build/bench/imap_bench

work=$(mktemp -d)
pids=()
cleanup() {
    exec 7>&- 2>/dev/null || true
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
waitfor() { for _ in $(seq 600); do [ -s "$1" ] && return; sleep 0.1; done; echo "$2 did not start" >&2; exit 1; }

"$bin" serve "$count" >"$work/info" &
pids+=($!)
waitfor "$work/info" Dovecot
read -r host port user pass ca <"$work/info"
export BENCH_CA=$ca

mkfifo "$work/in"
# s3rver stops when its standard input closes; it serves with the same certificate as Dovecot.
node --openssl-legacy-provider tests/peers/s3rver_start.js "$work/data" "$(dirname "$ca")" bench \
    <"$work/in" >"$work/s3port" &
pids+=($!)
exec 7>"$work/in"
waitfor "$work/s3port" s3rver
s3port=$(head -1 "$work/s3port")

"$bin" proxy "$port" $((trip / 2)) >"$work/p1" &
pids+=($!)
"$bin" proxy "$s3port" $((trip / 2)) >"$work/p2" &
pids+=($!)
waitfor "$work/p1" proxy
waitfor "$work/p2" proxy
imap=$host:$(cat "$work/p1")
s3=127.0.0.1:$(cat "$work/p2")

"$bin" read "$host:$port" "$user" "$pass" 4 >/dev/null  # Dovecot builds its indexes

echo "mailbox: $count messages; round trip $trip ms to the mail server and to the bucket"
/usr/bin/time -v -o "$work/time" "$bin" read "$imap" "$user" "$pass" 4 >"$work/out"
read -r n _ list_s read_s <"$work/out"
printf '  %-34s %6.0f msg/s  wall %6.2f s  cpu %s s\n' "reading only, 4 workers" \
    "$(awk -v n="$n" -v a="$list_s" -v b="$read_s" 'BEGIN {print n/(a+b)}')" \
    "$(awk -v a="$list_s" -v b="$read_s" 'BEGIN {print a+b}')" "$(cpu_s "$work/time")"
for w in $workers; do
    /usr/bin/time -v -o "$work/time" "$bin" copy "$imap" "$user" "$pass" "$s3" bench "w$w/" "$w" >"$work/out"
    read -r copied secs <"$work/out"
    [ "$copied" = "$count" ] || { echo "copied $copied of $count" >&2; exit 1; }
    printf '  %-34s %6.0f msg/s  wall %6.2f s  cpu %s s\n' "into the bucket, $w workers" \
        "$(awk -v n="$copied" -v t="$secs" 'BEGIN {print n/t}')" "$secs" "$(cpu_s "$work/time")"
done
