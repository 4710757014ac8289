#!/usr/bin/env bash
# Builds the Windows installer of Velmora, Velmora_{version}_x64-setup.exe,
# with makensis from shell/windows/installer.nsi. Prints its path on the last
# line of standard output.
#
#   scripts/package-windows.sh [--program velmora.exe] [--version X.Y.Z]
#                              [--webview2-sdk DIR] [--output DIR]
#
#   --program       the Windows program to package (default: the Windows build
#                   tree's, built here first: build-windows/app/velmora.exe, or
#                   under VELMORA_WINDOWS_BUILD)
#   --version       the installer's version (default: the project's)
#   --webview2-sdk  the Edge web view's SDK folder, for its licence and loader
#                   (default: what scripts/fetch-webview2-sdk.sh prints)
#   --output        where the installer goes (default: package/ in the Windows
#                   build tree)
#
# The packaged copy of the program is marked as installed by this installer
# (scripts/set-installer-kind.sh ... NSS); the program given stays as it was.
# WebView2Loader.dll goes beside it when the program imports or names that DLL.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELMORA_WINDOWS_BUILD:-$here/build-windows}"

fail() {
  echo "package-windows: $*" >&2
  exit 1
}

program="" version="" sdk="" output=""
while [[ $# -gt 0 ]]; do
  case "$1" in
    --program | --version | --webview2-sdk | --output)
      [[ $# -ge 2 ]] || fail "$1 needs a value"
      case "$1" in
        --program) program=$2 ;;
        --version) version=$2 ;;
        --webview2-sdk) sdk=$2 ;;
        --output) output=$2 ;;
      esac
      shift 2
      ;;
    -h | --help)
      sed -n '2,20s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
      exit 0
      ;;
    *) fail "unknown argument '$1' (see --help)" ;;
  esac
done

command -v makensis >/dev/null 2>&1 || "$here/scripts/setup.sh" --packages
command -v makensis >/dev/null 2>&1 || fail "no makensis on PATH (Debian's package nsis)"

if [[ -z "$version" ]]; then
  version="$(sed -n 's/^project(Velmora VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
fi
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "the version must be three numbers, not '$version'"

if [[ -z "$program" ]]; then
  [[ -f "$build/CMakeCache.txt" ]] ||
    fail "no Windows build tree in $build: run scripts/test-windows.sh once, or give --program"
  cmake --build "$build" --target velmora >&2
  program="$build/app/velmora.exe"
fi
[[ -f "$program" ]] || fail "no program at '$program'"
[[ "$(head -c 2 "$program")" == MZ ]] || fail "'$program' is not a Windows executable"

if [[ -z "$sdk" ]]; then
  sdk="$("$here/scripts/fetch-webview2-sdk.sh" | tail -n 1)"
fi
[[ -f "$sdk/LICENSE.txt" ]] || fail "no LICENSE.txt in the WebView2 SDK folder '$sdk'"

output="${output:-$build/package}"
mkdir -p "$output"
output="$(cd "$output" && pwd)"
installer="$output/Velmora_${version}_x64-setup.exe"
stage="$output/stage-$version"
rm -rf "$stage" "$installer"
mkdir -p "$stage/licences"

cp "$program" "$stage/velmora.exe"
"$here/scripts/set-installer-kind.sh" "$stage/velmora.exe" NSS >&2
# The SDK's licence asks that its notice travel with the loader; the installer
# carries it whether the loader is shipped or its work is done in the program.
cp "$sdk/LICENSE.txt" "$stage/licences/WebView2-SDK-LICENSE.txt"
[[ ! -f "$sdk/NOTICE.txt" ]] || cp "$sdk/NOTICE.txt" "$stage/licences/WebView2-SDK-NOTICE.txt"
# The program may import the loader or load it by name at run time (a UTF-16
# string in the file); either way it must lie beside the program.
if x86_64-w64-mingw32-objdump -p "$program" | grep -qi 'DLL Name: WebView2Loader.dll' ||
  strings -el "$program" | grep -qix 'WebView2Loader.dll'; then
  cp "$sdk/x64/WebView2Loader.dll" "$stage/"
fi

makensis -V2 -WX -INPUTCHARSET UTF8 \
  "-DVERSION=$version" "-DSTAGE=$stage" "-DICON=$here/icons/icon.ico" "-DOUTFILE=$installer" \
  "$here/shell/windows/installer.nsi" >&2
[[ -f "$installer" ]] || fail "makensis left no $installer"
echo "$installer"
