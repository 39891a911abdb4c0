# Sourced by the benchmark scripts so that bench/all.sh can run them side by side.
#   BENCH_BUILD  one Release build folder for every script (all.sh builds once instead of per
#                script); unset, each script keeps its own folder.
#   BENCH_TSV    a file to which each script appends one tab-separated row per figure:
#                figure, ours, baseline, ratio, peak memory of our process (MiB).

# What the benchmarks use — the peers (npm's s3rver and Playwright among them), /usr/bin/time,
# perf — installed before the first script of a run measures anything, so that a fresh clone can
# run any of them after the README's run command.
if [ -z "${BENCH_DEPS_DONE:-}" ]; then
    bash scripts/deps.sh --test >&2
    export BENCH_DEPS_DONE=1
fi

# The build folder: BENCH_BUILD if given, else the script's own ($1).
bench_build() { echo "${BENCH_BUILD:-$1}"; }

# Configures the Release build with the benchmarks in folder $1 and builds the targets after it.
bench_make() {  # build target...
    local build=$1
    shift
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSTASHWELL_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$build" --target "$@" -j2 >/dev/null
}

# One row for bench/all.sh's table; nothing when BENCH_TSV is unset.
tsv_row() {  # figure ours baseline ratio peak_mib
    [ -n "${BENCH_TSV:-}" ] || return 0
    printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$BENCH_TSV"
}

# Measuring helpers. FILE: what /usr/bin/time -v wrote.
median() { sort -g | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }  # of the numbers on stdin, one a line
cpu_s() { awk -F: '/User time|System time/ {s += $2} END {printf "%.2f\n", s}' "$1"; }  # user + system seconds in FILE
peak_mib() { awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); printf "%.1f\n", $2/1024}' "$1"; }  # peak memory in FILE
now() { date +%s.%N; }
# The settings of a whole terminal run against the scale peers (bench/scale.sh, bench/heap.sh):
# the folder DEST only (the bucket off), mail on localhost:IMAP_PORT, the Disk through its token.
bench_settings() {  # file dest user pass imap_port
    cat >"$1" <<JSON
{
  "bucket": {"endpoint": "https://127.0.0.1:9", "region": "us-east-1", "bucket": "bench",
             "access_key": "-", "secret_key": "-", "addressing": "path", "disabled": true},
  "local": {"enabled": true, "path": "$2"},
  "login": "$3",
  "mail": {"enabled": true, "host": "localhost:$5", "app_password": "$4",
           "include_spam_and_trash": false},
  "disk": {"enabled": true, "oauth_token": "bench-token", "client_id": "", "app_password": "", "folder": ""}
}
JSON
    chmod 600 "$1"
}
load() { cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || uptime | sed 's/.*load averages*: //'; }  # over 1, 5 and 15 minutes
