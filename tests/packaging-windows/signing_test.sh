#!/usr/bin/env bash
# The Authenticode signatures that scripts/package-windows.sh had
# scripts/sign-windows.sh make, checked with osslsigncode:
#
#   signing_test.sh CA_FOLDER ICON FILE...
#
# CA_FOLDER is test_ca.sh's: each FILE must verify against its ca.pem, and
# not against other-ca.pem; a copy with one byte changed must fail. The byte
# changed in a PE file is its middle one (covered by the signature's hash,
# like all but the checksum and the signature itself); in an MSI package it is
# one inside the program's icon (ICON), which the package keeps uncompressed,
# since a byte of an unused sector would change nothing.
set -uo pipefail
ca="$1" icon="$2"
shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
verify() { # file, authority
  osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1
}

for file in "$@"; do
  name="$(basename "$(dirname "$file")")/$(basename "$file")"
  [[ -f "$file" ]] || { fail "no $file"; continue; }
  verify "$file" "$ca/ca.pem" || fail "$name does not verify against the test CA: $(tail -n 3 "$work/verify.log")"
  verify "$file" "$ca/other-ca.pem" && fail "$name verifies against an authority that never issued its certificate"

  tampered="$work/tampered"
  cp "$file" "$tampered"
  case "$file" in
    *.msi)
      # 16 bytes from the middle of the icon, found in the package.
      pattern="$(od -An -tx1 -j 12000 -N 16 "$icon" | tr -d ' \n' | sed 's/../\\x&/g')"
      offset="$(LC_ALL=C grep -obaP "$pattern" "$tampered" | head -n 1 | cut -d: -f1)"
      [[ -n "$offset" ]] || { fail "$name: the icon's bytes are not in the package"; continue; }
      ;;
    *) offset=$(($(stat -c %s "$tampered") / 2)) ;;
  esac
  byte="$(od -An -tu1 -j "$offset" -N 1 "$tampered" | tr -d ' ')"
  printf "\\x$(printf %02x $((byte ^ 1)))" | dd of="$tampered" bs=1 seek="$offset" conv=notrunc status=none
  verify "$tampered" "$ca/ca.pem" && fail "$name verifies with byte $offset changed"
done

finish "signature ($# files)"
