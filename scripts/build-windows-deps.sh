#!/usr/bin/env bash
# Cross-builds the libraries of the Windows side from Debian's own source
# packages and installs them into a prefix outside the clone, cached between
# runs and keyed by the package versions (and this script), so a warm run
# only prints the prefix.
#
# Usage: scripts/build-windows-deps.sh [--work-dir DIR]
#   Prints the prefix's path on its last line of standard output.
#   VELMORA_MINGW_CACHE  where prefixes are kept (default ~/.cache/velmora-mingw)
#   --work-dir           apt state, sources and builds (default build-windows/deps)
#
# The source lists are made at run time from the machine's own apt sources
# (same URIs and suites, type deb-src) inside the work folder, with apt state
# of their own there: the system's apt configuration and lists are untouched.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$here/build-windows/deps"
while (($#)); do
  case "$1" in
    --work-dir) work="$2"; shift 2 ;;
    *) echo "build-windows-deps: unknown argument $1" >&2; exit 2 ;;
  esac
done
cache="${VELMORA_MINGW_CACHE:-$HOME/.cache/velmora-mingw}"
triple=x86_64-w64-mingw32
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
jobs="$(nproc)"

# Source package of each library, read from the Linux build's -dev package so
# both sides use the same release of every library.
dev_packages=(libsodium-dev libbrotli-dev libzip-dev libcurl4-openssl-dev libfmt-dev
  nlohmann-json3-dev libcpp-httplib-dev)
declare -A source_version=()
for dev in "${dev_packages[@]}"; do
  line="$(dpkg-query -W -f='${source:Package} ${source:Version}' "$dev")" ||
    { echo "build-windows-deps: $dev is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
  source_version[${line% *}]="${line#* }"
done
toolchain_versions="$(dpkg-query -W -f='${Package} ${Version}\n' \
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev libz-mingw-w64-dev googletest)"

key="$({
  for name in "${!source_version[@]}"; do echo "$name ${source_version[$name]}"; done | sort
  echo "$toolchain_versions"
  sha256sum "$0" "$toolchain" | cut -d' ' -f1
} | sha256sum | cut -c1-16)"
prefix="$cache/$key"
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

echo "build-windows-deps: building the Windows libraries into $prefix" >&2
rm -rf "$work"
mkdir -p "$work"

# --- Debian's source packages, through apt state of our own ---------------
apt_dir="$work/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
: >"$apt_dir/sources.list"
# apt's own reading of the configured (binary) sources, whatever their format.
while read -r repo suite component entry; do
  signed_by=""
  file="${entry%:*}" line="${entry##*:}"
  case "$file" in
    *.sources) # the Signed-By of the stanza that starts at that line
      signed_by="$(awk -v n="$line" 'NR >= n { if ($0 == "") exit;
        if (tolower($1) == "signed-by:" && $2 ~ /^\//) print $2 }' "$file")" ;;
    *) signed_by="$(sed -n "${line}s/.*signed-by=\([^] ]*\).*/\1/p" "$file")" ;;
  esac
  options=""
  [ -n "$signed_by" ] && options="[signed-by=$signed_by] "
  echo "deb-src $options$repo $suite $component" >>"$apt_dir/sources.list"
done < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(SOURCESENTRY)' \
  'Target-Of: deb' 'Identifier: Packages' | sort -u)
cat >"$apt_dir/apt.conf" <<CONF
Dir::Etc::SourceList "$apt_dir/sources.list";
Dir::Etc::SourceParts "$apt_dir/sources.list.d";
Dir::State::Lists "$apt_dir/lists";
Dir::Cache "$apt_dir/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
APT::Sandbox::User "$(id -un)";
Debug::NoLocking "true";
CONF
export APT_CONFIG="$apt_dir/apt.conf"
apt-get update -qq >&2
src="$work/src"
mkdir -p "$src"
# A release that several suites carry (a point release beside its security
# upload) may be missing from one mirror's pool: then each source in turn.
fetch_source() {
  (cd "$src" && apt-get source -qq "$1" >&2) && return 0
  while read -r entry; do
    echo "$entry" >"$apt_dir/one.list"
    (cd "$src" && apt-get source -qq -o Dir::Etc::SourceList="$apt_dir/one.list" "$1" >&2) &&
      return 0
  done <"$apt_dir/sources.list"
  echo "build-windows-deps: no source offers $1" >&2
  return 1
}
for name in "${!source_version[@]}"; do
  fetch_source "$name=${source_version[$name]}"
done
unset APT_CONFIG

# --- cross builds, installed into a staging prefix ---------------------------
stage="$prefix.partial"
rm -rf "$stage"
mkdir -p "$stage"
build="$work/build"
dir_of() { echo "$src/$1-$(echo "${source_version[$1]}" | sed 's/^[0-9]*://; s/-[^-]*$//')"; }
cmake_build() { # source dir, build name, cmake arguments...
  local source="$1" name="$2"
  shift 2
  cmake -S "$source" -B "$build/$name" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVELMORA_MINGW_PREFIX="$stage" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF \
    "$@" >&2
  cmake --build "$build/$name" -j "$jobs" >&2
  cmake --install "$build/$name" >&2
}
# Static libraries on Windows declare their functions as DLL imports unless
# told otherwise; their .pc files do not say so, so it is added here.
add_cflag() { sed -i "s|^Cflags: .*|& $2|" "$stage/lib/pkgconfig/$1.pc"; }

cmake_build "$(dir_of nlohmann-json3)" json -DJSON_BuildTests=OFF -DJSON_Install=ON
cmake_build "$(dir_of fmtlib)" fmt -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_INSTALL=ON
cmake_build /usr/src/googletest googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

# Only the static archives, under the names the .pc files link.
cmake_build "$(dir_of brotli)" brotli -DBROTLI_DISABLE_TESTS=ON
for lib in common dec enc; do
  mv "$stage/lib/libbrotli$lib-static.a" "$stage/lib/libbrotli$lib.a"
done
rm -f "$stage"/lib/libbrotli*.dll.a "$stage"/bin/libbrotli*.dll "$stage"/bin/brotli.exe

# zlib is Debian's own Windows build (libz-mingw-w64-dev), its static archive:
# CMake would otherwise take the import library of zlib1.dll.
zlib=(-DZLIB_LIBRARY="/usr/$triple/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$triple/include")
cmake_build "$(dir_of libzip)" libzip "${zlib[@]}" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
  -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
  -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
add_cflag libzip -DZIP_STATIC

# HTTP(S) only; Schannel, so certificates are checked against Windows' store.
cmake_build "$(dir_of curl)" curl "${zlib[@]}" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DUSE_LIBIDN2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DENABLE_UNICODE=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
add_cflag libcurl -DCURL_STATICLIB

# libsodium ships no configure script in Debian's source; its own
# autogen.sh would download config.sub, so autoreconf runs directly.
sodium="$(dir_of libsodium)"
(
  cd "$sodium"
  autoreconf -fi >&2
  mkdir -p "$build/sodium"
  cd "$build/sodium"
  "$sodium/configure" --host="$triple" --prefix="$stage" --disable-shared --enable-static \
    --disable-ssp CC="$triple-gcc-posix" CFLAGS="-O2" >&2
  make -j "$jobs" >&2
  make install >&2
)
add_cflag libsodium -DSODIUM_STATIC

# cpp-httplib is one header (the test servers); Winsock is its only need.
mkdir -p "$stage/include"
cp "$(dir_of cpp-httplib)/httplib.h" "$stage/include/"
cat >"$stage/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP server and client library (header only)
Version: ${source_version[cpp-httplib]}
Libs: -lws2_32
Cflags: -I\${includedir}
PC

# The .pc files and CMake packages name the staging folder; they move with it.
grep -rlF --include="*.pc" --include="*.cmake" --include=curl-config "$stage" "$stage" | xargs -r sed -i "s|$stage|$prefix|g"
{
  for name in "${!source_version[@]}"; do echo "$name ${source_version[$name]}"; done | sort
  echo "$toolchain_versions"
} >"$stage/versions.txt"
rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
rm -rf "$build" "$src"
echo "$prefix"
