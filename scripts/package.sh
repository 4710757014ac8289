#!/usr/bin/env bash
# Builds the Debian package of Velmora: a Release build of the program in a
# tree of its own (build/package/ unless another folder is given), then CPack.
# Prints the path of the .deb on its last line.
#
#   scripts/package.sh [BUILD_DIR]
#
# Install it with `sudo apt install ./build/package/velmora_*.deb`, remove it
# with `sudo apt remove velmora`.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build/package}"

"$here/scripts/setup.sh" --packages
# A package left from an earlier run must not pass for this one's.
rm -f "$build"/velmora_*.deb

# Only the program: the package needs neither the tests nor the benchmarks,
# and leaving them out keeps this build short.
source "$here/scripts/compiler-cache.sh"
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${compiler_cache_args[@]}" \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
(cd "$build" && cpack -G DEB)
debs=("$build"/velmora_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "package: expected one velmora_*.deb in $build, found: ${debs[*]}" >&2
  exit 1
fi
echo "package: ${debs[0]}"
