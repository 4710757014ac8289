#!/usr/bin/env bash
# Builds Velmora's Windows packages: the installer, Velmora_{version}_x64-setup.exe,
# with makensis from shell/windows/installer.nsi, and the Windows Installer
# package for IT, Velmora_{version}_x64.msi, with wixl from
# shell/windows/velmora.wxs. Prints the MSI's path, then the installer's on the
# last line of standard output.
#
#   scripts/package-windows.sh [--program velmora.exe] [--version X.Y.Z]
#                              [--webview2-sdk DIR] [--output DIR]
#
#   --program       the Windows program to package (default: the Windows build
#                   tree's, built here first: build-windows/app/velmora.exe, or
#                   under VELMORA_WINDOWS_BUILD)
#   --version       the packages' version (default: the project's)
#   --webview2-sdk  the Edge web view's SDK folder, for its licence and loader
#                   (default: what scripts/fetch-webview2-sdk.sh prints)
#   --output        where the packages go (default: package/ in the Windows
#                   build tree)
#
# The packaged copies of the program are stripped (its debug information is
# kept aside in Velmora_{version}_x64-symbols/velmora.exe.debug, which the
# program names in its .gnu_debuglink) and marked as installed by their
# package (scripts/set-installer-kind.sh ... NSS or MSI); the program given
# stays as it was. WebView2Loader.dll goes beside it when the program imports
# or names that DLL; the licences of the libraries linked into it, and the
# SDK's, go into licences\.
#
# With VELMORA_SIGN_PKCS12 set, every executable and package made here is
# signed by scripts/sign-windows.sh (which reads VELMORA_SIGN_PASSWORD and
# VELMORA_SIGN_TIMESTAMP_URL): each velmora.exe after its marking, the
# uninstaller, the installer and the MSI. Without it one line says that the
# build is unsigned.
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
      sed -n '2,34s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
      exit 0
      ;;
    *) fail "unknown argument '$1' (see --help)" ;;
  esac
done

for tool in makensis wixl; do
  command -v $tool >/dev/null 2>&1 || "$here/scripts/setup.sh" --packages
done
command -v makensis >/dev/null 2>&1 || fail "no makensis on PATH (Debian's package nsis)"
command -v wixl >/dev/null 2>&1 || fail "no wixl on PATH (Debian's package wixl)"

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
msi="$output/Velmora_${version}_x64.msi"
symbols="$output/Velmora_${version}_x64-symbols"
stage="$output/stage-$version"
msi_stage="$output/stage-msi-$version"
rm -rf "$stage" "$msi_stage" "$symbols" "$installer" "$msi"
mkdir -p "$stage/licences" "$symbols"

signing=()
if [[ -n "${VELMORA_SIGN_PKCS12:-}" ]]; then
  # makensis runs the signing of its files from another folder.
  VELMORA_SIGN_PKCS12="$(realpath -- "$VELMORA_SIGN_PKCS12")"
  export VELMORA_SIGN_PKCS12
  signing=("$here/scripts/sign-windows.sh")
else
  echo "package-windows: VELMORA_SIGN_PKCS12 is not set; the packages and the program in them are unsigned" >&2
fi
sign() { ((${#signing[@]} == 0)) || "${signing[@]}" "$@"; }

# Stripped for the package (the build tree's program carries its debug
# information, tens of megabytes); a debugger or crash analysis finds the
# symbols through the debug link.
objcopy_w=x86_64-w64-mingw32-objcopy
cp "$program" "$stage/velmora.exe"
"$objcopy_w" --only-keep-debug "$program" "$symbols/velmora.exe.debug"
x86_64-w64-mingw32-strip --strip-all "$stage/velmora.exe"
(cd "$symbols" && "$objcopy_w" --add-gnu-debuglink=velmora.exe.debug "$stage/velmora.exe")

# The SDK's licence asks that its notice travel with the loader; the package
# carries it whether the loader is shipped or its work is done in the program.
cp "$sdk/LICENSE.txt" "$stage/licences/WebView2-SDK-LICENSE.txt"
[[ ! -f "$sdk/NOTICE.txt" ]] || cp "$sdk/NOTICE.txt" "$stage/licences/WebView2-SDK-NOTICE.txt"
# The libraries linked into velmora.exe: scripts/build-windows-deps.sh builds
# them from the source packages of these Debian packages (the same versions),
# and the toolchain adds libstdc++, libgcc and winpthreads. A binary package's
# copyright file is its source package's; each is kept under the source
# package's name.
for package in libcurl4-openssl-dev libsodium-dev libzip-dev libbrotli-dev libfmt-dev \
  nlohmann-json3-dev libcpp-httplib-dev libz-mingw-w64-dev g++-mingw-w64-x86-64-posix \
  mingw-w64-x86-64-dev; do
  source_package="$(dpkg-query -W -f='${source:Package}' "$package" 2>/dev/null)" ||
    fail "$package is not installed (scripts/setup.sh installs it)"
  cp -L "/usr/share/doc/$package/copyright" "$stage/licences/$source_package-copyright.txt" ||
    fail "no copyright file for $package"
done

# The program may import the loader or load it by name at run time (a UTF-16
# string in the file); either way it must lie beside the program.
loader=no
if x86_64-w64-mingw32-objdump -p "$program" | grep -qi 'DLL Name: WebView2Loader.dll' ||
  strings -el "$program" | grep -qix 'WebView2Loader.dll'; then
  cp "$sdk/x64/WebView2Loader.dll" "$stage/"
  loader=yes
fi

# The MSI's copy differs in its marker (and so in its signature) only.
cp -r "$stage" "$msi_stage"
"$here/scripts/set-installer-kind.sh" "$stage/velmora.exe" NSS >&2
"$here/scripts/set-installer-kind.sh" "$msi_stage/velmora.exe" MSI >&2
sign "$stage/velmora.exe" "$msi_stage/velmora.exe"

nsis_signing=()
((${#signing[@]} == 0)) || nsis_signing=("-DSIGN=$here/scripts/sign-windows.sh")
makensis -V2 -WX -INPUTCHARSET UTF8 "${nsis_signing[@]}" \
  "-DVERSION=$version" "-DSTAGE=$stage" "-DICON=$here/icons/icon.ico" "-DOUTFILE=$installer" \
  "$here/shell/windows/installer.nsi" >&2
[[ -f "$installer" ]] || fail "makensis left no $installer"

# wixl reads sources by relative paths only: it runs in the output folder.
stage_name="$(basename "$msi_stage")"
cp "$here/icons/icon.ico" "$msi_stage/velmora.ico"
{
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi"><Fragment>'
  echo '  <ComponentGroup Id="Licences" Directory="LicencesFolder">'
  number=0
  for licence in "$msi_stage"/licences/*; do
    number=$((number + 1))
    name="$(basename "$licence")"
    echo "    <Component Id=\"Licence$number\" Guid=\"*\" Win64=\"yes\"><File Id=\"Licence$number\"" \
      "Name=\"$name\" Source=\"$stage_name/licences/$name\" KeyPath=\"yes\" /></Component>"
  done
  echo '  </ComponentGroup>'
  echo '</Fragment></Wix>'
} >"$msi_stage/licences.wxs"
(cd "$output" && wixl -a x64 -D "Version=$version" -D "Stage=$stage_name" -D "Loader=$loader" \
  -D "Icon=$stage_name/velmora.ico" -o "$msi" "$here/shell/windows/velmora.wxs" \
  "$stage_name/licences.wxs" >&2) || fail "wixl could not build $msi"
sign "$msi"

echo "$msi"
echo "$installer"
