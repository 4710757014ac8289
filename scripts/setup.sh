#!/usr/bin/env bash
# Installs what the build, the program and the tests need on a Debian 12
# machine (only the missing packages), then configures and builds into build/.
# Usage: scripts/setup.sh            -- packages + build
#        scripts/setup.sh --packages -- packages only
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # build
  cmake ninja-build g++ pkg-config clang-format ccache
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libsodium-dev libbrotli-dev
  libzip-dev nlohmann-json3-dev libfmt-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev libssl-dev minisign
  xvfb xauth openbox x11-utils wmctrl xdotool imagemagick librsvg2-bin chromium procps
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
)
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
if [ -f "$here/tests/startpage/package.json" ] && [ ! -d "$here/tests/startpage/node_modules" ]; then
  (cd "$here/tests/startpage" && npm install --no-audit --no-fund --silent)
fi

# The demo backend serves dicom-parser from its own node_modules, pinned by
# its package-lock.json (npm ci checks the integrity hashes).
if [ ! -f "$here/demo/backend/node_modules/.package-lock.json" ] ||
   [ "$here/demo/backend/package-lock.json" -nt "$here/demo/backend/node_modules/.package-lock.json" ]; then
  (cd "$here/demo/backend" && npm ci --no-audit --no-fund --silent)
fi

[ "${1:-}" = "--packages" ] && exit 0

source "$here/scripts/compiler-cache.sh"
cmake -S "$here" -B "$here/build" -G Ninja "${compiler_cache_args[@]}"
cmake --build "$here/build"
