#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under one private
# X display (Xvfb) with the openbox window manager, so window tests behave as
# on a desktop; then the Windows tree's tests under Wine
# (scripts/test-windows.sh). Exits non-zero when any test fails. Arguments go
# to the Linux ctest run and leave the Windows run out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh"

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done
Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
scratch="$(mktemp -d)"
cleanup() {
  [ -n "${openbox_pid:-}" ] && kill "$openbox_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
export DISPLAY=":$display"
for _ in $(seq 1 50); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
openbox >/dev/null 2>&1 &
openbox_pid=$!

# Tests never touch the real user's folders.
export XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" XDG_CONFIG_HOME="$scratch/config"
mkdir -p "$here/build/artifacts"

# The Windows tree runs after the Linux suite, whatever the Linux result, so
# one run reports both; the exit status is non-zero when either failed.
# A test that stands still fails after ten minutes (its own TIMEOUT when it
# names one) instead of holding the run to CI's limit.
status=0
ctest --test-dir "$here/build" --output-on-failure -j2 --timeout 600 "$@" || status=$?
if [ "$#" -eq 0 ]; then
  "$here/scripts/test-windows.sh" || status=$?
fi
exit "$status"
