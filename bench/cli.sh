#!/usr/bin/env bash
# A whole terminal copy run, medians of several runs, beside rclone in the same run:
#   bench/cli.sh [FILES] [BYTES] [MESSAGES] [RUNS]   (defaults: 5000 files of 1 MiB on average,
#                                                     5000 messages, 3 runs)
# Peers on loopback: a private Dovecot with MESSAGES generated messages, the scripted Disk REST
# API with a storage node sending FILES generated files (BYTES/2 to 3*BYTES/2 each), Apache
# mod_dav serving the same files, and s3rver over TLS. The destinations are a bucket on s3rver
# and a folder, both empty at the start of every measured copy. Each run measures:
#   - `stashwell -cli`: mail and Disk into the bucket and the folder at once (wall time, peak
#     memory of the process by /usr/bin/time -v);
#   - `stashwell -cli -only disk`: the Disk stage alone;
#   - rclone copying the same files from the WebDAV server, once into the bucket and once into
#     the folder (it reads the source once per destination): the two wall times added, and the
#     two CPU times (user + system, and each apart) added beside the Disk stage's, also per GB
#     of the files.
# With BEFORE=program (another build of stashwell, e.g. of an earlier commit) each run measures
# that program's Disk stage too, right before or after ours, and prints it beside ours.
# The Disk figures are compared (stashwell -only disk / both rclone copies); mail has no rclone
# counterpart, so the whole run is reported on its own.
# OVERLAP=1 measures instead what the second destination costs: in each run the Disk stage
# (-only disk) into the bucket alone, into the folder alone and into both, with the program's
# CPU time (user + system) beside wall time, per 1,000 files and per GB. With BEFORE=program (another
# build of stashwell, e.g. of an earlier commit) each run measures that program too, interleaved
# with ours, and the table shows both.
# Every measured copy goes into a fresh bucket store and a fresh folder made before it starts; the
# earlier copies are removed after it (with OVERLAP=1 only at the end), so the file system's work
# of deleting them is never measured as the program's.
# PERF=folder records a profile of each measured copy of the program there (perf record -g), and
# of rclone's copies too.
set -euo pipefail
cd "$(dirname "$0")/.."

files=${1:-5000}
bytes=${2:-1048576}
messages=${3:-5000}
runs=${4:-3}
transfers=${TRANSFERS:-24}  # rclone's parallel copies: as many as our Disk workers
. bench/rows.sh
. bench/s3rver.sh
build=$(bench_build build/cli-bench)
for tool in /usr/bin/time rclone node; do
    command -v "$tool" >/dev/null || { echo "Нужна программа $tool (Debian: пакеты time, rclone, nodejs)" >&2; exit 1; }
done
[ -x /usr/sbin/apache2 ] || command -v httpd >/dev/null || { echo "Нужен Apache (Debian: пакет apache2-bin)" >&2; exit 1; }
[ -x /usr/sbin/dovecot ] || command -v dovecot >/dev/null || { echo "Нужен Dovecot (Debian: пакет dovecot-imapd)" >&2; exit 1; }

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
# PROGRAM names another build of the program to measure; by default it is built here.
program=${PROGRAM:-$build/stashwell}
cmake --build "$build" --target cli_bench $([ -n "${PROGRAM:-}" ] || echo stashwell) -j2 >/dev/null
bin=$build/bench/cli_bench

work=$(mktemp -d)
chmod 755 "$work"  # Apache started by root serves as "nobody"
peers=
copies=0  # measured copies so far: each has its own bucket store and folder
s3data=
dest=
stop_s3() {
    s3rver_stop
    # With OVERLAP=1 the stores stay until the end: a few hundred MB each.
    if [ -z "${OVERLAP:-}" ]; then
        rm -rf "$s3data" "$dest"
        sync
    fi
}
cleanup() {
    stop_s3
    exec 3>&-
    if [ -n "$peers" ]; then wait "$peers" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

user=bench
pass=bench-pass
echo "Готовлю $files файлов (в среднем $bytes байт) и $messages писем…" >&2
"$bin" tree "$work/tree" "$files" "$bytes" "$work/manifest"
total=$(awk -F'\t' '{s += $2} END {printf "%.0f", s}' "$work/manifest")

mkfifo "$work/peers_in"
"$bin" serve "$messages" "$work/tree" "$work/manifest" "$user" "$pass" <"$work/peers_in" >"$work/peers" &
peers=$!
exec 3>"$work/peers_in"
for _ in $(seq 1200); do [ -s "$work/peers" ] && break; sleep 0.1; done
read -r imap_port dovecot_ca rest dav <"$work/peers" || { echo "peers did not start" >&2; exit 1; }

bash tests/peers/make_ca.sh "$work/tls" >/dev/null
cat "$dovecot_ca" "$work/tls/ca.pem" >"$work/ca.pem"
export SSL_CERT_FILE=$work/ca.pem
# rclone's S3 library fails on a CA bundle of its own variable ("unsupported transport"); it
# gets the test CA through --ca-cert instead.
unset AWS_CA_BUNDLE
export STASHWELL_DISK_API=$rest
mkdir -p "$work/home"
export HOME=$work/home  # nothing of the user's own settings is read or written

# A fresh s3rver with an empty bucket "bench" in a store of its own, and a fresh empty folder;
# sets s3_port, s3data and dest.
start_s3() {
    copies=$((copies + 1))
    s3data=$work/s3data.$copies
    dest=$work/dest.$copies
    mkdir -p "$s3data" "$dest"
    sync  # the previous copy's writes are on the device before this one starts
    s3rver_serve "$s3data" "$work/tls" "$work"
    s3_port=$port
}

settings() {  # $1: the settings file to write, $2: destinations (both, bucket or folder)
    local no_bucket=false local=true
    [ "$2" = folder ] && no_bucket=true
    [ "$2" = bucket ] && local=false
    cat >"$1" <<JSON
{
  "bucket": {"endpoint": "https://127.0.0.1:$s3_port", "region": "us-east-1", "bucket": "bench",
             "access_key": "S3RVER", "secret_key": "S3RVER", "addressing": "path", "disabled": $no_bucket},
  "local": {"enabled": $local, "path": "$dest"},
  "login": "$user",
  "mail": {"enabled": true, "host": "localhost:$imap_port", "app_password": "$pass",
           "include_spam_and_trash": false},
  "disk": {"enabled": true, "oauth_token": "bench-token", "client_id": "", "app_password": "", "folder": ""}
}
JSON
    chmod 600 "$1"
}

rclone_conf() {
    cat >"$work/rclone.conf" <<CONF
[dav]
type = webdav
url = $dav
vendor = other
user = $user
pass = $(rclone obscure "$pass")

[s3]
type = s3
provider = Other
endpoint = https://127.0.0.1:$s3_port
access_key_id = S3RVER
secret_access_key = S3RVER
region = us-east-1
force_path_style = true
CONF
}

# Objects under a key prefix in s3rver's data folder (one file per object plus its metadata).
bucket_count() { find "$s3data/bench/$1" -type f -name '*._S3rver_object' 2>/dev/null | wc -l; }
folder_count() { find "$dest/$1" -type f 2>/dev/null | wc -l; }
check() {  # $1: what, $2: expected, $3: found
    [ "$2" = "$3" ] || { echo "$1: $3 of $2" >&2; exit 1; }
}
user_s() { awk -F: '/User time/ {printf "%.2f\n", $2}' "$1"; }  # user seconds in FILE
sys_s() { awk -F: '/System time/ {printf "%.2f\n", $2}' "$1"; }  # system seconds in FILE
secs() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f\n", b-a}'; }

# One copy by the program into empty destinations; appends wall time, CPU time and peak memory.
# run_program, when set, is the program measured instead of ours.
ours() {  # $1: name of the figure, $2: destinations (both, bucket or folder), then the program's extra arguments
    local name=$1 dests=$2 prog=${run_program:-$program}
    shift 2
    start_s3
    settings "$work/settings.json" "$dests"
    local profile=()
    if [ -n "${PERF:-}" ]; then
        mkdir -p "$PERF"
        profile=(perf record -q -g -o "$PERF/$name.$copies.data" --)
    fi
    local t0 t1
    t0=$(now)
    /usr/bin/time -v -o "$work/time" "${profile[@]}" "$prog" -cli -config "$work/settings.json" "$@" \
        </dev/null >"$work/out_$name" 2>&1 || { cat "$work/out_$name" >&2; echo "stashwell $* failed" >&2; exit 1; }
    t1=$(now)
    secs "$t0" "$t1" >>"$work/${name}_s"
    peak_mib "$work/time" >>"$work/${name}_rss"
    cpu_s "$work/time" >>"$work/${name}_cpu"
    user_s "$work/time" >>"$work/${name}_user"
    sys_s "$work/time" >>"$work/${name}_sys"
    local what=disk n=$files
    [ "$name" = warmup ] && what=mail n=$messages
    [ "$dests" = folder ] || check "$name: $what in the bucket" "$n" "$(bucket_count $what/$user)"
    [ "$dests" = bucket ] || check "$name: $what in the folder" "$n" "$(folder_count $what/$user)"
    if [ "$name" = full ]; then
        check "$name: messages in the bucket" "$messages" "$(bucket_count mail/$user)"
        check "$name: messages in the folder" "$messages" "$(folder_count mail/$user)"
    fi
    stop_s3
}

# rclone reads the WebDAV tree once for the bucket and once more for the folder.
theirs() {
    start_s3
    rclone_conf
    local t0 t1 t2 profile1=() profile2=()
    if [ -n "${PERF:-}" ]; then
        mkdir -p "$PERF"
        profile1=(perf record -q -g -o "$PERF/rclone_bucket.$copies.data" --)
        profile2=(perf record -q -g -o "$PERF/rclone_folder.$copies.data" --)
    fi
    t0=$(now)
    /usr/bin/time -v -o "$work/rtime1" "${profile1[@]}" rclone copy dav: "s3:bench/disk/$user" --config "$work/rclone.conf" \
        --ca-cert "$work/tls/ca.pem" --transfers "$transfers" 2>"$work/rclone1.err" ||
        { cat "$work/rclone1.err" >&2; exit 1; }
    t1=$(now)
    /usr/bin/time -v -o "$work/rtime2" "${profile2[@]}" rclone copy dav: "$dest/disk/$user" --config "$work/rclone.conf" \
        --transfers "$transfers" 2>"$work/rclone2.err" || { cat "$work/rclone2.err" >&2; exit 1; }
    t2=$(now)
    secs "$t0" "$t1" >>"$work/rc_bucket_s"
    secs "$t1" "$t2" >>"$work/rc_folder_s"
    secs "$t0" "$t2" >>"$work/rc_s"
    awk -v a="$(tail -1 "$work/disk_s")" -v b="$(tail -1 "$work/rc_s")" 'BEGIN {printf "%.2f\n", a/b}' >>"$work/ratio"
    awk -v a="$(peak_mib "$work/rtime1")" -v b="$(peak_mib "$work/rtime2")" 'BEGIN {print (a > b ? a : b)}' >>"$work/rc_rss"
    cpu_s "$work/rtime1" >>"$work/rc_bucket_cpu"
    cpu_s "$work/rtime2" >>"$work/rc_folder_cpu"
    awk -v a="$(cpu_s "$work/rtime1")" -v b="$(cpu_s "$work/rtime2")" 'BEGIN {printf "%.2f\n", a+b}' >>"$work/rc_cpu"
    awk -v a="$(user_s "$work/rtime1")" -v b="$(user_s "$work/rtime2")" 'BEGIN {printf "%.2f\n", a+b}' >>"$work/rc_user"
    awk -v a="$(sys_s "$work/rtime1")" -v b="$(sys_s "$work/rtime2")" 'BEGIN {printf "%.2f\n", a+b}' >>"$work/rc_sys"
    check "rclone: files in the bucket" "$files" "$(bucket_count disk/$user)"
    check "rclone: files in the folder" "$files" "$(folder_count disk/$user)"
    stop_s3
}

gib=$(awk -v s="$total" 'BEGIN {printf "%.2f", s/1073741824}')

if [ -n "${OVERLAP:-}" ]; then
    # Each program under a label: ours ("after" when BEFORE is given) and the one to compare.
    labels=after
    [ -n "${BEFORE:-}" ] && labels="before after"
    prog_of() { if [ "$1" = before ]; then echo "$BEFORE"; else echo "$program"; fi; }
    # The order changes from run to run so that a drift in the machine's load hits all alike.
    for i in $(seq "$runs"); do
        order="bucket folder both"
        [ $((i % 3)) = 2 ] && order="both bucket folder"
        [ $((i % 3)) = 0 ] && order="folder both bucket"
        progs=$labels
        [ $((i % 2)) = 0 ] && progs=$(echo "$labels" | awk '{for (i = NF; i > 0; i--) printf "%s%s", $i, (i > 1 ? " " : "")}')
        for d in $order; do
            for l in $progs; do run_program=$(prog_of "$l") ours "${l}_$d" "$d" -only disk; done
        done
        for l in $labels; do
            echo "прогон $i ($l): в бакет $(tail -1 "$work/${l}_bucket_s") с (ЦП $(tail -1 "$work/${l}_bucket_cpu") с), в папку $(tail -1 "$work/${l}_folder_s") с (ЦП $(tail -1 "$work/${l}_folder_cpu") с), в оба $(tail -1 "$work/${l}_both_s") с (ЦП $(tail -1 "$work/${l}_both_cpu") с)" >&2
        done
    done
    mb=$(awk -v s="$total" 'BEGIN {printf "%.0f", s/1e6}')
    echo "Этап Диска (-only disk), $files файлов, $mb МБ; медианы $runs прогонов"
    echo "| программа | назначения | время | ЦП stashwell | ЦП на 1000 файлов | ЦП на ГБ | пик памяти |"
    echo "|---|---|---|---|---|---|---|"
    for l in $labels; do
        for d in bucket folder both; do
            w=$(median <"$work/${l}_${d}_s"); c=$(median <"$work/${l}_${d}_cpu"); r=$(median <"$work/${l}_${d}_rss")
            awk -v l="$l" -v d="$d" -v w="$w" -v c="$c" -v r="$r" -v n="$files" -v b="$total" \
                'BEGIN {printf "| %s | %s | %.2f с | %.2f с | %.2f с | %.2f с | %.1f МиБ |\n", l, d, w, c, c*1000/n, c*1e9/b, r}'
        done
    done
    for l in $labels; do
        slower=$(printf '%s\n%s\n' "$(median <"$work/${l}_bucket_s")" "$(median <"$work/${l}_folder_s")" | sort -g | tail -1)
        costlier=$(printf '%s\n%s\n' "$(median <"$work/${l}_bucket_cpu")" "$(median <"$work/${l}_folder_cpu")" | sort -g | tail -1)
        tw=$(awk -v a="$(median <"$work/${l}_both_s")" -v b="$slower" 'BEGIN {printf "%.2f", a/b}')
        tc=$(awk -v a="$(median <"$work/${l}_both_cpu")" -v b="$costlier" 'BEGIN {printf "%.2f", a/b}')
        echo "  $l: в оба / более медленное одно (время): $tw; в оба / более затратное одно (ЦП): $tc"
    done
    tsv_row "Диск в оба назначения против одного, $files файлов, $mb МБ, с (база — более медленное одно; ЦП $(median <"$work/after_both_cpu") с против $costlier с, отношение $tc)" \
        "$(median <"$work/after_both_s")" "$slower" "$tw" "$(median <"$work/after_both_rss")"
    exit 0
fi

# Dovecot builds its indexes on first sight of the mailbox: a copy of the mail alone, not measured.
ours warmup both -only mail

for i in $(seq "$runs"); do
    ours full both
    # The earlier build's Disk stage goes before ours in odd runs and after it in even ones.
    if [ -n "${BEFORE:-}" ] && [ $((i % 2)) = 1 ]; then run_program=$BEFORE ours before both -only disk; fi
    ours disk both -only disk
    if [ -n "${BEFORE:-}" ] && [ $((i % 2)) = 0 ]; then run_program=$BEFORE ours before both -only disk; fi
    theirs
    echo "прогон $i: весь запуск $(tail -1 "$work/full_s") с, $(tail -1 "$work/full_rss") МиБ; только Диск $(tail -1 "$work/disk_s") с, $(tail -1 "$work/disk_rss") МиБ; rclone $(tail -1 "$work/rc_bucket_s") + $(tail -1 "$work/rc_folder_s") с" >&2
done

full=$(median <"$work/full_s"); disk=$(median <"$work/disk_s"); rc=$(median <"$work/rc_s")
echo "Копия в бакет (s3rver, TLS) и папку сразу: $messages писем, $files файлов Диска ($gib ГиБ); медианы $runs прогонов"
echo "  stashwell -cli (почта и Диск): $full с, ЦП $(median <"$work/full_cpu") с, пик памяти $(median <"$work/full_rss") МиБ"
echo "  stashwell -cli -only disk:     $disk с, ЦП $(median <"$work/disk_cpu") с, пик памяти $(median <"$work/disk_rss") МиБ"
echo "  rclone copy из WebDAV (--transfers $transfers): в бакет $(median <"$work/rc_bucket_s") с + в папку $(median <"$work/rc_folder_s") с = $rc с, пик памяти $(median <"$work/rc_rss") МиБ"
echo "  отношение Диска stashwell / rclone (время): $(awk -v a="$disk" -v b="$rc" 'BEGIN {printf "%.2f", a/b}') по медианам, $(median <"$work/ratio") — медиана отношений внутри прогонов"
# CPU per GB of the Disk's files: ours reading once into both places, rclone's two copies added.
ours_cpu=$(median <"$work/disk_cpu"); rc_cpu=$(median <"$work/rc_cpu")
per_gb() { awk -v c="$1" -v b="$total" 'BEGIN {printf "%.2f", c*1e9/b}'; }
cpu_ratio=$(awk -v a="$ours_cpu" -v b="$rc_cpu" 'BEGIN {printf "%.2f", a/b}')
echo "  ЦП Диска: stashwell $ours_cpu с ($(per_gb "$ours_cpu") с на ГБ), rclone $(median <"$work/rc_bucket_cpu") + $(median <"$work/rc_folder_cpu") = $rc_cpu с ($(per_gb "$rc_cpu") с на ГБ); stashwell / rclone: $cpu_ratio"
# Wall time, user and system CPU apart, each also per GB: the medians of each figure.
cpu_row() {  # name, prefix of the figures' files (wall _s, _user, _sys, _cpu, peak _rss)
    local u s
    u=$(median <"$work/$2_user"); s=$(median <"$work/$2_sys")
    echo "| $1 | $(median <"$work/$2_s") с | $u с ($(per_gb "$u") с) | $s с ($(per_gb "$s") с) | $(per_gb "$(median <"$work/$2_cpu")") с | $(median <"$work/$2_rss") МиБ |"
}
echo "| Диск в бакет и папку | время | ЦП пользователя (на ГБ) | ЦП ядра (на ГБ) | ЦП на ГБ | пик памяти |"
echo "|---|---|---|---|---|---|"
[ -z "${BEFORE:-}" ] || cpu_row "stashwell до ($BEFORE)" before
cpu_row stashwell disk
cpu_row "rclone (два копирования)" rc
tsv_row "stashwell -cli: Диск ($files файлов, $gib ГиБ) в бакет и папку, с (база — rclone copy из WebDAV в бакет + в папку)" \
    "$disk" "$rc" "$(median <"$work/ratio")" "$(median <"$work/disk_rss")"
tsv_row "stashwell -cli: ЦП на ГБ Диска ($files файлов по $(awk -v b="$bytes" 'BEGIN {printf "%.0f", b/1024}') КиБ в среднем, $gib ГиБ) в бакет и папку, с (база — rclone copy в бакет + в папку; ЦП $ours_cpu с против $rc_cpu с)" \
    "$(per_gb "$ours_cpu")" "$(per_gb "$rc_cpu")" "$cpu_ratio" "$(median <"$work/disk_rss")"
tsv_row "stashwell -cli: почта ($messages писем) и Диск в бакет и папку, с (соперника нет)" \
    "$full" "—" "—" "$(median <"$work/full_rss")"
