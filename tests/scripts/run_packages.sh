#!/usr/bin/env bash
# What scripts/run.sh and the test command (scripts/setup.sh) would install
# and build on a fresh machine: both run in a copy of the scripts with
# stand-ins for dpkg-query (nothing installed), apt-get, npm and cmake that
# only write down how they were called. The run command must install a subset
# of the test command's packages, none of the tools only tests use, and build
# the program's targets alone.
#
#   run_packages.sh SOURCE_DIR
set -uo pipefail
source_dir=$1

# Packages (extended patterns) that only tests, benchmarks, packaging or
# development need; the run command must install none of them.
test_only=(
  'libgtest-dev' 'libgmock-dev' 'googletest' 'libbenchmark-dev' 'libcpp-httplib-dev'
  'minisign' 'chromium.*' 'python3-pydicom' 'wmctrl' 'xdotool' 'librsvg2-bin'
  'lintian' 'desktop-file-utils' 'appstream' 'libxml2-utils' 'dpkg-dev'
  'clang-[0-9]+' 'libclang-rt-.*' 'clang-format.*' 'ccache'
  '.*mingw.*' 'wine.*' 'autoconf' 'automake' 'libtool' 'nsis' 'osslsigncode' 'msitools'
)

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A fresh clone as far as the scripts look: no node_modules anywhere.
clone="$scratch/clone"
mkdir -p "$clone/scripts" "$clone/tests/startpage" "$clone/demo/backend"
cp "$source_dir"/scripts/{setup.sh,run.sh,compiler-cache.sh} "$clone/scripts/"
echo '{}' >"$clone/tests/startpage/package.json"
echo '{}' >"$clone/demo/backend/package-lock.json"

# Only these real tools, so neither node, npm nor ccache is found; npm
# appears when apt-get is asked for it.
stand_in() { # folder, name, body
  printf '#!/bin/bash\n%s\n' "$3" >"$1/$2"
  chmod +x "$1/$2"
}
record_of() { # name, DISPLAY value, command...
  local record="$scratch/$1" display=$2
  shift 2
  local bin="$record/bin"
  mkdir -p "$bin"
  for tool in bash chmod dirname grep id; do
    ln -s "$(command -v "$tool")" "$bin/$tool"
  done
  stand_in "$bin" dpkg-query 'exit 1'
  stand_in "$bin" sudo 'exec "$@"'
  stand_in "$bin" apt-get '[[ $1 == install ]] || exit 0
printf "%s\n" "$@" | grep -v -e "^-" -e "^install$" >"$RECORD/packages"
if grep -qx npm "$RECORD/packages"; then
  printf "#!/bin/bash\necho \"\$PWD \$*\" >>\"\$RECORD/npm\"\n" >"$RECORD/bin/npm"
  chmod +x "$RECORD/bin/npm"
fi'
  # Configuring succeeds; the build is written down and then fails, so that
  # run.sh stops before starting anything.
  stand_in "$bin" cmake 'echo "$*" >>"$RECORD/cmake"; [[ $1 != --build ]]'
  touch "$record"/{packages,npm,cmake}
  env -i PATH="$bin" HOME="$scratch" RECORD="$record" ${display:+DISPLAY=$display} "$@" \
    >"$record/output" 2>&1
  sort -u -o "$record/packages" "$record/packages"
}
record_of test "" "$clone/scripts/setup.sh"
record_of run-headless "" "$clone/scripts/run.sh"
record_of run-desktop :5 "$clone/scripts/run.sh"

(($(wc -l <"$scratch/test/packages") > 0)) || fail "the test command installed nothing: $(cat "$scratch/test/output")"
for run in run-headless run-desktop; do
  packages="$scratch/$run/packages"
  beyond="$(comm -23 "$packages" "$scratch/test/packages" | tr '\n' ' ')"
  [[ -z "$beyond" ]] || fail "$run installs what the test command does not: $beyond"
  for pattern in "${test_only[@]}"; do
    found="$(grep -xE "$pattern" "$packages" | tr '\n' ' ')"
    [[ -z "$found" ]] || fail "$run installs the test-only $found"
  done
  # What running needs on a fresh machine.
  for needed in libwebkit2gtk-4.1-dev g++ cmake nodejs npm; do
    grep -qx "$needed" "$packages" || fail "$run does not install $needed"
  done
  grep -q 'tests/startpage' "$scratch/$run/npm" && fail "$run installs the browser tests' npm modules"
  grep -q "demo/backend ci" "$scratch/$run/npm" || fail "$run does not install the demo backend's npm modules"
  build="$(grep -e '^--build' "$scratch/$run/cmake")"
  [[ "$build" =~ --target\ velmora\ velmora_demo_backend$ ]] ||
    fail "$run builds '$build', not the program and its demo alone"
  grep -q 'VELMORA_BUILD_TESTS=OFF' "$scratch/$run/cmake" || fail "$run configures the tests"
done
# The display it starts without one, and only then.
for tool in xvfb openbox imagemagick; do
  grep -qx "$tool" "$scratch/run-headless/packages" || fail "run.sh without a display does not install $tool"
  grep -qx "$tool" "$scratch/run-desktop/packages" && fail "run.sh on a desktop installs $tool"
done
grep -q 'tests/startpage install' "$scratch/test/npm" || fail "the test command skips the browser tests' npm modules"
[[ "$(grep -e '^--build' "$scratch/test/cmake")" == "--build $clone/build" ]] ||
  fail "the test command does not build everything: $(cat "$scratch/test/cmake")"

echo "run command: $(wc -l <"$scratch/run-headless/packages") packages without a display," \
  "$(wc -l <"$scratch/run-desktop/packages") with one; test command: $(wc -l <"$scratch/test/packages")"
if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
