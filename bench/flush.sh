#!/usr/bin/env bash
# The folder store on a drive whose every cache flush takes FLUSH_MS milliseconds, one at a time
# (the tests' slow-flush drive: our FUSE file system under a loop device with ext4): COUNT files
# of 8 KiB written through PutStream by 1 and by 16 writers, beside cp -r of the same files
# followed by one sync of the drive (the floor), all in one run, medians of RUNS. Figures: files
# per second, device flushes per file, CPU time (user + system) of the writing process.
#   bench/flush.sh [COUNT] [FLUSH_MS] [RUNS]          (2000, 10, 3)
# BEFORE=PROGRAM: another build's localfs_bench (for instance of the commit before a change to
# the flushing), run in the same way beside this one's; rows then also give after/before.
# Needs root, /dev/fuse, loop devices and libfuse3; says why and adds no rows without them.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(uname)" = Linux ] || { echo "bench/flush.sh: Linux only (FUSE, loop devices); no rows" >&2; exit 0; }

count=${1:-2000}
flush_ms=${2:-10}
runs=${3:-3}
size=8192
. bench/rows.sh
build=$(bench_build build/flush/release)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" --target localfs_bench flush_bench_linux -j2 >/dev/null
after=$build/bench/localfs_bench
before=${BEFORE:-}
[ -z "$before" ] || [ -x "$before" ] || { echo "BEFORE=$before: no such program" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/flush-bench-XXXXXX")
drive_pid=
cleanup() {
    if [ -n "$drive_pid" ]; then kill -TERM "$drive_pid" 2>/dev/null || true; wait "$drive_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

"$build/bench/flush_bench_linux" serve "$flush_ms" >"$work/drive" 2>"$work/drive.err" &
drive_pid=$!
until grep -q '^control ' "$work/drive"; do
    if ! kill -0 "$drive_pid" 2>/dev/null; then
        rc=0; wait "$drive_pid" || rc=$?; drive_pid=
        cat "$work/drive.err" >&2
        [ "$rc" = 3 ] && exit 0  # the machine cannot run the drive: no rows
        exit 1
    fi
    sleep 0.1
done
folder=$(awk '$1 == "folder" {print $2}' "$work/drive")
control=$(awk '$1 == "control" {print $2}' "$work/drive")
flushes() { awk '$1 == "flushes" {print $2}' "$control"; }
# Counting starts from a drive with nothing left to flush.
settle() { sync -f "$folder"; echo reset >"$control"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", (b == 0 ? 0 : a / b)}'; }
per_file() { awk -v n="$1" -v c="$count" 'BEGIN {printf "%.3f\n", n / c}'; }

# The files cp copies, made once, off the drive.
mkdir "$work/src"
head -c $((count * size)) /dev/urandom | split -b "$size" -a 6 -d - "$work/src/f"

# One measurement: files/s, flushes per file, CPU seconds, peak MiB appended to $work/<tag>.*
measure_ours() {  # tag program writers
    local d="$folder/run"
    mkdir "$d"; settle
    /usr/bin/time -v -o "$work/time" "$2" small "$d" "$count" "$size" sync "$3" >>"$work/$1.fps"
    per_file "$(flushes)" >>"$work/$1.fpf"
    cpu_s "$work/time" >>"$work/$1.cpu"
    peak_mib "$work/time" >>"$work/$1.mib"
    rm -rf "$d"
}
measure_cp() {
    local d="$folder/cp"
    settle
    local t0; t0=$(now)
    /usr/bin/time -v -o "$work/time" sh -c 'cp -r "$1" "$2" && sync -f "$2"' _ "$work/src" "$d"
    local t1; t1=$(now)
    awk -v c="$count" -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f\n", c / (b - a)}' >>"$work/cp.fps"
    per_file "$(flushes)" >>"$work/cp.fpf"
    cpu_s "$work/time" >>"$work/cp.cpu"
    rm -rf "$d"
}

labels=ours
[ -n "$before" ] && labels="before ours"
prog_of() { if [ "$1" = before ]; then echo "$before"; else echo "$after"; fi; }
for _ in $(seq "$runs"); do
    measure_cp
    for writers in 1 16; do
        for l in $labels; do measure_ours "$l.w$writers" "$(prog_of "$l")" "$writers"; done
    done
done
med() { median <"$work/$1"; }

what="$count файлов по 8 КиБ в папку на диске со сбросом за $flush_ms мс"
echo "$what, median of $runs (load $(load))"
printf '  %-22s %10s %16s %12s\n' "" "files/s" "flushes/file" "CPU s"
printf '  %-22s %10s %16s %12s\n' "cp -r + sync (floor)" "$(med cp.fps)" "$(med cp.fpf)" "$(med cp.cpu)"
for writers in 1 16; do
    for l in $labels; do
        t=$l.w$writers
        name=$([ "$l" = before ] && echo "before" || { [ -n "$before" ] && echo "after" || echo "PutStream"; })
        printf '  %-22s %10s %16s %12s\n' "$name, $writers writer(s)" "$(med "$t.fps")" "$(med "$t.fpf")" "$(med "$t.cpu")"
    done
done

for writers in 1 16; do
    t=ours.w$writers
    tsv_row "$what, задач $writers: файлов/с (база — cp -r и sync)" \
        "$(med "$t.fps")" "$(med cp.fps)" "$(ratio "$(med "$t.fps")" "$(med cp.fps)")" "$(med "$t.mib")"
    tsv_row "$what, задач $writers: сбросов на файл (база — cp -r и sync)" \
        "$(med "$t.fpf")" "$(med cp.fpf)" "$(ratio "$(med "$t.fpf")" "$(med cp.fpf)")" "—"
    tsv_row "$what, задач $writers: с ЦП (user+sys) (база — cp -r и sync)" \
        "$(med "$t.cpu")" "$(med cp.cpu)" "$(ratio "$(med "$t.cpu")" "$(med cp.cpu)")" "—"
    if [ -n "$before" ]; then
        b=before.w$writers
        echo "  $writers writer(s), after/before: files/s $(ratio "$(med "$t.fps")" "$(med "$b.fps")")," \
            "flushes/file $(ratio "$(med "$t.fpf")" "$(med "$b.fpf")"), CPU $(ratio "$(med "$t.cpu")" "$(med "$b.cpu")")"
        tsv_row "$what, задач $writers: файлов/с после (база — до)" \
            "$(med "$t.fps")" "$(med "$b.fps")" "$(ratio "$(med "$t.fps")" "$(med "$b.fps")")" "$(med "$t.mib")"
        tsv_row "$what, задач $writers: сбросов на файл после (база — до)" \
            "$(med "$t.fpf")" "$(med "$b.fpf")" "$(ratio "$(med "$t.fpf")" "$(med "$b.fpf")")" "—"
    fi
done
