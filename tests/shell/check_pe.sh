#!/usr/bin/env bash
# The PE header of velmora.exe, read with binutils' objdump: a windowed
# program (subsystem 2, no console) that imports nothing but the system's
# DLLs (the C and C++ runtimes and winpthread are linked in; the web view's
# loader is loaded at run time, not imported).
#
# Usage: check_pe.sh OBJDUMP velmora.exe
set -euo pipefail
objdump=$1 program=$2
headers="$("$objdump" -p "$program")"
status=0

subsystem="$(sed -n 's/^Subsystem[[:space:]]*\([0-9a-fA-F]*\).*/\1/p' <<<"$headers")"
if [ "$((16#${subsystem:-0}))" -ne 2 ]; then
  echo "subsystem is '${subsystem}', expected 2 (Windows GUI)" >&2
  status=1
fi

# DLLs every Windows installation has; anything else (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll, WebView2Loader.dll, ...) would have
# to be shipped or would stop the program from starting.
system_dlls=" advapi32.dll bcrypt.dll comctl32.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll secur32.dll shell32.dll shlwapi.dll user32.dll version.dll ws2_32.dll normaliz.dll wldap32.dll "
imports="$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*\(.*\)$/\1/p' <<<"$headers" | tr 'A-Z' 'a-z' | sort -u)"
if [ -z "$imports" ]; then
  echo "no imported DLLs found: is $program a PE image?" >&2
  status=1
fi
for dll in $imports; do
  if [[ "$system_dlls" != *" $dll "* ]]; then
    echo "imports $dll, which is not a system DLL" >&2
    status=1
  fi
done
echo "imports: $(echo $imports)"
exit $status
