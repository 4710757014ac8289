#!/usr/bin/env bash
# Runs one Windows test program under Wine for ctest (the Windows tree's
# emulator): wine_run.sh WINE PROGRAM [ARGS...]. The program's exit status
# passes through.
#
# A run that has not ended after VELMORA_WINE_RUN_LIMIT seconds (default 240;
# the longest test program takes about 25 s on a loaded machine) is taken for
# a hang and fails with status 124, after printing where each Windows thread
# of the prefix waits (Wine's debugger), so the hang can be read from the
# test's output. (A worker pool that hung at its end under load once held a
# clean-clone CI run for 90 minutes; the same backtraces, taken by hand,
# showed the cause.)
set -uo pipefail
wine="$1"
shift
limit="${VELMORA_WINE_RUN_LIMIT:-240}"

# The process and every process below it, parents first.
tree() {
  local pid="$1" child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$child"; done
}

"$wine" "$@" &
pid=$!
# ctest's own timeout ends this script: the run goes with it.
trap 'kill -KILL $(tree "$pid") 2>/dev/null; exit 143' TERM INT
sleep "$limit" &
timer=$!
wait -n -p ended "$pid" "$timer"
status=$?
if [ "$ended" = "$pid" ]; then
  kill "$timer" 2>/dev/null
  exit "$status"
fi
echo "wine_run: ${1##*/} has not ended after ${limit} s; where Wine's threads wait:" >&2
timeout 60 "$wine" winedbg --command "bt all" 2>&1 | head -n 600 >&2
# shellcheck disable=SC2046
kill -KILL $(tree "$pid") 2>/dev/null
exit 124
