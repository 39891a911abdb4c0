#!/usr/bin/env bash
# How time and peak memory of a whole terminal run grow with the size of the mailbox and the Disk:
#   bench/scale.sh [--quick] [--disk-only] [SIZES...]
#   (defaults: 10000 50000 100000, --quick 2000 10000; with --disk-only 100000 1000000, --quick
#   10000 100000)
# For each size N a private Dovecot holds N generated messages of 1-4 KiB (five folders) and the
# scripted Disk REST API lists N plain files and N/5 photos of the unlimited area (1-4 KiB each,
# the content made on the fly by a storage node). `stashwell -cli -only mail` and then
# `-only disk` run twice each into an empty folder: the first copy (everything new), then a run
# with nothing new (listing and comparison only, where the listing's memory shows most clearly).
# Each run: wall time, CPU time (user + system) and peak resident memory (/usr/bin/time -v).
# Small objects on purpose, so that the figures measure what each listed object costs.
# Printed: a table per size and the bytes per listed object, the growth of peak memory from the
# smallest size to the largest divided by the growth of the listing. The time rows compare each
# figure with the smallest size's figure grown in proportion (ratio above 1: worse than linear).
# --disk-only: the Disk alone, no mailbox generated and no Dovecot started (sizes of a million).
# Per size, beside the runs of the Disk, the listing's request floor: the time the scripted API
# needs just to answer the requests of a Disk listing (the plain listing's pages one after
# another, the photo slice, every photo's metadata 24 at a time, as the source asks), issued by
# scale_bench's plain HTTP client against the same peers with no engine behind it. A run with
# nothing new can be no faster than that; the rest of its time is the program's own.
# The folder lies in the temporary folder of the system (TMPDIR=/dev/shm keeps the device out).
# AGAIN=k runs each run with nothing new k times (default 1) and prints medians; BEFORE=path
# names another build of the program whose run with nothing new of the Disk is measured beside
# ours, alternating with it, in the same folder against the same peers.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=
stages=(mail disk)
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1 ;;
        --disk-only) stages=(disk) ;;
        *) break ;;
    esac
    shift
done
if [ $# -gt 0 ]; then
    sizes=("$@")
elif [ "${stages[0]}" = disk ]; then
    sizes=(100000 1000000)
    [ -z "$quick" ] || sizes=(10000 100000)
else
    sizes=(10000 50000 100000)
    [ -z "$quick" ] || sizes=(2000 10000)
fi
. bench/rows.sh
build=$(bench_build build/scale-bench)
command -v /usr/bin/time >/dev/null || { echo "Нужна программа /usr/bin/time (Debian: пакет time)" >&2; exit 1; }
[ -x /usr/sbin/dovecot ] || command -v dovecot >/dev/null || { echo "Нужен Dovecot (Debian: пакет dovecot-imapd)" >&2; exit 1; }

launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
# PROGRAM names another build of the program to measure; by default it is built here.
program=${PROGRAM:-$build/stashwell}
cmake --build "$build" --target scale_bench $([ -n "${PROGRAM:-}" ] || echo stashwell) -j2 >/dev/null
bin=$build/bench/scale_bench

work=$(mktemp -d)
peers=
stop_peers() {
    exec 3>&-
    if [ -n "$peers" ]; then wait "$peers" 2>/dev/null || true; fi
    peers=
}
trap 'stop_peers; rm -rf "$work"' EXIT

user=bench
pass=bench-pass
mkdir -p "$work/home"
export HOME=$work/home  # nothing of the user's own settings is read or written

settings() { bench_settings "$work/settings.json" "$work/dest" "$user" "$pass" "$imap_port"; }

sys_s() { awk -F: '/System time/ {printf "%.2f\n", $2}' "$1"; }
peak_kib() { awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$1"; }

again=${AGAIN:-1}
before=${BEFORE:-}

# One run of the program; appends "size stage run wall cpu peak_kib sys" to results.
# $1: size, $2: mail or disk, $3: first, again or before (again, by the build BEFORE names),
# $4: objects expected in the folder.
measure() {
    local n=$1 stage=$2 kind=$3 want=$4 t0 t1 prog=$program
    [ "$kind" != before ] || prog=$before
    touch "$work/marker"
    sleep 0.01
    t0=$(now)
    /usr/bin/time -v -o "$work/time" "$prog" -cli -config "$work/settings.json" -only "$stage" \
        </dev/null >"$work/out" 2>&1 || { cat "$work/out" >&2; echo "stashwell -only $stage failed" >&2; exit 1; }
    t1=$(now)
    local got changed
    got=$(find "$work/dest/$stage/$user" -type f | wc -l)
    [ "$got" = "$want" ] || { cat "$work/out" >&2; echo "$stage, $kind: $got of $want in the folder" >&2; exit 1; }
    # Nothing new: no file may have been written or touched.
    changed=$(find "$work/dest/$stage/$user" -type f -cnewer "$work/marker" | wc -l)
    [ "$kind" = first ] || [ "$changed" = 0 ] || { echo "$stage, $kind: $changed files written again" >&2; exit 1; }
    local wall
    wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b-a}')
    echo "$n $stage $kind $wall $(cpu_s "$work/time") $(peak_kib "$work/time") $(sys_s "$work/time")" >>"$work/results"
    echo "  $stage, $kind: $want объектов, $wall с, ЦП $(cpu_s "$work/time") с, пик $(($(peak_kib "$work/time") / 1024)) МиБ, $(($(peak_kib "$work/time") * 1024 / want)) байт на объект (нагрузка $(load))" >&2
}

# The listing's request floor at size $1: appends "size requests seconds pages_s photos_s".
request_floor() {
    local got
    got=$("$bin" floor "$rest") || { echo "scale_bench floor failed" >&2; exit 1; }
    echo "$1 $got" >>"$work/floor"
    read -r req secs pages photo_s <<<"$got"
    echo "  пол запросов листинга Диска: $req запросов за $secs с (страницы списка $pages с, фото $photo_s с)" >&2
}

started=$(date -u '+%Y-%m-%d %H:%M UTC')
load0=$(load)
: >"$work/results"
: >"$work/floor"
for n in "${sizes[@]}"; do
    photos=$((n / 5))
    messages=$n
    [ "${stages[0]}" = mail ] || messages=0
    echo "Размер $n: $messages писем, $n файлов и $photos фото Диска; готовлю…" >&2
    rm -rf "$work/dest" "$work/peers"
    mkdir -p "$work/dest"
    mkfifo "$work/peers_in" 2>/dev/null || true
    "$bin" serve "$messages" "$n" "$photos" "$user" "$pass" <"$work/peers_in" >"$work/peers" &
    peers=$!
    exec 3>"$work/peers_in"
    for _ in $(seq 3000); do [ -s "$work/peers" ] && break; kill -0 "$peers" 2>/dev/null || break; sleep 0.2; done
    read -r imap_port dovecot_ca rest <"$work/peers" || { echo "peers did not start" >&2; exit 1; }
    export STASHWELL_DISK_API=$rest
    [ "$dovecot_ca" = - ] || export SSL_CERT_FILE=$dovecot_ca
    settings
    if [ "${stages[0]}" = mail ]; then
        measure "$n" mail first "$n"
        for _ in $(seq "$again"); do measure "$n" mail again "$n"; done
    fi
    measure "$n" disk first $((n + photos))
    for _ in $(seq "$again"); do
        measure "$n" disk again $((n + photos))
        [ -z "$before" ] || measure "$n" disk before $((n + photos))
    done
    request_floor "$n"
    stop_peers
done
finished=$(date -u '+%H:%M UTC')

# Objects listed per size and stage: messages for the mail, files and photos for the Disk.
objects() { if [ "$2" = mail ]; then echo "$1"; else echo $(($1 + $1 / 5)); fi; }
first=${sizes[0]}
last=${sizes[${#sizes[@]} - 1]}
# The median of a field over the runs of one size, stage and kind.
cell() {
    awk -v n="$1" -v s="$2" -v k="$3" -v f="$4" '$1 == n && $2 == s && $3 == k {print $f}' "$work/results" |
        sort -g | awk '{v[NR] = $1} END {if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}

echo "Рост с размером: $started – $finished; ядер $(nproc 2>/dev/null || sysctl -n hw.ncpu); средняя нагрузка в начале $load0, в конце $(load)."
echo "Назначение — папка; объекты по 1–4 КиБ; «повторно» — запуск, которому нечего копировать."
echo
echo "| этап | запуск | объектов | время, с | ЦП, с (из них система) | пик памяти, МиБ | байт на объект (пик / объекты) |"
echo "|---|---|---|---|---|---|---|"
for stage in "${stages[@]}"; do
    for kind in first again; do
        for n in "${sizes[@]}"; do
            awk -v st="$([ "$stage" = mail ] && echo почта || echo Диск)" \
                -v k="$([ "$kind" = first ] && echo первая копия || echo повторно)" -v o="$(objects "$n" "$stage")" \
                -v w="$(cell "$n" "$stage" "$kind" 4)" -v c="$(cell "$n" "$stage" "$kind" 5)" -v r="$(cell "$n" "$stage" "$kind" 6)" \
                -v y="$(cell "$n" "$stage" "$kind" 7)" \
                'BEGIN {printf "| %s | %s | %d | %.2f | %.2f (%.2f) | %.1f | %.0f |\n", st, k, o, w, c, y, r / 1024, r * 1024 / o}'
        done
    done
done
echo
if [ "$first" != "$last" ]; then
    echo "Байт на объект листинга (рост пика памяти от $first до $last, делённый на рост числа объектов):"
    for stage in "${stages[@]}"; do
        for kind in first again; do
            o1=$(objects "$first" "$stage"); o2=$(objects "$last" "$stage")
            r1=$(cell "$first" "$stage" "$kind" 6); r2=$(cell "$last" "$stage" "$kind" 6)
            per=$(awk -v a="$r1" -v b="$r2" -v x="$o1" -v y="$o2" 'BEGIN {printf "%.0f", (b - a) * 1024 / (y - x)}')
            # The same growth step by step: equal steps mean memory grows in proportion.
            steps=
            for ((i = 1; i < ${#sizes[@]}; i++)); do
                a=${sizes[i - 1]}; b=${sizes[i]}
                steps+="${steps:+, }$(awk -v p="$(cell "$a" "$stage" "$kind" 6)" -v q="$(cell "$b" "$stage" "$kind" 6)" \
                    -v x="$(objects "$a" "$stage")" -v y="$(objects "$b" "$stage")" \
                    'BEGIN {printf "%.0f", (q - p) * 1024 / (y - x)}') от $a до $b"
            done
            echo "  $([ "$stage" = mail ] && echo почта || echo Диск), $([ "$kind" = first ] && echo "первая копия" || echo повторно): $per байт (по шагам: $steps)"
            # The baseline: the smallest size's time grown in proportion to the listing.
            w1=$(cell "$first" "$stage" "$kind" 4); w2=$(cell "$last" "$stage" "$kind" 4)
            c1=$(cell "$first" "$stage" "$kind" 5); c2=$(cell "$last" "$stage" "$kind" 5)
            lin=$(awk -v w="$w1" -v x="$o1" -v y="$o2" 'BEGIN {printf "%.2f", w * y / x}')
            what="$([ "$stage" = mail ] && echo "почта: $o2 писем" || echo "Диск: $o2 файлов и фото")"
            how="$([ "$kind" = first ] && echo "первая копия в папку" || echo "повторный запуск без нового")"
            tsv_row "рост: $what, $how, с (база — время при $o1, умноженное на $((o2 / o1)), в том же прогоне; ЦП $c2 с против $c1 с; $per байт на объект)" \
                "$w2" "$lin" "$(awk -v a="$w2" -v b="$lin" 'BEGIN {printf "%.2f", a/b}')" \
                "$(awk -v r="$r2" 'BEGIN {printf "%.1f", r/1024}')"
        done
    done
fi

# Per size, the run of the Disk with nothing new against the listing's request floor.
echo
echo "Диск, повторный запуск без нового, против пола запросов листинга (те же запросы простым клиентом, без движка):"
echo
echo "| объектов | время, с | ЦП, с | пик памяти, МиБ | байт на объект (пик / объекты) | запросов листинга | пол, с (страницы + фото) | время / пол |"
echo "|---|---|---|---|---|---|---|---|"
for n in "${sizes[@]}"; do
    o=$(objects "$n" disk)
    w=$(cell "$n" disk again 4); c=$(cell "$n" disk again 5); r=$(cell "$n" disk again 6)
    read -r _ req secs pages photo_s < <(awk -v n="$n" '$1 == n' "$work/floor")
    per=$(awk -v r="$r" -v o="$o" 'BEGIN {printf "%.0f", r * 1024 / o}')
    ratio=$(awk -v a="$w" -v b="$secs" 'BEGIN {printf "%.2f", a / b}')
    mib=$(awk -v r="$r" 'BEGIN {printf "%.1f", r / 1024}')
    echo "| $o | $w | $c | $mib | $per | $req | $secs ($pages + $photo_s) | $ratio |"
    if [ -n "$before" ]; then
        bw=$(cell "$n" disk before 4); bc=$(cell "$n" disk before 5); br=$(cell "$n" disk before 6)
        echo "| $o, сборка BEFORE | $bw | $bc | $(awk -v r="$br" 'BEGIN {printf "%.1f", r / 1024}') | $(awk -v r="$br" -v o="$o" 'BEGIN {printf "%.0f", r * 1024 / o}') | $req | $secs | $(awk -v a="$bw" -v b="$secs" 'BEGIN {printf "%.2f", a / b}') |"
    fi
    tsv_row "масштаб: Диск, $o файлов и фото, повторный запуск без нового, с (база — пол запросов листинга: те же $req запросов простым клиентом без движка, страницы $pages с + фото $photo_s с; ЦП $c с; $per байт на объект — пик / объекты)" \
        "$w" "$secs" "$ratio" "$mib"
done
