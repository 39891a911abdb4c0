#!/usr/bin/env bash
# Mail source figures, medians of several runs, beside a baseline from the same run:
#   bench/imap.sh [COUNT] [RUNS]        (defaults: 20000 messages, 3 runs)
# A private Dovecot serves a generated mailbox of COUNT messages (1-16 KiB, five folders)
# over TLS on loopback. Each run: our source lists the mailbox, then opens and reads every
# message with 4 workers (bytes are discarded) - listing time, messages per second, peak
# memory; then mbsync (Debian: isync) pulls the same mailbox into an empty Maildir.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-20000}
runs=${2:-3}
build=build/imap/bench
for tool in /usr/bin/time mbsync dovecot; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "Нужна программа $tool (Debian: пакеты time, isync, dovecot-imapd)" >&2; exit 1; }
done

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target imap_bench -j2 >/dev/null
bin=$build/bench/imap_bench

work=$(mktemp -d)
server=
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$bin" serve "$count" >"$work/info" &
server=$!
for _ in $(seq 600); do [ -s "$work/info" ] && break; sleep 0.1; done
read -r host port user pass ca <"$work/info"
export BENCH_CA=$ca

# No flush per message: our side discards what it reads, so the disk stays out of both figures.
cat >"$work/mbsyncrc" <<CONF
FSync no

IMAPAccount bench
Host $host
Port $port
User $user
Pass $pass
SSLType IMAPS
CertificateFile $ca

IMAPStore far
Account bench

MaildirStore near
Path $work/mb/
Inbox $work/mb/INBOX
SubFolders Verbatim

Channel pull
Far :far:
Near :near:
Patterns *
Create Near
Sync Pull
SyncState *
CONF

median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }
peak_mib() { awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "%.1f\n", $2/1024}' "$1"; }

# The server builds its indexes on first sight of the mailbox: not part of any figure.
"$bin" read "$host:$port" "$user" "$pass" 4 >/dev/null

: >"$work/list"; : >"$work/ours"; : >"$work/ours_all"; : >"$work/rss"; : >"$work/mbsync"; : >"$work/mbsync_rss"
for _ in $(seq "$runs"); do
    /usr/bin/time -v -o "$work/time" "$bin" read "$host:$port" "$user" "$pass" 4 >"$work/out"
    read -r n bytes list_s read_s <"$work/out"
    [ "$n" = "$count" ] || { echo "listed $n of $count messages" >&2; exit 1; }
    echo "$list_s" >>"$work/list"
    awk -v n="$n" -v t="$read_s" 'BEGIN {printf "%.0f\n", n/t}' >>"$work/ours"
    awk -v n="$n" -v a="$list_s" -v b="$read_s" 'BEGIN {printf "%.0f\n", n/(a+b)}' >>"$work/ours_all"
    peak_mib "$work/time" >>"$work/rss"

    rm -rf "$work/mb"; mkdir -p "$work/mb"
    t0=$(date +%s.%N)
    /usr/bin/time -v -o "$work/mtime" mbsync -q -c "$work/mbsyncrc" pull
    t1=$(date +%s.%N)
    got=$(find "$work/mb" -type f -path '*/cur/*' -o -type f -path '*/new/*' | wc -l)
    [ "$got" = "$count" ] || { echo "mbsync stored $got of $count messages" >&2; exit 1; }
    awk -v n="$count" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.0f\n", n/(b-a)}' >>"$work/mbsync"
    peak_mib "$work/mtime" >>"$work/mbsync_rss"
done

o=$(median <"$work/ours_all"); m=$(median <"$work/mbsync")
echo "mailbox: $count messages, $((bytes / 1048576)) MiB; median of $runs runs"
echo "  listing: $(median <"$work/list") s"
echo "  reading with 4 workers: $(median <"$work/ours") messages/s; listing + reading: $o messages/s"
echo "  peak memory: ours $(median <"$work/rss") MiB, mbsync $(median <"$work/mbsync_rss") MiB"
echo "  mbsync into a Maildir: $m messages/s"
echo "  ours (listing + reading) / mbsync: $(awk -v a="$o" -v b="$m" 'BEGIN {printf "%.2f", a/b}')"
