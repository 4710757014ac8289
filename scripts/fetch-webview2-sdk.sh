#!/usr/bin/env bash
# Fetches the Edge web view's SDK (the NuGet package Microsoft.Web.WebView2:
# the COM headers, the x64 loader DLL and the licence text) at a pinned
# version into a cache outside the clone, for the Windows program. A warm
# cache is used as it is. The package comes through the machine's own .NET
# client and its configured package source; the repository names no
# registry address.
#
# Usage: scripts/fetch-webview2-sdk.sh
#   Prints the SDK folder on its last line of standard output. Beneath it:
#     include/WebView2.h, include/WebView2EnvironmentOptions.h
#     x64/WebView2Loader.dll
#     LICENSE.txt   the package's licence (the installer ships it)
#   VELMORA_WEBVIEW2_CACHE  where versions are kept (default ~/.cache/velmora-webview2)
set -euo pipefail

version=1.0.3719.77
# sha512 of the .nupkg, Base64 as NuGet writes it: a different file is refused.
sha512=Cpq7EGgijiCN0lg1RlTZuZcRkzyo/USU9cEJMSPh6FG4PLjmTEpJ5NKuJqQ06ONnVVARCcTLf31IjjhFJUrApw==

cache="${VELMORA_WEBVIEW2_CACHE:-$HOME/.cache/velmora-webview2}"
target="$cache/$version"
if [ -f "$target/.complete" ]; then
  echo "$target"
  exit 0
fi

if ! command -v dotnet >/dev/null 2>&1; then
  echo "fetch-webview2-sdk: no 'dotnet' on PATH; install the .NET SDK (its NuGet client fetches Microsoft.Web.WebView2)" >&2
  exit 1
fi

echo "fetch-webview2-sdk: fetching Microsoft.Web.WebView2 $version into $target" >&2
mkdir -p "$cache"
work="$(mktemp -d "$cache/.fetch-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# A throwaway project whose only item downloads the package as it is (no
# framework compatibility check) into a packages folder of its own.
cat >"$work/fetch.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$version]" />
  </ItemGroup>
</Project>
EOF
if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 \
  dotnet restore "$work/fetch.csproj" --packages "$work/packages" >"$work/restore.log" 2>&1; then
  cat "$work/restore.log" >&2
  echo "fetch-webview2-sdk: the restore of Microsoft.Web.WebView2 $version failed (output above)" >&2
  exit 1
fi

unpacked="$work/packages/microsoft.web.webview2/$version"
nupkg="$unpacked/microsoft.web.webview2.$version.nupkg"
[ -f "$nupkg" ] || { echo "fetch-webview2-sdk: the restore left no $nupkg" >&2; exit 1; }
# Compared in hexadecimal, with coreutils alone.
expected="$(printf '%s' "$sha512" | base64 -d | od -An -v -tx1 | tr -d ' \n')"
actual="$(sha512sum "$nupkg" | cut -d' ' -f1)"
if [ "$actual" != "$expected" ]; then
  echo "fetch-webview2-sdk: $nupkg has sha512 $actual, expected $expected" >&2
  exit 1
fi

# Only what the build and the installer use is kept, taken from the checked
# archive itself rather than from the client's unpacked copy.
mkdir "$work/archive" "$work/release" "$work/release/include" "$work/release/x64"
# cmake reads ZIP archives, so no unzip is needed.
(cd "$work/archive" && cmake -E tar xf "$nupkg" LICENSE.txt NOTICE.txt build/native/include/WebView2.h \
  build/native/include/WebView2EnvironmentOptions.h build/native/x64/WebView2Loader.dll)
cp "$work/archive/build/native/include/WebView2.h" \
  "$work/archive/build/native/include/WebView2EnvironmentOptions.h" "$work/release/include/"
cp "$work/archive/build/native/x64/WebView2Loader.dll" "$work/release/x64/"
cp "$work/archive/LICENSE.txt" "$work/archive/NOTICE.txt" "$work/release/"
[ "$(head -c 2 "$work/release/x64/WebView2Loader.dll")" = MZ ] ||
  { echo "fetch-webview2-sdk: WebView2Loader.dll is not a Windows library" >&2; exit 1; }

# Moved into place whole, so a half-finished fetch is never taken for a cache.
touch "$work/release/.complete"
rm -rf "$target"
mv "$work/release" "$target"
echo "$target"
