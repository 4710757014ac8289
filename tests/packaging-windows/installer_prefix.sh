#!/usr/bin/env bash
# Runs a command in the Wine prefix of the installer tests, made on first use:
#
#   installer_prefix.sh PREFIX COMMAND [ARGUMENTS...]
#
# The installers show windows (the /P progress window), and the tests run
# without a display; this prefix uses Wine's null display driver, so windows
# exist without being shown. The driver is chosen when a prefix's wineserver
# starts its desktop, hence a prefix of these tests' own, with a server of
# its own that ends with the command. Its desktop is a plain folder, not
# Wine's usual link to the home folder, so shortcuts stay inside the prefix.
set -euo pipefail
prefix="$1"
shift
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEARCH=win64 WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

if [[ ! -f "$prefix/.installer-tests" ]]; then
  rm -rf "$prefix"
  wineboot -i >/dev/null 2>&1
  wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null
  wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /t REG_SZ /d null /f >/dev/null
  wineserver -w
  for user in "$prefix"/drive_c/users/*/; do
    if [[ -L "$user/Desktop" ]]; then
      rm "$user/Desktop"
      mkdir "$user/Desktop"
    fi
  done
  touch "$prefix/.installer-tests"
fi
# A server left from an interrupted run may have started its desktop before
# the driver was set.
wineserver -k 2>/dev/null || true
wineserver -w
trap 'wineserver -k 2>/dev/null || true' EXIT
"$@"
