#!/usr/bin/env bash
# Builds Velmora (installing what is missing) and runs it; the program launches
# the demo backend beside it (build/app/standalone/server.js) with node.
# It installs and builds only what running needs (scripts/setup.sh --run):
# the program and its demo backend, no tests or benchmarks.
#
# With DISPLAY set it simply runs in the foreground. Without one (a server, CI)
# it runs under a private Xvfb display with openbox, waits until the
# workstation page has been requested, takes a screenshot of the screen,
# prints its path and keeps running until Ctrl-C; then it sends the program
# SIGTERM, on which it stops the backend it launched and ends.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

"$here/scripts/setup.sh" --run

app="$here/build/app/velmora"
if [ ! -x "$app" ]; then
  echo "run: $app was not built" >&2
  exit 1
fi
if (exec 3<>/dev/tcp/127.0.0.1/3780) 2>/dev/null; then
  echo "run: something already listens on 127.0.0.1:3780; Velmora will use it instead of the demo backend" >&2
fi

if [ -n "${DISPLAY:-}" ]; then
  exec "$app"
fi

run_dir="$here/build/run"
mkdir -p "$run_dir"
stamp="$(date -u +%Y%m%dT%H%M%SZ)"
log="$run_dir/velmora-$stamp.log"
shot="$run_dir/screenshot-$stamp.png"

display=99
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
  display=$((display + 1))
done

app_pid="" openbox_pid="" xvfb_pid=""
stopped=0
stop_all() {
  ((stopped)) && return
  stopped=1
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    # SIGTERM takes the program's own exit path, which stops the backend it
    # launched; it then ends with status 143.
    echo "run: stopping Velmora"
    kill -TERM "$app_pid" 2>/dev/null || true
    for _ in $(seq 1 150); do
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$app_pid" 2>/dev/null; then
      echo "run: Velmora did not end within 15 s; killing it" >&2
      kill -KILL "$app_pid" 2>/dev/null || true
    fi
    wait "$app_pid" 2>/dev/null || true
  fi
  [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Children get sessions of their own so that Ctrl-C reaches only this script,
# which then shuts them down in order.
setsid Xvfb ":$display" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display"
for _ in $(seq 1 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
if ! xdpyinfo >/dev/null 2>&1; then
  echo "run: Xvfb did not start on $DISPLAY" >&2
  exit 1
fi
setsid openbox >/dev/null 2>&1 &
openbox_pid=$!

# Under Xvfb the accelerated compositing path (llvmpipe) often leaves the
# window showing an old frame or nothing when the screenshot is taken;
# software painting shows the current page.
export WEBKIT_DISABLE_COMPOSITING_MODE="${WEBKIT_DISABLE_COMPOSITING_MODE:-1}"

echo "run: starting $app on $DISPLAY (log: $log)"
# tee ignores Ctrl-C so the program's output keeps flowing while it closes.
setsid "$app" > >(trap '' INT; exec tee "$log") 2>&1 &
app_pid=$!

# The demo backend prints one line per request; the workstation page's means
# the start page has handed over.
for _ in $(seq 1 900); do
  grep -q 'demo backend: GET /desktop' "$log" 2>/dev/null && break
  if ! kill -0 "$app_pid" 2>/dev/null; then
    echo "run: Velmora exited before the workstation page was requested" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q 'demo backend: GET /desktop' "$log"; then
  echo "run: the workstation page was not requested within 90 s; taking the screenshot anyway" >&2
fi
sleep 2 # let the page paint
import -window root "$shot"
echo "run: screenshot: $shot"
echo "run: Velmora is running; press Ctrl-C to stop"

set +e
wait "$app_pid"
status=$?
set -e
echo "run: Velmora exited with status $status"
app_pid=""
exit "$status"
