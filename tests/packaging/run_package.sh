#!/usr/bin/env bash
# The packaged program as an installed one runs: the .deb's tree unpacked
# into a scratch folder (never into the system), the demo backend in its
# standalone/ folder, started through a link as /usr/bin/velmora is, on the
# current X display. Its window must appear with its title and a window class
# that matches the desktop entry, and the start page must hand over to the
# workstation page of the backend the program launched from standalone/. The
# engine's cache must go to the cache folder, not beside the browsing data.
#
#   run_package.sh PACKAGE_BUILD_DIR DEMO_SERVER_JS ARTIFACTS_DIR
set -uo pipefail
build=$1
demo_server=$2
artifacts=$3
title='Velmora — Diagnostic Radiology Workstation'
identifier=com.velmora.workstation

if [[ -z "${DISPLAY:-}" ]]; then
  echo "FAIL: no DISPLAY; run under Xvfb (scripts/test.sh provides one)" >&2
  exit 1
fi
debs=("$build"/velmora_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "FAIL: expected one velmora_*.deb in $build (the packaging build test makes it)" >&2
  exit 1
fi
if (exec 3<>/dev/tcp/127.0.0.1/3780) 2>/dev/null; then
  echo "FAIL: something already listens on 127.0.0.1:3780; the program would use it instead of its own backend" >&2
  exit 1
fi

scratch="$(mktemp -d)"
root="$scratch/root"
log="$scratch/program.log"
app_pid=""
window=""

stop_program() {
  [[ -n "$app_pid" ]] && kill -0 "$app_pid" 2>/dev/null || return 0
  [[ -n "$window" ]] && wmctrl -i -c "$window" 2>/dev/null
  for _ in $(seq 1 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$app_pid" 2>/dev/null
  wait "$app_pid" 2>/dev/null
}
cleanup() {
  stop_program
  # A backend left behind by a program that died: only the one started from
  # this scratch folder.
  local backend
  backend="$(sed -n 's/.*Backend server spawned successfully with PID \([0-9]\+\).*/\1/p' "$log" 2>/dev/null | tail -n 1)"
  if [[ -n "$backend" ]] && tr '\0' ' ' 2>/dev/null <"/proc/$backend/cmdline" | grep -qF "$root/"; then
    kill -TERM "$backend" 2>/dev/null
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failed() {
  echo "FAIL: $*" >&2
  echo "--- program output" >&2
  cat "$log" >&2
  exit 1
}
wait_for() { # seconds, command...
  local tries=$(($1 * 10))
  shift
  for _ in $(seq 1 "$tries"); do
    "$@" && return 0
    kill -0 "$app_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

dpkg-deb -x "${debs[0]}" "$root" || failed "dpkg-deb could not unpack ${debs[0]}"
cp "$demo_server" "$root/opt/velmora/standalone/server.js"
# /usr/bin/velmora is an absolute link into /opt, which here is the system's;
# a link of the same kind into the scratch tree stands in for it.
mkdir -p "$scratch/bin"
ln -s "$root/opt/velmora/velmora" "$scratch/bin/velmora"

mkdir -p "$scratch/data" "$scratch/cache"
# Software painting: under Xvfb the composited path may leave the screenshot
# showing an older frame.
XDG_DATA_HOME="$scratch/data" XDG_CACHE_HOME="$scratch/cache" WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  "$scratch/bin/velmora" >"$log" 2>&1 &
app_pid=$!

find_window() {
  window="$(wmctrl -lp 2>/dev/null | awk -v pid="$app_pid" '$3 == pid { print $1; exit }')"
  [[ -n "$window" ]]
}
wait_for 30 find_window || failed "no window of the program appeared within 30 s"
shown_title="$(wmctrl -l | awk -v id="$window" '$1 == id { $1 = $2 = $3 = ""; sub(/^ +/, ""); print }')"
[[ "$shown_title" == "$title" ]] || failed "window title is '$shown_title', expected '$title'"

# WM_CLASS(STRING) = "instance", "class". A desktop matches StartupWMClass
# against either; GNOME tries the instance first, KDE compares the class
# without case. GTK gives the class the instance's first letter capitalised.
startup_class="$(sed -n 's/^StartupWMClass=//p' "$root/usr/share/applications/$identifier.desktop")"
wm_class="$(xprop -id "$window" WM_CLASS)"
window_instance="$(sed -n 's/.*= "\(.*\)", "\(.*\)"$/\1/p' <<<"$wm_class")"
window_class="$(sed -n 's/.*= "\(.*\)", "\(.*\)"$/\2/p' <<<"$wm_class")"
[[ -n "$startup_class" && "$window_instance" == "$startup_class" && "${window_class,,}" == "${startup_class,,}" ]] ||
  failed "window $wm_class does not match the desktop entry's StartupWMClass '$startup_class'"

spawned() { grep -qF "Spawning background backend server: " "$log"; }
wait_for 20 spawned || failed "the program did not launch a backend"
grep -F "Spawning background backend server: " "$log" | grep -qF "$root/opt/velmora/standalone/server.js" ||
  failed "the backend was not launched from the package's standalone/ folder"
handed_over() { grep -q 'demo backend: GET /desktop' "$log"; }
wait_for 60 handed_over || failed "the start page did not open the workstation page within 60 s"

sleep 2 # let the page paint
mkdir -p "$artifacts"
import -window root "$artifacts/package-workstation.png" 2>/dev/null ||
  echo "note: no screenshot taken" >&2

wmctrl -i -c "$window"
for _ in $(seq 1 150); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  failed "the program did not exit within 15 s of its window being closed"
fi
wait "$app_pid"
status=$?
app_pid=""
[[ $status -eq 0 ]] || failed "the program exited with status $status after its window was closed"

# The engine's caches in the identifier's cache folder; its data folder keeps
# the log and the browsing data, and no cache.
engine_cache="$scratch/cache/$identifier/WebKitCache"
[[ -d "$engine_cache" ]] || failed "no engine cache in $engine_cache: $(find "$scratch/cache" | head -n 20)"
misplaced="$(find "$scratch/data" \( -name WebKitCache -o -name cache \) | head -n 5)"
[[ -z "$misplaced" ]] || failed "engine cache under the data folder: $misplaced"
[[ -f "$scratch/data/$identifier/logs/Velmora.log" ]] || failed "no log in the data folder"
[[ -d "$scratch/data/$identifier/localstorage" ]] || failed "the workstation's local storage is not in the data folder"
echo "the packaged program ran: window '$shown_title' (WM_CLASS $window_instance, $window_class), workstation page reached, engine cache in \$XDG_CACHE_HOME"
