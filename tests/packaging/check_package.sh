#!/usr/bin/env bash
# The built .deb as Debian and a desktop see it: its control fields, where its
# files land, the desktop entry and AppStream data checked by their own
# validators and against each other, the icons (every size, the scalable one,
# small ones that stay readable), the manual page's facts, lintian without
# errors, and the packaged program marked as installed from a .deb.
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
svg="$root/usr/share/icons/hicolor/scalable/apps/$identifier.svg"
if [[ -f "$svg" ]]; then
  expect_eq "root element of the scalable icon" "$(xmllint --xpath 'local-name(/*)' "$svg" 2>&1)" svg
  rsvg-convert --width 64 --height 64 "$svg" -o "$scratch/scalable.png" ||
    fail "the scalable icon does not render"
else
  fail "no scalable icon"
fi
# Readable means the drawing stands out from its tile: enough of the opaque
# pixels differ from the tile's colour (the commonest one) by at least the
# 3:1 luminance contrast asked of graphics. Hairlines blurred into the tile
# leave hardly any.
strong_pixel_percent() { # PNG
  /usr/bin/convert "$1" -depth 8 txt:- | awk '
    function linear(c) { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ^ 2.4 }
    /^[0-9]/ {
      gsub(/[(),:]/, " ")
      if ($6 < 128) next
      n++
      luminance[n] = 0.2126 * linear($3) + 0.7152 * linear($4) + 0.0722 * linear($5)
      colour = $3 "," $4 "," $5
      if (++seen[colour] > commonest) { commonest = seen[colour]; tile = luminance[n] }
    }
    END {
      for (i = 1; i <= n; i++) {
        high = luminance[i] > tile ? luminance[i] : tile
        low = luminance[i] > tile ? tile : luminance[i]
        if ((high + 0.05) / (low + 0.05) >= 3) strong++
      }
      print n ? int(100 * strong / n) : 0
    }'
}
for size in 16 24; do
  icon="$root/usr/share/icons/hicolor/${size}x${size}/apps/$identifier.png"
  [[ -f "$icon" ]] || continue
  percent="$(strong_pixel_percent "$icon")"
  ((percent >= 10)) ||
    fail "the ${size}x${size} icon is not readable: ${percent}% of its pixels stand out from its tile (10% wanted)"
done

echo "== desktop entry"
desktop="$root/usr/share/applications/$identifier.desktop"
# It exits 0 on hints, such as two main categories.
validation="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate rejects $identifier.desktop"
[[ -z "$validation" ]] || fail "desktop-file-validate: $validation"
entry() { sed -n "s/^$1=//p" "$desktop"; }
expect_eq "desktop Icon" "$(entry Icon)" "$identifier"
expect_eq "desktop StartupWMClass" "$(entry StartupWMClass)" "$identifier"
exec_command="$(entry Exec | cut -d' ' -f1)"
[[ -L "$root/usr/bin/$exec_command" ]] || fail "Exec names '$exec_command', which the package does not put in /usr/bin"
categories="$(entry Categories)"
for category in MedicalSoftware Science; do
  [[ ";$categories" == *";$category;"* ]] || fail "Categories lacks $category: $categories"
done
# A menu lists the program once under each main category it names.
main_categories="$(tr ';' '\n' <<<"$categories" |
  grep -xE 'AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility')"
expect_eq "main categories" "$main_categories" Science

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
# Software centres file it where menus do.
expect_eq "metainfo categories" "$(xml '/component/categories/category/text()' | sort | tr '\n' ';')" \
  "$(tr ';' '\n' <<<"$categories" | grep -v '^$' | sort | tr '\n' ';')"

echo "== manual page"
manual="$scratch/velmora.1.txt"
# Wide, unhyphenated and unjustified, so a phrase stays on one line.
MANWIDTH=200 man --nh --nj -l "$root/usr/share/man/man1/velmora.1.gz" 2>&1 | col -bx >"$manual"
section() { # the text under one heading
  awk -v heading="$1" '/^[A-Z]/ { inside = ($0 == heading); next } inside' "$manual"
}
# Each exit status the program has, as an entry of its own.
statuses="$(section "EXIT STATUS" | sed -n 's/^ \{7\}\([0-9a-z]\+\)  .*/\1/p' | tr '\n' ' ')"
expect_eq "exit statuses in the manual" "$statuses" "0 101 129 130 143 other "
while IFS='|' read -r heading text; do
  section "$heading" | tr -s ' \n' ' ' | grep -qF "$text" || fail "the manual's $heading lacks '$text'"
done <<'FACTS'
EXIT STATUS|asked to exit with; only its low 8 bits are kept
BACKEND|/opt/velmora/standalone/server.js /opt/velmora/server.js
BACKEND|node found on PATH
FILES|$XDG_DATA_HOME/com.velmora.workstation/logs/Velmora.log
FILES|It holds at most 40,000 bytes
FILES|the older lines are discarded
FILES|$XDG_CACHE_HOME/com.velmora.workstation/
FACTS

echo "== purge"
# Installed into a dpkg root of its own, never the system's. Purging removes
# the package's files and keeps what a deployment put in standalone/, as the
# README says. dpkg needs root to own the files it unpacks.
if (($(id -u) == 0)); then
  dpkg_root="$scratch/dpkg-root"
  mkdir -p "$dpkg_root"/var/lib/dpkg/{info,updates,triggers}
  touch "$dpkg_root/var/lib/dpkg/status"
  if dpkg --root="$dpkg_root" --force-depends -i "$deb" >"$scratch/dpkg.log" 2>&1; then
    echo deployed >"$dpkg_root/opt/velmora/standalone/server.js"
    dpkg --root="$dpkg_root" --purge velmora >>"$scratch/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$scratch/dpkg.log")"
    left="$(cd "$dpkg_root" && find opt usr -mindepth 1 2>/dev/null | sort | tr '\n' ' ')"
    expect_eq "left after dpkg --purge" "$left" "opt/velmora opt/velmora/standalone opt/velmora/standalone/server.js "
  else
    fail "dpkg could not install the package into $dpkg_root: $(cat "$scratch/dpkg.log")"
  fi
else
  echo "note: not root, so the purge is not tried"
fi

echo "== lintian"
# Warnings are judged by hand; an error fails the package.
lintian --fail-on error --display-info "$deb" || fail "lintian reports errors"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "the package passes its checks"
