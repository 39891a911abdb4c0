#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz (clang-19 with AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and runs each on its seed corpus for a fixed time.
# A crash, a leak, a hang, too much memory or any sanitizer report stops with an error and
# leaves the input that caused it in the current folder (crash-*, leak-*, timeout-*, oom-*);
# the other harnesses still run, and the script exits with an error at the end.
#   scripts/fuzz.sh                      every harness, 30 seconds each
#   scripts/fuzz.sh 600 s3_list_fuzz     one harness (or several) for 10 minutes each
#   FUZZ_GROW=1 scripts/fuzz.sh 600 ...  keep what the run finds in the seed corpus (small inputs)
#   STASHWELL_WERROR=ON scripts/fuzz.sh  every compiler warning an error (as CI builds)
# Needs Debian's clang-19 and libclang-rt-19-dev (scripts/deps/test-fuzz.apt).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
[ $# -gt 0 ] && shift
bash scripts/deps.sh build fuzz

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for f in tests/fuzz/*_fuzz.cpp; do names+=("$(basename "$f" .cpp)"); done
fi

dir=build/fuzz
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTASHWELL_FUZZ=ON \
    -DBUILD_TESTING=OFF -DSTASHWELL_BENCH=OFF -DSTASHWELL_WERROR="${STASHWELL_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j "$jobs" --target "${names[@]}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
found=$(mktemp -d)
trap 'rm -rf "$found"' EXIT
failed=()
for name in "${names[@]}"; do
    seeds=tests/fuzz/corpus/$name
    rm -rf "${found:?}"/*
    echo "== $name, $seconds s"
    # New inputs go to a folder of their own; the seed corpus is only read. A failing harness
    # does not stop the others; the script fails at the end.
    if ! "$dir/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
        -print_final_stats=1 "$found" "$seeds"; then
        failed+=("$name")
        continue
    fi
    if [ "${FUZZ_GROW:-}" = 1 ]; then
        # Only inputs that add coverage, and only small ones, join the seeds.
        "$dir/tests/fuzz/$name" -merge=1 -max_len=4096 "$seeds" "$found" >/dev/null 2>&1
    fi
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]} (the inputs are the crash-*, leak-*, timeout-*, oom-* files here)" >&2
    exit 1
fi
