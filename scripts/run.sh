#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$( (nproc || sysctl -n hw.ncpu) 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DSTASHWELL_BENCH=OFF >/dev/null
cmake --build build/release --target stashwell -j "$jobs"
exec build/release/stashwell "$@"
