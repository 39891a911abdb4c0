#!/usr/bin/env bash
# Makes a throw-away certificate authority and a server certificate for loopback peers:
#   make_ca.sh DIR   ->  DIR/ca.pem, DIR/server.pem, DIR/server.key
# The server certificate names localhost, 127.0.0.1 and ::1. Tests point SSL_CERT_FILE at ca.pem.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
[ -f server.pem ] && [ -f ca.pem ] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=stashwell test CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
    -extfile ext.cnf 2>/dev/null
rm -f server.csr ext.cnf ca.srl
chmod 600 ca.key server.key
