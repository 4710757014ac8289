#!/usr/bin/env bash
# Writes the installer kind into a built executable, as the last step of
# packaging it. The program reads the kind from a fixed-width marker,
# "VELMORA_INSTALLER_KIND_MARKER:" and three letters; this rewrites the
# three letters in place, so the binary keeps its size and layout. The
# marker is plain text in the read-only data of either kind of executable, a
# Linux ELF file (scripts/package.sh) or velmora.exe (scripts/package-windows.sh),
# and neither format checks a checksum over it. A code signature for Windows,
# if one is added, must be made after the marking.
#
#   scripts/set-installer-kind.sh path/to/velmora DEB
#
# Letters: DEB (deb), RPM (rpm), APP (appimage), MSI (msi), NSS (nsis), or
# ___ to return to "unknown".
set -euo pipefail

usage() {
  echo "usage: $0 EXECUTABLE {DEB|RPM|APP|MSI|NSS|___}" >&2
  exit 2
}

[[ $# -eq 2 ]] || usage
executable=$1
letters=$2
case "$letters" in
  DEB | RPM | APP | MSI | NSS | ___) ;;
  *) echo "$0: unknown installer kind letters '$letters'" >&2; usage ;;
esac
if [[ ! -f "$executable" || ! -w "$executable" ]]; then
  echo "$0: '$executable' is not a writable file" >&2
  exit 1
fi

prefix='VELMORA_INSTALLER_KIND_MARKER:'
# Byte offsets of every marker, whatever letters it holds now.
mapfile -t offsets < <(LC_ALL=C grep -obaE "${prefix}[A-Z_]{3}" -- "$executable" | cut -d: -f1)
if [[ ${#offsets[@]} -ne 1 ]]; then
  echo "$0: expected the installer-kind marker exactly once in '$executable', found it ${#offsets[@]} times" >&2
  exit 1
fi

position=$((offsets[0] + ${#prefix}))
printf '%s' "$letters" | dd of="$executable" bs=1 seek="$position" count=3 conv=notrunc status=none
echo "$executable: installer kind letters set to $letters"
