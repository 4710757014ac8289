#!/usr/bin/env bash
# A code-signing certificate authority for the tests, made at build time and
# never committed:
#
#   test_ca.sh make FOLDER            writes ca.pem (the authority),
#                                     signer.p12 (a code-signing certificate
#                                     it issued, with its key) and its
#                                     password, and other-ca.pem (an authority
#                                     that issued nothing)
#   test_ca.sh run FOLDER COMMAND...  runs COMMAND with VELMORA_SIGN_PKCS12
#                                     and VELMORA_SIGN_PASSWORD set for it
set -euo pipefail
mode="$1" folder="$2"
shift 2
case "$mode" in
  make)
    rm -rf "$folder"
    mkdir -p "$folder"
    cd "$folder"
    quiet() { "$@" >/dev/null 2>&1 || { echo "test_ca: $1 failed" >&2; exit 1; }; }
    for name in ca other-ca; do
      quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.pem" -days 30 \
        -subj "/CN=Velmora test $name" -addext "basicConstraints=critical,CA:true" \
        -addext "keyUsage=critical,keyCertSign,cRLSign"
    done
    quiet openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Velmora test signer"
    printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
    quiet openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
      -extfile signer.ext -out signer.pem
    # A password with a blank: it must reach osslsigncode whole.
    printf 'test %s' "$(openssl rand -hex 8)" >password
    quiet openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 \
      -passout file:password
    rm -f ca.key other-ca.key signer.key signer.csr
    ;;
  run)
    folder="$(cd "$folder" && pwd)"
    VELMORA_SIGN_PKCS12="$folder/signer.p12" VELMORA_SIGN_PASSWORD="$(cat "$folder/password")" \
      exec "$@"
    ;;
  *) echo "test_ca: unknown mode '$mode'" >&2; exit 2 ;;
esac
