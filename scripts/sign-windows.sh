#!/usr/bin/env bash
# Signs Windows files in place with an Authenticode signature (SHA-256), made
# by osslsigncode (Debian's package of that name): executables, installers,
# uninstallers and MSI packages alike.
#
#   scripts/sign-windows.sh FILE...
#
# The certificate and its key come from the environment, never from the
# clone:
#   VELMORA_SIGN_PKCS12         path of a PKCS#12 file (certificate, chain, key)
#   VELMORA_SIGN_PASSWORD       its password (may be empty); handed to
#                               osslsigncode through a pipe, so it is never on
#                               a command line nor printed
#   VELMORA_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp service, when the
#                               signatures are to outlive the certificate
# Without VELMORA_SIGN_PKCS12 it fails: scripts/package-windows.sh calls it
# only when a certificate is configured.
set -euo pipefail

fail() {
  echo "sign-windows: $*" >&2
  exit 1
}

[[ $# -ge 1 ]] || fail "usage: sign-windows.sh FILE..."
[[ -n "${VELMORA_SIGN_PKCS12:-}" ]] || fail "VELMORA_SIGN_PKCS12 is not set"
[[ -f "$VELMORA_SIGN_PKCS12" ]] || fail "no PKCS#12 file at '$VELMORA_SIGN_PKCS12'"
command -v osslsigncode >/dev/null 2>&1 || fail "no osslsigncode on PATH (Debian's package osslsigncode)"

timestamp=()
[[ -z "${VELMORA_SIGN_TIMESTAMP_URL:-}" ]] || timestamp=(-ts "$VELMORA_SIGN_TIMESTAMP_URL")

for file in "$@"; do
  [[ -f "$file" ]] || fail "no file '$file' to sign"
  signed="$file.signed"
  rm -f "$signed"
  # The password travels through a pipe that only osslsigncode reads.
  if ! osslsigncode sign -pkcs12 "$VELMORA_SIGN_PKCS12" \
    -readpass <(printf '%s' "${VELMORA_SIGN_PASSWORD-}") \
    -h sha256 -n Velmora "${timestamp[@]}" -in "$file" -out "$signed" >/dev/null; then
    rm -f "$signed"
    fail "osslsigncode could not sign '$file'"
  fi
  mv -f "$signed" "$file"
  echo "sign-windows: signed $file" >&2
done
