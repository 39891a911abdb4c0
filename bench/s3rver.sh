# Sourced by the benchmarks that write into the test S3 server: s3rver over TLS on loopback,
# serving bucket "bench".
#   s3rver_serve DATA TLS RUN  serves folder DATA with the certificate in folder TLS, its pipe and
#                              port file in folder RUN; sets server (its pid) and port
#   s3rver_start WORK          a CA of its own in WORK/tls, then WORK/data served; exports
#                              SSL_CERT_FILE
#   s3rver_stop                ends it and waits for it (for the script's cleanup too)
# s3rver stops when its standard input (fd 7 here) closes, that is at the latest when the script ends.
server=
s3rver_serve() {  # data tls run
    mkfifo "$3/s3_in" 2>/dev/null || true  # kept from an earlier start
    node --openssl-legacy-provider tests/peers/s3rver_start.js "$1" "$2" bench <"$3/s3_in" >"$3/s3_port" &
    server=$!
    exec 7>"$3/s3_in"
    for _ in $(seq 100); do [ -s "$3/s3_port" ] && break; sleep 0.1; done
    port=$(head -1 "$3/s3_port")
    [ -n "$port" ] || { echo "s3rver did not start" >&2; exit 1; }
    rm -f "$3/s3_port"
}
s3rver_start() {  # work
    bash tests/peers/make_ca.sh "$1/tls"
    s3rver_serve "$1/data" "$1/tls" "$1"
    export SSL_CERT_FILE=$1/tls/ca.pem
}
s3rver_stop() {
    exec 7>&- 2>/dev/null || true
    [ -n "$server" ] && wait "$server" 2>/dev/null || true
    server=
}
