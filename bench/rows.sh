# Sourced by the benchmark scripts so that bench/all.sh can run them side by side.
#   BENCH_BUILD  one Release build folder for every script (all.sh builds once instead of per
#                script); unset, each script keeps its own folder.
#   BENCH_TSV    a file to which each script appends one tab-separated row per figure:
#                figure, ours, baseline, ratio, peak memory of our process (MiB).

# The build folder: BENCH_BUILD if given, else the script's own ($1).
bench_build() { echo "${BENCH_BUILD:-$1}"; }

# One row for bench/all.sh's table; nothing when BENCH_TSV is unset.
tsv_row() {  # figure ours baseline ratio peak_mib
    [ -n "${BENCH_TSV:-}" ] || return 0
    printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$BENCH_TSV"
}
