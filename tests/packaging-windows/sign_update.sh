#!/bin/sh
# Packs an installer the way the updater receives it, a ZIP holding the .exe,
# and signs the ZIP with the real minisign tool and a key of its own:
#
#   sign_update.sh INSTALLER VERSION OUTPUT_FOLDER
#
# Writes update.zip, update.zip.minisig (its trusted comment names the
# version) and key.pub; the stamp file comes last.
set -eu
minisign="${MINISIGN:-minisign}"
installer="$1" version="$2" out="$3"
rm -rf "$out"
mkdir -p "$out"
"$minisign" -G -f -W -p "$out/key.pub" -s "$out/key.key" </dev/null >/dev/null
(cd "$(dirname "$installer")" && cmake -E tar cf "$out/update.zip" --format=zip "$(basename "$installer")")
"$minisign" -S -s "$out/key.key" -m "$out/update.zip" -x "$out/update.zip.minisig" \
  -t "version:$version" </dev/null >/dev/null
touch "$out/stamp"
