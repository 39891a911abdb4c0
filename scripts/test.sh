#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
#   scripts/test.sh               the normal build (g++, Release), every test
#   scripts/test.sh --sanitize    AddressSanitizer + UndefinedBehaviorSanitizer build, unit and peer tests
#   scripts/test.sh --tsan        ThreadSanitizer build, the tests labelled tsan (the engine, streams, copy run)
#   scripts/test.sh --libcxx      clang-19 with libc++ (macOS's standard library, in its hardened
#                                 mode): the whole tree, the unit and peer tests; with --sanitize
#                                 as well, both (CI's clang build)
#   scripts/test.sh --werror      any of these with every compiler warning an error (as CI builds)
# Further arguments go to ctest (for example -L unit, or -R Plan).
#
# Every run ends with the list of skipped tests and their reasons. A missing peer or tool fails
# its tests (unless a developer set STASHWELL_OPTIONAL_PEERS=1 by hand); under CI=true the
# variable is cleared and any skip that is not in tests/allowed_skips.txt fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=normal
libcxx=0
werror=OFF
while [ $# -gt 0 ]; do
    case $1 in
        --sanitize | --tsan)
            if [ "$mode" != normal ]; then echo "test.sh: one of --sanitize and --tsan at a time" >&2; exit 2; fi
            if [ "$1" = --sanitize ]; then mode=asan; else mode=tsan; fi
            shift ;;
        --libcxx) libcxx=1; shift ;;
        --werror) werror=ON; shift ;;
        *) break ;;
    esac
done
if [ "$libcxx" = 1 ] && [ "$mode" = tsan ]; then
    echo "test.sh: --libcxx goes with --sanitize, not with --tsan" >&2
    exit 2
fi

if [ "${CI:-}" = true ]; then unset STASHWELL_OPTIONAL_PEERS; fi
bash scripts/deps.sh --test
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)

# The normal build is the optimised one a user makes, where g++ finds most of its warnings; the
# sanitizer builds keep debug information for their reports.
type=RelWithDebInfo
case $mode in
    normal) dir=build/test; flags=(); select=(); targets=(); type=Release ;;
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

if [ "$libcxx" = 1 ]; then
    # The C++ libraries Debian builds against libstdc++ only are compiled in from source.
    bash scripts/third_party.sh build/third-party
    if [ "$mode" = asan ]; then dir=build/libcxx-asan; else dir=build/libcxx; fi
    # The whole tree, benchmarks too: this is the build that sees the tree as a Mac's clang does.
    flags=(${flags[@]+"${flags[@]/-DSTASHWELL_BENCH=OFF/-DSTASHWELL_BENCH=ON}"})
    flags+=(-DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 -DSTASHWELL_LIBCXX=ON -DSTASHWELL_THIRD_PARTY_DIR="$PWD/build/third-party")
    select=(-L 'unit|peer')
fi

cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DSTASHWELL_WERROR="$werror" ${flags[@]+"${flags[@]}"} >/dev/null
cmake --build "$dir" -j "$jobs" ${targets[@]+"${targets[@]}"}
cd "$dir"
rc=0
ctest --output-on-failure -j "$jobs" --timeout 600 ${select[@]+"${select[@]}"} "$@" || rc=$?
bash "$OLDPWD/scripts/skips.sh" Testing/Temporary/LastTest.log "$OLDPWD/tests/allowed_skips.txt" || rc=1
exit "$rc"
