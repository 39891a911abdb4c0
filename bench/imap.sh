#!/usr/bin/env bash
# Mail source figures, medians of several runs, beside a baseline from the same run:
#   bench/imap.sh [COUNT] [RUNS] [ROUND_TRIPS_MS]   (defaults: 5000 messages, 3 runs, "0 20 50 100")
# A private Dovecot serves a generated mailbox of COUNT messages (1-16 KiB, five folders)
# over TLS on loopback. For each round trip in ROUND_TRIPS_MS (0 is plain loopback, more puts
# the latency proxy of the tests between client and server, half of it each way) each run
# measures: our source listing the mailbox, then reading every message with 4 workers in the
# engine's order, announced beforehand (bytes are discarded); the same without the
# announcement, one fetch per worker at a time, as the source read before (only up to 20 ms:
# farther away it takes minutes; SINGLE=1 runs it at every round trip); then mbsync
# (Debian: isync) pulling the same mailbox into an empty Maildir; and the whole program,
# `stashwell -cli -only mail`, copying it into an empty folder on tmpfs (/dev/shm: the device
# stays out, as with mbsync, which is told not to flush; BEFORE=another build of the program is
# measured beside it in each run). Wall time, CPU time (user +
# system) and peak memory of each process, and for ours the round trips the listing took and
# those until the first message was open (its time divided by the round trip).
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-5000}
runs=${2:-3}
trips=${3:-"0 20 50 100"}
. bench/rows.sh
build=$(bench_build build/imap/bench)
for tool in /usr/bin/time mbsync dovecot; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
        { echo "Нужна программа $tool (Debian: пакеты time, isync, dovecot-imapd)" >&2; exit 1; }
done

launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
# PROGRAM names another build of the program to measure; by default it is built here.
program=${PROGRAM:-$build/stashwell}
cmake --build "$build" --target imap_bench $([ -n "${PROGRAM:-}" ] || echo stashwell) -j2 >/dev/null
bin=$build/bench/imap_bench

work=$(mktemp -d)
shm=$(mktemp -d "${SHM:-/dev/shm}/imap-bench.XXXXXX")
mkdir -p "$work/home"
server=
proxy=
stop() { if [ -n "$1" ]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi; }
cleanup() {
    stop "$proxy"
    stop "$server"
    rm -rf "$work" "$shm"
}
trap cleanup EXIT

"$bin" serve "$count" >"$work/info" &
server=$!
for _ in $(seq 600); do [ -s "$work/info" ] && break; sleep 0.1; done
read -r host port user pass ca <"$work/info"
export BENCH_CA=$ca

# No flush per message: our side discards what it reads, so the disk stays out of both figures.
mbsyncrc() {
    cat <<CONF
FSync no

IMAPAccount bench
Host $host
Port $1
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
}

wall_s() { awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f\n", s}' "$1"; }

# The server builds its indexes on first sight of the mailbox: not part of any figure.
"$bin" read "$host:$port" "$user" "$pass" 4 >/dev/null

# One of ours: NAME, then the environment for the reader.
ours() {
    local name=$1 target=$2
    shift 2
    env "$@" /usr/bin/time -v -o "$work/time" "$bin" read "$target" "$user" "$pass" 4 >"$work/out"
    read -r n bytes list_s read_s first_s <"$work/out"
    [ "$n" = "$count" ] || { echo "listed $n of $count messages" >&2; exit 1; }
    echo "$list_s" >>"$work/$name.list"
    echo "$first_s" >>"$work/$name.first"
    awk -v n="$n" -v a="$list_s" -v b="$read_s" 'BEGIN {printf "%.0f\n", n/(a+b)}' >>"$work/$name.rate"
    wall_s "$work/time" >>"$work/$name.wall"
    cpu_s "$work/time" >>"$work/$name.cpu"
    peak_mib "$work/time" >>"$work/$name.rss"
    echo "$bytes" >"$work/bytes"
}

# The whole program copying the mail into an empty folder: NAME, then the program.
whole() {
    local name=$1 prog=$2
    rm -rf "$shm/dest" "$work/home"; mkdir -p "$shm/dest" "$work/home"  # nothing of an earlier copy is known
    bench_settings "$work/settings.json" "$shm/dest" "$user" "$pass" "$target_port"
    HOME=$work/home SSL_CERT_FILE=$ca /usr/bin/time -v -o "$work/ptime" "$prog" -cli -config "$work/settings.json" \
        -only mail </dev/null >"$work/pout" 2>&1 || { cat "$work/pout" >&2; echo "$prog -only mail failed" >&2; exit 1; }
    local got
    got=$(find "$shm/dest/mail" -type f -name '*.eml' | wc -l)
    [ "$got" = "$count" ] || { echo "$prog stored $got of $count messages" >&2; exit 1; }
    measured "$name" "$work/ptime"
}

# Appends a whole copy's figures to $work/NAME.{wall,rate,cpu,rss} from what /usr/bin/time -v
# wrote into FILE; the rate counts all $count messages.
measured() {  # name file
    local w
    w=$(wall_s "$2")
    echo "$w" >>"$work/$1.wall"
    awk -v n="$count" -v t="$w" 'BEGIN {printf "%.0f\n", n/t}' >>"$work/$1.rate"
    cpu_s "$2" >>"$work/$1.cpu"
    peak_mib "$2" >>"$work/$1.rss"
}

echo "mailbox: $count messages; median of $runs runs; 4 workers; rates count listing + reading"
for trip in $trips; do
    target_port=$port
    if [ "$trip" -gt 0 ]; then
        "$bin" proxy "$port" $((trip / 2)) >"$work/proxy" &
        proxy=$!
        for _ in $(seq 100); do [ -s "$work/proxy" ] && break; sleep 0.1; done
        read -r target_port <"$work/proxy"
    fi
    mbsyncrc "$target_port" >"$work/mbsyncrc"
    rm -f "$work"/*.list "$work"/*.first "$work"/*.rate "$work"/*.wall "$work"/*.cpu "$work"/*.rss
    single=
    [ "$trip" -le 20 ] || [ "${SINGLE:-}" = 1 ] && single=1
    for _ in $(seq "$runs"); do
        ours ahead "$host:$target_port"
        [ -z "$single" ] || ours single "$host:$target_port" IMAP_BENCH_ONE_AT_A_TIME=1

        whole program "$program"
        [ -z "${BEFORE:-}" ] || whole before "$BEFORE"

        rm -rf "$work/mb"; mkdir -p "$work/mb"
        /usr/bin/time -v -o "$work/mtime" mbsync -q -c "$work/mbsyncrc" pull
        got=$(find "$work/mb" -type f -path '*/cur/*' -o -type f -path '*/new/*' | wc -l)
        [ "$got" = "$count" ] || { echo "mbsync stored $got of $count messages" >&2; exit 1; }
        measured mbsync "$work/mtime"
    done
    stop "$proxy"; proxy=

    a=$(median <"$work/ahead.rate"); m=$(median <"$work/mbsync.rate")
    echo "round trip $trip ms ($(( $(cat "$work/bytes") / 1048576 )) MiB):"
    printf '  %-40s %6s msg/s  wall %6s s  cpu %5s s  peak %5s MiB  (listing %s s, first message at %s s)\n' \
        "ours, read-ahead" "$a" "$(median <"$work/ahead.wall")" "$(median <"$work/ahead.cpu")" \
        "$(median <"$work/ahead.rss")" "$(median <"$work/ahead.list")" "$(median <"$work/ahead.first")"
    if [ "$trip" -gt 0 ]; then
        echo "  round trips: listing $(awk -v s="$(median <"$work/ahead.list")" -v t="$trip" 'BEGIN {printf "%.1f", s*1000/t}'), until the first message $(awk -v s="$(median <"$work/ahead.first")" -v t="$trip" 'BEGIN {printf "%.1f", s*1000/t}')"
    fi
    if [ -n "$single" ]; then
        printf '  %-40s %6s msg/s  wall %6s s  cpu %5s s  peak %5s MiB  (listing %s s)\n' \
            "ours, one fetch per worker at a time" "$(median <"$work/single.rate")" "$(median <"$work/single.wall")" \
            "$(median <"$work/single.cpu")" "$(median <"$work/single.rss")" "$(median <"$work/single.list")"
    fi
    printf '  %-40s %6s msg/s  wall %6s s  cpu %5s s  peak %5s MiB\n' \
        "mbsync into a Maildir" "$m" "$(median <"$work/mbsync.wall")" "$(median <"$work/mbsync.cpu")" \
        "$(median <"$work/mbsync.rss")"
    p=$(median <"$work/program.rate")
    printf '  %-40s %6s msg/s  wall %6s s  cpu %5s s  peak %5s MiB\n' \
        "stashwell -cli -only mail, tmpfs folder" "$p" "$(median <"$work/program.wall")" "$(median <"$work/program.cpu")" \
        "$(median <"$work/program.rss")"
    if [ -n "${BEFORE:-}" ]; then
        printf '  %-40s %6s msg/s  wall %6s s  cpu %5s s  peak %5s MiB\n' \
            "BEFORE -cli -only mail, tmpfs folder" "$(median <"$work/before.rate")" "$(median <"$work/before.wall")" \
            "$(median <"$work/before.cpu")" "$(median <"$work/before.rss")"
    fi
    echo "  ours (read-ahead) / mbsync: $(awk -v a="$a" -v b="$m" 'BEGIN {printf "%.2f", a/b}'); whole program / mbsync: $(awk -v a="$p" -v b="$m" 'BEGIN {printf "%.2f", a/b}')"
    tsv_row "почта: $count писем, круг $trip мс, писем/с (база — mbsync; ЦП $(median <"$work/ahead.cpu") с против $(median <"$work/mbsync.cpu") с)" \
        "$a" "$m" "$(awk -v a="$a" -v b="$m" 'BEGIN {printf "%.2f", a/b}')" "$(median <"$work/ahead.rss")"
    tsv_row "почта: stashwell -cli -only mail, $count писем в папку на tmpfs, круг $trip мс, писем/с (база — mbsync; ЦП $(median <"$work/program.cpu") с против $(median <"$work/mbsync.cpu") с)" \
        "$p" "$m" "$(awk -v a="$p" -v b="$m" 'BEGIN {printf "%.2f", a/b}')" "$(median <"$work/program.rss")"
done
