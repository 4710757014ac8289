#!/usr/bin/env bash
# The functions velmora.exe may not import because Windows 10 1607, which the
# program supports, lacks them (the loader would refuse the whole program):
#
#   imports_test.sh velmora.exe
set -uo pipefail
program="$1"
# function, the Windows 10 release that brought it
later_functions=(
  "SetProcessDpiAwarenessContext 1703"
  "GetDpiFromDpiAwarenessContext 1803"
  "GetSystemDpiForProcess 1803"
  "SetThreadDpiHostingBehavior 1803"
)
imports="$(x86_64-w64-mingw32-objdump -p "$program")" || { echo "FAIL: objdump cannot read $program" >&2; exit 1; }
grep -q 'DLL Name: USER32.dll\|DLL Name: user32.dll' <<<"$imports" ||
  { echo "FAIL: no user32 imports read from $program" >&2; exit 1; }
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
for entry in "${later_functions[@]}"; do
  name="${entry% *}"
  if grep -qw "$name" <<<"$imports"; then
    fail "$program imports $name (Windows 10 ${entry#* } and later)"
  fi
done
finish "import"
