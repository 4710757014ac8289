#!/bin/sh
# Keys, packages and signatures made by the real minisign tool when the update
# tests are built, for the tests to read as files: the Windows tests run under
# Wine, where the (Linux) tool cannot run, and both systems share one set.
#
#   make_minisign_fixtures.sh OUTPUT_FOLDER
#
# Writes main.pub and other.pub (unencrypted pairs, the secret halves beside
# them), package.bin (64 KiB) with one signature file per case, and the
# download tests' download.bin (about 200 KB), empty.bin and their signatures.
# The stamp file comes last, so a run that failed half-way is made again.
set -eu

minisign="${MINISIGN:-minisign}"
out="$1"
rm -rf "$out"
mkdir -p "$out"
cd "$out"

tab="$(printf '\t')"

key() {
  "$minisign" -G -f -W -p "$1.pub" -s "$1.key" </dev/null >/dev/null
}

# sign KEY FILE SIGNATURE [TRUSTED_COMMENT] [-l]: without a comment the tool
# writes its own, which names no version.
sign() {
  k="$1" file="$2" sig="$3"
  shift 3
  if [ $# -gt 0 ] && [ "$1" != "-l" ]; then
    comment="$1"
    shift
    "$minisign" -S -s "$k.key" -m "$file" -x "$sig" -t "$comment" "$@" </dev/null >/dev/null
  else
    "$minisign" -S -s "$k.key" -m "$file" -x "$sig" "$@" </dev/null >/dev/null
  fi
}

key main
key other

head -c 65536 /dev/urandom >package.bin
sign main package.bin hashed.minisig "timestamp:1700000000${tab}version:1.2.0"
sign main package.bin hashed-v.minisig "build 7${tab}version:v1.2.0${tab}version:9.9.9"
sign main package.bin hashed-other-version.minisig "version:1.3.0"
sign main package.bin hashed-no-version.minisig
sign main package.bin legacy.minisig "version:1.2.0" -l
sign other package.bin other-key.minisig "version:1.2.0"

head -c 200000 /dev/urandom >download.bin
: >empty.bin
sign main download.bin download.minisig "version:1.2.0"
sign main empty.bin empty.minisig "version:1.2.0"

touch stamp
