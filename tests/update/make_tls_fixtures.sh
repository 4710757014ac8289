#!/bin/sh
# Certificates for the Windows tests' TLS server on loopback, made when the
# tests are built, so no key material lives in the tree.
#
#   make_tls_fixtures.sh OUTPUT_FOLDER
#
# ca.der: a test root (DER, as the certificate store takes it); trusted.pem and
# trusted.key: a server certificate it issued for 127.0.0.1 and localhost;
# untrusted.pem and untrusted.key: a self-signed one for the same names, which
# no store knows. The stamp file comes last.
set -eu

openssl="${OPENSSL:-openssl}"
out="$1"
rm -rf "$out"
mkdir -p "$out"
cd "$out"

names="subjectAltName=DNS:localhost,IP:127.0.0.1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

# shellcheck disable=SC2086 # $ec is several options
"$openssl" req -x509 $ec -days 7 -subj "/CN=Velmora Test Root" -keyout ca.key -out ca.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  2>/dev/null
"$openssl" x509 -in ca.pem -outform DER -out ca.der

# shellcheck disable=SC2086
"$openssl" req $ec -subj /CN=localhost -keyout trusted.key -out trusted.csr 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" >trusted.ext
"$openssl" x509 -req -in trusted.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 7 \
  -extfile trusted.ext -out trusted.pem 2>/dev/null

# shellcheck disable=SC2086
"$openssl" req -x509 $ec -days 7 -subj /CN=localhost -addext "$names" -keyout untrusted.key \
  -out untrusted.pem 2>/dev/null

rm -f ca.key ca.srl trusted.csr trusted.ext
touch stamp
