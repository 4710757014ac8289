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
#
# A run that fails without a single byte of output never reached the test
# program's main (a googletest program prints its first line there): Wine
# itself did not start it. A clean-clone CI run once failed that way in
# 0.03 s, a tenth of Wine's own start-up. Such a run says so, and is made
# once more with Wine's error messages on; that second run's result counts.
set -uo pipefail
wine="$1"
shift
limit="${VELMORA_WINE_RUN_LIMIT:-240}"
program="${1##*/}"
output="$(mktemp -d)"
trap 'rm -rf "$output"' EXIT

# The process and every process below it, parents first.
tree() {
  local pid="$1" child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do tree "$child"; done
}

# One run, its output kept in files and printed when it ends: ctest reads it
# all at the end anyway, and the files tell whether anything was printed.
run_once() {
  local pid timer ended status
  "$wine" "$@" >"$output/out" 2>"$output/err" &
  pid=$!
  # ctest's own timeout ends this script: the run goes with it.
  trap 'kill -KILL $(tree "'"$pid"'") 2>/dev/null; cat "$output/out"; cat "$output/err" >&2; exit 143' TERM INT
  sleep "$limit" &
  timer=$!
  wait -n -p ended "$pid" "$timer"
  status=$?
  if [ "${ended:-}" = "$pid" ]; then
    kill "$timer" 2>/dev/null
    cat "$output/out"
    cat "$output/err" >&2
    return "$status"
  fi
  cat "$output/out"
  cat "$output/err" >&2
  echo "wine_run: $program has not ended after ${limit} s; where Wine's threads wait:" >&2
  timeout 60 "$wine" winedbg --command "bt all" 2>&1 | head -n 600 >&2
  # shellcheck disable=SC2046
  kill -KILL $(tree "$pid") 2>/dev/null
  return 124
}

run_once "$@"
status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 124 ] && [ ! -s "$output/out" ] && [ ! -s "$output/err" ]; then
  echo "wine_run: $program ended with status $status before printing anything: Wine did not start it; once more, with Wine's errors shown" >&2
  WINEDEBUG=err+all run_once "$@"
  status=$?
fi
exit "$status"
