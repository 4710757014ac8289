#!/usr/bin/env bash
# The built .deb as Debian and a desktop see it: its control fields, where its
# files land, the desktop entry and AppStream data checked by their own
# validators and against each other, the icon sizes, lintian without errors,
# and the packaged program marked as installed from a .deb.
#
#   check_package.sh PACKAGE_BUILD_DIR PROJECT_VERSION
set -uo pipefail
build=$1
version=$2
identifier=com.velmora.workstation

debs=("$build"/velmora_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f "${debs[0]}" ]]; then
  echo "FAIL: expected one velmora_*.deb in $build (the packaging build test makes it)" >&2
  exit 1
fi
deb=${debs[0]}
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() { # what, actual, expected
  [[ "$2" == "$3" ]] || fail "$1: got '$2', expected '$3'"
}

echo "== control fields of $deb"
dpkg-deb -I "$deb" control
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq Package "$(field Package)" velmora
expect_eq Version "$(field Version)" "$version"
expect_eq Architecture "$(field Architecture)" "$(dpkg --print-architecture)"
expect_eq Section "$(field Section)" science
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is not 'Name <address>': $(field Maintainer)"
depends="$(field Depends)"
# nodejs runs the backend; the libraries come from dpkg-shlibdeps, so the
# engine's and the C library's packages must be there with their versions.
for needed in 'nodejs' 'libwebkit2gtk-4\.1-0 \(>= [^)]+\)' 'libc6 \(>= [^)]+\)' 'libgtk-3-0 \(>= [^)]+\)'; do
  grep -qE "(^|, )${needed}(,|$)" <<<"$depends" || fail "Depends lacks ${needed}: $depends"
done
description="$(field Description)"
[[ "$(sed -n 1p <<<"$description")" == *Velmora* ]] || fail "the short description does not name Velmora"
(($(wc -l <<<"$description") >= 3)) || fail "the long description is missing: $description"

echo "== files"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
# The program is marked after CPack stages it: dpkg must still find every
# file as the package's checksums say.
dpkg-deb -e "$deb" "$scratch/control"
(cd "$root" && md5sum --check --quiet "$scratch/control/md5sums") || fail "files differ from the package's md5sums"
[[ -x "$root/opt/velmora/velmora" ]] || fail "/opt/velmora/velmora is missing or not executable"
[[ -d "$root/opt/velmora/standalone" ]] || fail "/opt/velmora/standalone is missing"
expect_eq "/usr/bin/velmora link" "$(readlink "$root/usr/bin/velmora")" /opt/velmora/velmora
# Nothing outside the program's folder and the places the system reads.
outside="$(dpkg-deb -c "$deb" | awk '{ print $6 }' |
  grep -vE '^\./(|opt/|opt/velmora/.*|usr/|usr/bin/(velmora)?|usr/share/(applications|metainfo|icons|man|doc|lintian)/.*|usr/share/)$')"
[[ -z "$outside" ]] || fail "files outside the expected folders: $outside"
non_root="$(dpkg-deb -c "$deb" | awk '$2 != "root/root"')"
[[ -z "$non_root" ]] || fail "entries not owned by root: $non_root"
if [[ -f "$root/opt/velmora/velmora" ]]; then
  markers="$(LC_ALL=C grep -a -o -E 'VELMORA_INSTALLER_KIND_MARKER:[A-Z_]{3}' "$root/opt/velmora/velmora")"
  if [[ -z "$markers" ]]; then
    # Only a program that reads its installer kind carries the marker.
    echo "note: the program carries no installer-kind marker"
  else
    expect_eq "installer-kind marker" "$markers" VELMORA_INSTALLER_KIND_MARKER:DEB
  fi
fi

echo "== icons"
for size in 16 24 32 48 64 128 256; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/$identifier.png"
  if [[ ! -f "$icon" ]]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  expect_eq "pixel size of the ${size}x${size} icon" "$(identify -format '%wx%h' "$icon")" "${size}x${size}"
done

echo "== desktop entry"
desktop="$root/usr/share/applications/$identifier.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $identifier.desktop"
entry() { sed -n "s/^$1=//p" "$desktop"; }
expect_eq "desktop Icon" "$(entry Icon)" "$identifier"
expect_eq "desktop StartupWMClass" "$(entry StartupWMClass)" "$identifier"
exec_command="$(entry Exec | cut -d' ' -f1)"
[[ -L "$root/usr/bin/$exec_command" ]] || fail "Exec names '$exec_command', which the package does not put in /usr/bin"
categories="$(entry Categories)"
for category in MedicalSoftware Science; do
  [[ ";$categories" == *";$category;"* ]] || fail "Categories lacks $category: $categories"
done

echo "== AppStream metadata"
metainfo="$root/usr/share/metainfo/$identifier.metainfo.xml"
# --no-net: the screenshot's address cannot be fetched from here.
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects $identifier.metainfo.xml"
xml() { xmllint --xpath "$1" "$metainfo" 2>/dev/null; }
expect_eq "metainfo id" "$(xml 'string(/component/id)')" "$identifier"
expect_eq "metainfo launchable" "$(xml 'string(/component/launchable[@type="desktop-id"])')" "$identifier.desktop"
expect_eq "metainfo release" "$(xml 'string(/component/releases/release[1]/@version)')" "$version"
[[ -n "$(xml 'string(/component/releases/release[1]/@date)')" ]] || fail "the release has no date"
[[ -n "$(xml 'normalize-space(/component/screenshots/screenshot/caption)')" ]] || fail "the screenshot has no caption"

echo "== lintian"
# Warnings are judged by hand; an error fails the package.
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package passes its checks"
