#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang-19 (address and undefined-behaviour
# sanitizers) in their own build directory and runs each for a bounded time,
# starting from the seed inputs in tests/fuzz/corpus. Exits non-zero when a
# harness finds a crash, a leak, a time-out or undefined behaviour; the input
# that did it is kept under {build dir}/findings.
# Usage: scripts/fuzz.sh [--build-dir DIR] [--seconds N] [harness...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

build="$here/build/fuzz"
seconds=30
harnesses=()
while (($#)); do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    *) harnesses+=("$1"); shift ;;
  esac
done
((${#harnesses[@]})) || harnesses=(origin manifest command_args minisign package_buffer)

for tool in clang-19 clang++-19; do
  command -v "$tool" >/dev/null || { echo "fuzz: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -g -O1"
started=$SECONDS
source "$here/scripts/compiler-cache.sh"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-19 CXX=clang++-19 cmake -S "$here" -B "$build" -G Ninja "${compiler_cache_args[@]}" \
    -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DVELMORA_FUZZ_HARNESSES=ON -DVELMORA_BUILD_BENCH=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log" >&2; exit 1; }
fi
targets=()
for h in "${harnesses[@]}"; do targets+=("${h}_fuzz"); done
cmake --build "$build" --target "${targets[@]}"
echo "fuzz: harnesses built in $((SECONDS - started)) s"

mkdir -p "$build/findings"
# One harness per core at a time; each is single-threaded.
run_one() {
  local h="$1" work="$build/corpus/$1" log="$build/$1.log"
  # A fresh working corpus each run: what the fuzzer adds never touches the seeds.
  rm -rf "$work" && mkdir -p "$work"
  "$build/harnesses/${h}_fuzz" "$work" "$here/tests/fuzz/corpus/$h" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/findings/${h}-" >"$log" 2>&1
}
jobs_max=$(nproc 2>/dev/null || echo 1)
declare -A pid_of
for h in "${harnesses[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n || true; done
  echo "fuzz: $h for ${seconds} s"
  run_one "$h" &
  pid_of[$h]=$!
done

status=0
for h in "${harnesses[@]}"; do
  log="$build/$h.log"
  if wait "${pid_of[$h]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    edges=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    echo "fuzz: $h passed: ${execs:-?} executions, ${rate:-?}/s, ${edges:-?} edges covered"
  else
    status=1
    echo "fuzz: $h FAILED; input kept under $build/findings; end of its log:" >&2
    tail -40 "$log" >&2
  fi
done
echo "fuzz: done in $((SECONDS - started)) s"
exit $status
