#!/usr/bin/env bash
# Builds the Windows tree (cross-compiled with mingw-w64, see
# cmake/mingw-w64-x86_64.cmake) into build-windows/ (or VELMORA_WINDOWS_BUILD)
# and runs its tests under Wine. Exits non-zero when any test fails; arguments
# go to ctest.
#
# The Windows libraries come from scripts/build-windows-deps.sh (cached
# outside the clone). Wine gets a prefix of its own in build-windows/wine that
# reports Windows 10; one wineserver serves the whole run and ends with it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_WINDOWS_BUILD:-$here/build-windows}"

prefix="$("$here/scripts/build-windows-deps.sh" --work-dir "$build/deps" | tail -n 1)"
# The Windows node.exe that the backend tests start (cached outside the clone).
node_exe="$("$here/scripts/fetch-windows-node.sh" | tail -n 1)"
# The Edge web view's SDK (headers and loader) for velmora.exe (cached outside the clone).
webview2_sdk="$("$here/scripts/fetch-webview2-sdk.sh" | tail -n 1)"

export WINEPREFIX="$build/wine" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko download prompts: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$build"
# A server left running for this prefix (an interrupted run) is used as it is.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null

# pkg-config's findings stay in the cache: a new library prefix (other
# package versions) starts the tree's configuration afresh.
fresh=()
cached="$(sed -n 's/^VELMORA_MINGW_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)"
[ -z "$cached" ] || [ "$cached" = "$prefix" ] || fresh=(--fresh)
source "$here/scripts/compiler-cache.sh"
cmake "${fresh[@]}" -S "$here" -B "$build" -G Ninja "${compiler_cache_args[@]}" \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" -DVELMORA_MINGW_PREFIX="$prefix" \
  -DVELMORA_WINDOWS_NODE="$node_exe" -DVELMORA_WEBVIEW2_SDK="$webview2_sdk" \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
cmake --build "$build"
# Test programs run through tests/wine_run.sh, which ends a run that hangs
# and prints where its threads wait; anything else that stands still fails
# after ten minutes.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 "$@"
