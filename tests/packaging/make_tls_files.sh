#!/usr/bin/env bash
# Makes TLS files for a test run, with the openssl commands of tests/support/tls_fixture.cpp:
# a CA, a server certificate for 127.0.0.1, ::1 and localhost, and a client certificate
# whose key is encrypted under the pass phrase in $NBX_TLS_PASS (handed to openssl through
# its environment, never its command line).
# Usage: NBX_TLS_PASS=... make_tls_files.sh DIR
#   DIR/server/server-cert.pem, DIR/server/server-key.pem   for the TLS peer
#   DIR/client/ca-cert.pem, client-cert.pem, client-key.pem  a TLS folder of the library
set -euo pipefail
: "${NBX_TLS_PASS:?set NBX_TLS_PASS to the pass phrase of the client key}"
r=$1
mkdir -p "$r/ca" "$r/server" "$r/client" "$r/db"
# Only what these commands use: no system configuration is read.
cat >"$r/openssl.cnf" <<CNF
[req]
distinguished_name = dn
[dn]
[ca]
default_ca = test_ca
[test_ca]
database = $r/db/index.txt
new_certs_dir = $r/db
serial = $r/db/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
[any]
commonName = supplied
CNF
: >"$r/db/index.txt"
echo 1000 >"$r/db/serial"
printf '%s\n' "basicConstraints = CA:FALSE" "keyUsage = digitalSignature" \
  "extendedKeyUsage = serverAuth" "subjectAltName = IP:127.0.0.1,IP:::1,DNS:localhost" \
  >"$r/server/loopback.ext"
printf '%s\n' "basicConstraints = CA:FALSE" "keyUsage = digitalSignature" \
  "extendedKeyUsage = clientAuth" >"$r/client/client.ext"
export OPENSSL_CONF=$r/openssl.cnf
ossl() { openssl "$@" >>"$r/openssl.log" 2>&1 || { cat "$r/openssl.log" >&2; exit 1; }; }
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)

ossl req -x509 "${ec[@]}" -nodes -keyout "$r/ca/ca-key.pem" -out "$r/ca/ca-cert.pem" \
  -days 30 -subj "/CN=Nebrix test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
ossl req -new "${ec[@]}" -nodes -keyout "$r/server/server-key.pem" -out "$r/server/server.csr" \
  -subj /CN=nebrix-test-server
ossl ca -batch -notext -cert "$r/ca/ca-cert.pem" -keyfile "$r/ca/ca-key.pem" \
  -in "$r/server/server.csr" -out "$r/server/server-cert.pem" -extfile "$r/server/loopback.ext" \
  -days 30
ossl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes-256-cbc \
  -pass env:NBX_TLS_PASS -out "$r/client/client-key.pem"
ossl req -new -key "$r/client/client-key.pem" -passin env:NBX_TLS_PASS \
  -subj /CN=nebrix-test-client -out "$r/client/client.csr"
ossl ca -batch -notext -cert "$r/ca/ca-cert.pem" -keyfile "$r/ca/ca-key.pem" \
  -in "$r/client/client.csr" -out "$r/client/client-cert.pem" -extfile "$r/client/client.ext" \
  -days 30
rm -f "$r/client/client.csr" "$r/client/client.ext"
cp "$r/ca/ca-cert.pem" "$r/client/ca-cert.pem"
