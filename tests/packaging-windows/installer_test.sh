#!/usr/bin/env bash
# The Windows installer under Wine, run through installer_prefix.sh:
#
#   installer_test.sh INSTALLERS [REAL_INSTALLER REAL_PROGRAM]
#
# INSTALLERS holds 1.0.0/ and 1.0.1/, each with the installer that
# scripts/package-windows.sh built there and its stage-*/ folder. Those
# installers package the test's recording program (app_recorder.cpp) as
# velmora.exe: the real program cannot start under Wine, which has no
# WebView2 runtime, and the recorder shows which program the installer
# started and with which arguments. REAL_INSTALLER, when given, packages the
# real velmora.exe (REAL_PROGRAM, the build tree's copy): its installed copy
# must carry the installer-kind marker NSS and otherwise be the build tree's.
#
# A silent install (files, shortcuts, uninstall entry); 1.0.1 over it with the
# updater's switches, starting the program with exactly the given arguments;
# the uninstall, which leaves the user's data; then the same for all users.
set -uo pipefail
installers="$1"
real_installer="${2:-}"
real_program="${3:-}"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check_equal() { # what, expected, actual
  [[ "$2" == "$3" ]] || fail "$1: expected '$2', got '$3'"
}
check_file() { [[ -f "$1" ]] || fail "missing file $1"; }
check_no_file() { [[ ! -e "$1" ]] || fail "still there: $1"; }
check_same() { cmp -s "$1" "$2" || fail "$2 is not a copy of $1"; }

# Paths as Windows names them, and where they are here (each start of a
# Wine program costs about a second: one for all of them).
unix_path() { winepath -u "$1" 2>/dev/null; }
mapfile -t windows_paths < <(wine cmd /c 'echo %LOCALAPPDATA%&echo %APPDATA%&echo %USERPROFILE%&echo %ProgramData%&echo %ProgramW6432%' 2>/dev/null | tr -d '\r')
[[ ${#windows_paths[@]} -eq 5 ]] || { echo "FAIL: cannot ask Wine for its folders" >&2; exit 1; }
local_app_data_w="${windows_paths[0]}"
program_files_w="${windows_paths[4]}"
record_w='C:\velmora-started.json'
mapfile -t unix_paths < <(winepath -u "${windows_paths[@]:0:4}" "$record_w" 2>/dev/null)
local_app_data="${unix_paths[0]}"
start_menu="${unix_paths[1]}/Microsoft/Windows/Start Menu/Programs"
desktop="${unix_paths[2]}/Desktop"
all_start_menu="${unix_paths[3]}/Microsoft/Windows/Start Menu/Programs"
record="${unix_paths[4]}"
user_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora'
machine_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora'
data="$local_app_data/com.velmora.workstation"
export VELMORA_RECORDER_OUT="$record_w"

# One value of a registry key; empty when the key or value is missing. The
# key is read once, by read_key, and again after each change.
key_text=""
read_key() { key_text="$(wine reg query "$1" 2>/dev/null | tr -d '\r')"; }
reg_value() { # name
  sed -n "s/^ *$1 *REG_[A-Z_]* *//p" <<<"$key_text"
}
key_exists() { wine reg query "$1" >/dev/null 2>&1; }

# The uninstaller copies itself away and returns at once; wait until the
# entry has gone.
uninstall() { # key
  local folder
  read_key "$1"
  folder="$(unix_path "$(reg_value InstallLocation)")"
  wine "$folder/uninstall.exe" /S
  for _ in $(seq 100); do
    key_exists "$1" || break
    sleep 0.2
  done
  wineserver -w
}

wait_for_record() {
  for _ in $(seq 150); do
    [[ -f "$record" ]] && return 0
    sleep 0.2
  done
  return 1
}

# Leftovers of an interrupted run.
for key in "$user_key" "$machine_key"; do
  ! key_exists "$key" || uninstall "$key"
done
rm -rf "$data" "$record"

echo "== silent install of 1.0.0 for the current user"
wine "$installers/1.0.0/Velmora_1.0.0_x64-setup.exe" /S || fail "the installer ended with $?"
folder_w="$local_app_data_w\\Programs\\Velmora"
folder="$local_app_data/Programs/Velmora"
check_same "$installers/1.0.0/stage-1.0.0/velmora.exe" "$folder/velmora.exe"
check_file "$folder/uninstall.exe"
check_file "$folder/licences/WebView2-SDK-LICENSE.txt"
[[ -d "$folder/standalone" ]] || fail "no standalone folder for the backend"
check_file "$start_menu/Velmora.lnk"
check_file "$desktop/Velmora.lnk"
expected_values=(
  "DisplayName=Velmora"
  "DisplayVersion=1.0.0"
  "Publisher=velmora"
  "InstallLocation=$folder_w"
  "DisplayIcon=$folder_w\\velmora.exe,0"
  "UninstallString=\"$folder_w\\uninstall.exe\""
  "QuietUninstallString=\"$folder_w\\uninstall.exe\" /S"
  "NoModify=0x1"
  "NoRepair=0x1"
)
read_key "$user_key"
for pair in "${expected_values[@]}"; do
  check_equal "$user_key ${pair%%=*}" "${pair#*=}" "$(reg_value "${pair%%=*}")"
done
size="$(reg_value EstimatedSize)"
# The program's own files, in KiB: about the size of the packaged program.
program_kib=$(($(stat -c %s "$folder/velmora.exe") / 1024))
((size >= program_kib && size < program_kib + 1024)) ||
  fail "EstimatedSize $size KiB does not match the program's $program_kib KiB"
key_exists "$machine_key" && fail "a per-user install wrote $machine_key"

echo "== the user's data, a deployment's backend, the user's own shortcut choice"
mkdir -p "$data/logs"
echo "a log line" >"$data/logs/Velmora.log"
echo "// the deployment's backend" >"$folder/standalone/server.js"
rm "$desktop/Velmora.lnk"

echo "== 1.0.1 over it, as the updater starts it"
rm -f "$record"
wine "$installers/1.0.1/Velmora_1.0.1_x64-setup.exe" /P /UPDATE /R /ARGS --study "two words" "" ||
  fail "the update ended with $?"
if wait_for_record; then
  expected="$(printf '{"arguments":["--study","two words",""],"installer_kind":"nsis","program":"%s","version":"1.0.1"}' \
    "$(printf '%s' "$folder_w\\velmora.exe" | sed 's/\\/\\\\/g')")"
  check_equal "what the updated installation started" "$expected" "$(cat "$record")"
else
  fail "the update did not start the program"
fi
check_same "$installers/1.0.1/stage-1.0.1/velmora.exe" "$folder/velmora.exe"
read_key "$user_key"
check_equal "DisplayVersion after the update" 1.0.1 "$(reg_value DisplayVersion)"
check_file "$start_menu/Velmora.lnk"
check_no_file "$desktop/Velmora.lnk"
check_file "$folder/standalone/server.js"
check_file "$data/logs/Velmora.log"

echo "== uninstall"
uninstall "$user_key"
key_exists "$user_key" && fail "the uninstall left $user_key"
for gone in velmora.exe uninstall.exe licences; do check_no_file "$folder/$gone"; done
check_no_file "$start_menu/Velmora.lnk"
check_file "$folder/standalone/server.js"
check_equal "the user's log after the uninstall" "a log line" "$(cat "$data/logs/Velmora.log" 2>/dev/null)"
rm -rf "$folder" "$data" "$record"

echo "== all users (Wine's user is an administrator)"
wine "$installers/1.0.0/Velmora_1.0.0_x64-setup.exe" /S /ALLUSERS || fail "the installer ended with $?"
machine_folder_w="$program_files_w\\Velmora"
machine_folder="$(unix_path "$machine_folder_w")"
read_key "$machine_key"
check_equal "$machine_key InstallLocation" "$machine_folder_w" "$(reg_value InstallLocation)"
check_same "$installers/1.0.0/stage-1.0.0/velmora.exe" "$machine_folder/velmora.exe"
check_file "$all_start_menu/Velmora.lnk"
key_exists "$user_key" && fail "an install for all users wrote $user_key"
# The updater's run finds the installation for all users by itself.
wine "$installers/1.0.1/Velmora_1.0.1_x64-setup.exe" /S /UPDATE || fail "the update ended with $?"
check_same "$installers/1.0.1/stage-1.0.1/velmora.exe" "$machine_folder/velmora.exe"
read_key "$machine_key"
check_equal "$machine_key DisplayVersion" 1.0.1 "$(reg_value DisplayVersion)"
uninstall "$machine_key"
key_exists "$machine_key" && fail "the uninstall left $machine_key"
check_no_file "$machine_folder/velmora.exe"
check_no_file "$all_start_menu/Velmora.lnk"

if [[ -n "$real_installer" ]]; then
  echo "== the real program's installer"
  if wine "$real_installer" /S; then
    installed="$local_app_data/Programs/Velmora/velmora.exe"
    marker() { LC_ALL=C grep -aoE 'VELMORA_INSTALLER_KIND_MARKER:[A-Z_]{3}' "$1" | cut -d: -f2; }
    check_equal "the installed program's installer kind" NSS "$(marker "$installed")"
    # The build tree's program is left as built: the installed copy differs
    # from it in the marker's three letters at most.
    differing="$(cmp -l "$real_program" "$installed" | wc -l)"
    ((differing <= 3)) || fail "the installed program differs from $real_program in $differing bytes"
    # The Edge web view's loader, which the program loads from its own folder.
    if strings -el "$installed" | grep -qix 'WebView2Loader.dll'; then
      check_file "$local_app_data/Programs/Velmora/WebView2Loader.dll"
    fi
    uninstall "$user_key"
  else
    fail "the real program's installer ended with $?"
  fi
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all installer checks passed"
