#!/usr/bin/env bash
# The kernel's CPU for each durable file of the folder store, beside the least a program can ask
# of the kernel for files as durable, on ext4 with a journal and without one:
#   bench/durable.sh [COUNT] [SIZE] [WRITERS] [RUNS]   (defaults: 2000 files of 8 KiB, 24 writers, 3 runs)
# Each file system is a fresh image under a loop device (root, losetup, mkfs.ext4). In each run,
# into an empty folder of each: localfs_bench writes COUNT mail files through PutStreamAt, each
# with its letter's time, with WRITERS tasks, as a first mail copy does; durable_floor makes COUNT files in one folder the
# same way with nothing around it (one task, one flush of the names per WRITERS files). Printed:
# medians of wall time, user and system CPU of each, and our system CPU over the floor's.
# BEFORE=another build of localfs_bench is measured too in each run, beside ours ("before").
# PERF=folder also records one more copy of each with kernel stacks (perf record -g) there and
# prints the kernel functions where each copy's system time goes.
set -euo pipefail
cd "$(dirname "$0")/.."

count=${1:-2000}
size=${2:-8192}
writers=${3:-24}
runs=${4:-3}
. bench/rows.sh
build=$(bench_build build/durable-bench)
[ "$(id -u)" = 0 ] || { echo "Нужны права root (loop-устройства)" >&2; exit 1; }
for tool in /usr/bin/time losetup mkfs.ext4; do
    command -v "$tool" >/dev/null || { echo "Нужна программа $tool (Debian: пакеты time, mount, e2fsprogs)" >&2; exit 1; }
done

launcher=(); command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" --target localfs_bench durable_floor -j2 >/dev/null
ours_bin=$build/bench/localfs_bench
floor_bin=$build/bench/durable_floor

work=$(mktemp -d /var/tmp/durable.XXXXXX)
loops=()
cleanup() {
    for m in "$work"/mnt.*; do mountpoint -q "$m" 2>/dev/null && umount "$m"; done
    for l in "${loops[@]}"; do losetup -d "$l" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# A fresh ext4 of 1 GiB under a loop device, mounted at $work/mnt.NAME; extra mkfs options after NAME.
make_fs() {
    local name=$1
    shift
    truncate -s 1G "$work/$name.img"
    mkfs.ext4 -q -F "$@" "$work/$name.img"
    local dev
    dev=$(losetup -f --show "$work/$name.img")
    loops+=("$dev")
    mkdir -p "$work/mnt.$name"
    mount "$dev" "$work/mnt.$name"
}
make_fs journal
make_fs nojournal -O ^has_journal

user_s() { awk -F: '/User time/ {printf "%.2f\n", $2}' "$1"; }
sys_s() { awk -F: '/System time/ {printf "%.2f\n", $2}' "$1"; }
wall_s() { awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; printf "%.3f\n", s}' "$1"; }

# One measured copy: NAME FS FOLDER, then the command.
measure() {
    local name=$1 fs=$2 folder=$3
    shift 3
    mkdir -p "$folder"
    sync
    /usr/bin/time -v -o "$work/time" "$@" >/dev/null
    wall_s "$work/time" >>"$work/$fs.$name.wall"
    user_s "$work/time" >>"$work/$fs.$name.user"
    sys_s "$work/time" >>"$work/$fs.$name.sys"
}

echo "$count files of $size bytes, $writers writers; medians of $runs runs"
for fs in journal nojournal; do
    mnt=$work/mnt.$fs
    mode=journal
    [ "$fs" = journal ] || mode=own
    for i in $(seq "$runs"); do
        measure ours "$fs" "$mnt/ours.$i" "$ours_bin" small "$mnt/ours.$i" "$count" "$size" sync "$writers"
        [ -z "${BEFORE:-}" ] || measure before "$fs" "$mnt/before.$i" "$BEFORE" small "$mnt/before.$i" "$count" "$size" sync "$writers"
        measure floor "$fs" "$mnt/floor.$i/mail/u/INBOX" "$floor_bin" "$mnt/floor.$i/mail/u/INBOX" "$count" "$size" "$writers" "$mode"
        rm -rf "$mnt/ours.$i" "$mnt/floor.$i" "$mnt/before.$i"
    done
    o=$(median <"$work/$fs.ours.sys"); f=$(median <"$work/$fs.floor.sys")
    ratio=$(awk -v a="$o" -v b="$f" 'BEGIN {printf "%.2f", (b > 0 ? a/b : 0)}')
    echo "ext4, $([ "$fs" = journal ] && echo "with a journal" || echo "no journal"):"
    for who in ours $([ -z "${BEFORE:-}" ] || echo before) floor; do
        printf '  %-6s wall %6s s  user %5s s  system %5s s  (%s ms of system time per file)\n' "$who" \
            "$(median <"$work/$fs.$who.wall")" "$(median <"$work/$fs.$who.user")" "$(median <"$work/$fs.$who.sys")" \
            "$(awk -v s="$(median <"$work/$fs.$who.sys")" -v n="$count" 'BEGIN {printf "%.3f", s*1000/n}')"
    done
    echo "  system time, ours / floor: $ratio"
    tsv_row "папка на ext4 $([ "$fs" = journal ] && echo "с журналом" || echo "без журнала"): $count файлов по $size Б, задач $writers, системное время ЦП, с (база — минимальный цикл с той же надёжностью; время $(median <"$work/$fs.ours.wall") с против $(median <"$work/$fs.floor.wall") с)" \
        "$o" "$f" "$ratio" "—"

    if [ -n "${PERF:-}" ]; then
        mkdir -p "$PERF"
        mkdir -p "$mnt/ours.perf"
        perf record -q -g -o "$PERF/$fs.ours.data" -- "$ours_bin" small "$mnt/ours.perf" "$count" "$size" sync "$writers" >/dev/null
        if [ -n "${BEFORE:-}" ]; then
            mkdir -p "$mnt/before.perf"
            perf record -q -g -o "$PERF/$fs.before.data" -- "$BEFORE" small "$mnt/before.perf" "$count" "$size" sync "$writers" >/dev/null
        fi
        mkdir -p "$mnt/floor.perf"
        perf record -q -g -o "$PERF/$fs.floor.data" -- "$floor_bin" "$mnt/floor.perf" "$count" "$size" "$writers" "$mode" >/dev/null
        rm -rf "$mnt/ours.perf" "$mnt/floor.perf" "$mnt/before.perf"
        for who in ours $([ -z "${BEFORE:-}" ] || echo before) floor; do
            echo "  kernel functions of $who (self time, perf report --sort sym):"
            perf report -i "$PERF/$fs.$who.data" --no-children --sort sym --stdio -g none 2>/dev/null |
                grep -E '\[k\]' | head -15 | sed 's/^/    /' || true  # head closes the pipe early
        done
    fi
done
