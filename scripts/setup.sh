#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine (only the missing packages),
# then configures and builds into build/.
#
# Usage: scripts/setup.sh                  -- everything the tests need + the whole build
#        scripts/setup.sh --packages       -- the same packages, no build
#        scripts/setup.sh --run            -- what running the program with its demo
#                                             needs + the program's build alone (scripts/run.sh)
#        scripts/setup.sh --run --packages -- those packages alone
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

mode=test build=1
for argument in "$@"; do
  case "$argument" in
    --run) mode=run ;;
    --packages) build=0 ;;
    *)
      echo "setup: unknown argument '$argument' (--run, --packages)" >&2
      exit 2
      ;;
  esac
done

# One package group a line, so lists that grow in parallel merge cleanly.
run_packages=(
  # building the program
  cmake ninja-build g++ pkg-config
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev
  libzip-dev nlohmann-json3-dev libfmt-dev
)
# scripts/run.sh without a display: a private one, its window manager, the
# screenshot. The tests use them too.
display_packages=(
  xvfb xauth openbox x11-utils imagemagick
)
test_packages=(
  # formatting the sources; one compiler cache for every tree (scripts/compiler-cache.sh)
  clang-format ccache
  # tests and benchmarks (ss and ip: the loopback port tests and private networks)
  iproute2
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libssl-dev libpng-dev minisign
  wmctrl xdotool librsvg2-bin chromium procps
  # DICOM files for the demo viewer's test, read by pydicom on both sides
  python3-pydicom
  # the Debian package and its checks
  dpkg-dev lintian desktop-file-utils appstream libxml2-utils
  # the fuzzing run (scripts/fuzz.sh): Debian's default clang cannot build this tree
  clang-19 libclang-rt-19-dev
  # the Windows tree (scripts/test-windows.sh): cross-compilers, the tools that
  # build the libraries from Debian's sources, and Wine to run the tests
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  autoconf automake libtool wine wine64
  # the Windows installer (scripts/package-windows.sh)
  nsis
  osslsigncode wixl msitools  # signing (scripts/sign-windows.sh), the MSI and its checks
)

packages=("${run_packages[@]}")
if [ "$mode" = test ]; then
  packages+=("${display_packages[@]}" "${test_packages[@]}")
elif [ -z "${DISPLAY:-}" ]; then
  packages+=("${display_packages[@]}")
fi
# The backend's runtime, and npm for the demo's one module.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# Browser tests drive Debian's chromium through playwright-core.
if [ "$mode" = test ] && [ -f "$here/tests/startpage/package.json" ] &&
   [ ! -d "$here/tests/startpage/node_modules" ]; then
  (cd "$here/tests/startpage" && npm install --no-audit --no-fund --silent)
fi

# The demo backend serves dicom-parser from its own node_modules, pinned by
# its package-lock.json (npm ci checks the integrity hashes).
if [ ! -f "$here/demo/backend/node_modules/.package-lock.json" ] ||
   [ "$here/demo/backend/package-lock.json" -nt "$here/demo/backend/node_modules/.package-lock.json" ]; then
  (cd "$here/demo/backend" && npm ci --no-audit --no-fund --silent)
fi

((build)) || exit 0

source "$here/scripts/compiler-cache.sh"
if [ "$mode" = test ]; then
  cmake -S "$here" -B "$here/build" -G Ninja "${compiler_cache_args[@]}" \
    -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=ON
  cmake --build "$here/build"
else
  # A tree the test command set up keeps its tests (it has their packages);
  # a new one leaves them out, as their packages are not installed.
  if [ ! -f "$here/build/CMakeCache.txt" ]; then
    cmake -S "$here" -B "$here/build" -G Ninja "${compiler_cache_args[@]}" \
      -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
  fi
  cmake --build "$here/build" --target velmora velmora_demo_backend
fi
