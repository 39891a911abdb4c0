#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh               the normal build, every test
#   scripts/test.sh --sanitize    AddressSanitizer + UndefinedBehaviorSanitizer build, unit and peer tests
#   scripts/test.sh --tsan        ThreadSanitizer build, the tests labelled tsan (the engine, streams, copy run)
# Further arguments go to ctest (for example -L unit, or -R Plan).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
case "${1:-}" in
    --sanitize) mode=asan; shift ;;
    --tsan) mode=tsan; shift ;;
esac

bash scripts/deps.sh --test
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)

case $mode in
    normal) dir=build/test; flags=(); select=(); targets=() ;;
    asan)
        dir=build/asan; flags=(-DSTASHWELL_SANITIZE=address,undefined -DSTASHWELL_BENCH=OFF)
        select=(-L 'unit|peer'); targets=()
        export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
        export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
        ;;
    tsan)
        dir=build/tsan; flags=(-DSTASHWELL_SANITIZE=thread -DSTASHWELL_BENCH=OFF)
        # Only the programs with that label are built; the rest would take long for nothing.
        select=(-L tsan); targets=(--target tsan_tests)
        export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
        ;;
esac

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${flags[@]+"${flags[@]}"} >/dev/null
cmake --build "$dir" -j "$jobs" ${targets[@]+"${targets[@]}"}
cd "$dir"
ctest --output-on-failure -j "$jobs" --timeout 600 ${select[@]+"${select[@]}"} "$@"
