# Sourced by the benchmarks that write into the test S3 server: s3rver over TLS on loopback, with
# a CA of its own, serving bucket "bench" from folder WORK/data.
#   s3rver_start WORK  sets server (its pid) and port, exports SSL_CERT_FILE
#   s3rver_stop        for the script's cleanup: ends it and waits for it
# s3rver stops when its standard input (fd 7 here) closes, that is at the latest when the script ends.
server=
s3rver_start() {  # work
    bash tests/peers/make_ca.sh "$1/tls"
    mkfifo "$1/in"
    node --openssl-legacy-provider tests/peers/s3rver_start.js "$1/data" "$1/tls" bench \
        <"$1/in" >"$1/port" &
    server=$!
    exec 7>"$1/in"
    for _ in $(seq 100); do [ -s "$1/port" ] && break; sleep 0.1; done
    port=$(head -1 "$1/port")
    [ -n "$port" ] || { echo "s3rver did not start" >&2; exit 1; }
    export SSL_CERT_FILE=$1/tls/ca.pem
}
s3rver_stop() {
    exec 7>&- 2>/dev/null || true
    [ -n "$server" ] && wait "$server" 2>/dev/null || true
}
