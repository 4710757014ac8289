#!/usr/bin/env bash
# The Windows installer under Wine, run through installer_prefix.sh:
#
#   installer_test.sh INSTALLERS TEST_CA [REAL_INSTALLER REAL_PROGRAM]
#
# INSTALLERS holds 1.0.0/ and 1.0.1/, each with the installer that
# scripts/package-windows.sh built there, signed with the certificate of
# TEST_CA (test_ca.sh), and its stage-*/ folder. Those
# installers package the test's recording program (app_recorder.cpp) as
# velmora.exe: the real program cannot start under Wine, which has no
# WebView2 runtime, and the recorder shows which program the installer
# started and with which arguments. REAL_INSTALLER, when given, packages the
# real velmora.exe (REAL_PROGRAM, the build tree's copy): its installed copy
# must carry the installer-kind marker NSS and the build tree's code, without
# its debug information.
#
# A silent install (files, licences, signatures, shortcuts, uninstall entry);
# an update and an uninstall while the program runs and stays, which change
# nothing; 1.0.1 over it with the updater's switches while the updater's
# instance is still ending, starting the program with exactly the given
# arguments; the uninstall, which leaves the user's data; then the same for
# all users.
set -uo pipefail
installers="$1"
test_ca="$2"
real_installer="${3:-}"
real_program="${4:-}"

source "$(dirname "${BASH_SOURCE[0]}")/wine_checks.sh"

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
check_licences "$folder"
for signed in velmora.exe uninstall.exe; do check_signed "$folder/$signed"; done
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

echo "== an update and an uninstall while the program runs and stays"
# The installer waits for the program, asks it to close, then gives up with
# 32 (a sharing violation) before writing anything; the uninstaller asks and
# gives up at once. (Wine's Restart Manager asks nothing of it.)
start_held() { # seconds
  rm -f "$record"
  VELMORA_RECORDER_HOLD="$1" wine "$folder/velmora.exe" &
  held=$!
  wait_for_record || fail "the installed program did not start"
  rm -f "$record"
}
start_held 40
wine "$installers/1.0.1/Velmora_1.0.1_x64-setup.exe" /S /UPDATE
check_equal "the update's exit code while the program runs" 32 "$?"
wine "$folder/uninstall.exe" /S "_?=$folder_w"
check_equal "the uninstaller's exit code while the program runs" 32 "$?"
check_same "$installers/1.0.0/stage-1.0.0/velmora.exe" "$folder/velmora.exe"
for kept in uninstall.exe licences/curl-copyright.txt standalone/server.js; do
  [[ -e "$folder/$kept" ]] || fail "a refused update or uninstall removed $kept"
done
read_key "$user_key"
check_equal "DisplayVersion after the refused update" 1.0.0 "$(reg_value DisplayVersion)"
wait "$held"

echo "== 1.0.1 over it, as the updater starts it"
# The updater's own instance is still ending when its installer starts.
start_held 3
wine "$installers/1.0.1/Velmora_1.0.1_x64-setup.exe" /P /UPDATE /R /ARGS --study "two words" "" ||
  fail "the update ended with $?"
wait "$held"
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
    check_equal "the installed program's installer kind" NSS "$(marker "$installed")"
    check_signed "$installed"
    # Stripped: the build tree's code, none of its debug information, which
    # is kept aside beside the installer.
    objdump_w=x86_64-w64-mingw32-objdump
    text() { x86_64-w64-mingw32-objcopy -O binary --only-section=.text "$1" "$2"; }
    text "$real_program" "$record.built-text" && text "$installed" "$record.installed-text"
    cmp -s "$record.built-text" "$record.installed-text" ||
      fail "the installed program's code is not the build tree's"
    rm -f "$record.built-text" "$record.installed-text"
    "$objdump_w" -h "$installed" | grep -q '\.debug_' && fail "the installed program carries debug information"
    symbols="$(dirname "$real_installer")/Velmora_$(basename "$real_installer" | cut -d_ -f2)_x64-symbols/velmora.exe.debug"
    "$objdump_w" -h "$symbols" 2>/dev/null | grep -q '\.debug_info' || fail "no debug information in $symbols"
    "$objdump_w" -s -j .gnu_debuglink "$installed" | grep -q 'velmora.exe.deb' ||
      fail "the installed program does not name its symbols file"
    # The Edge web view's loader, which the program loads from its own folder.
    if strings -el "$installed" | grep -qix 'WebView2Loader.dll'; then
      check_file "$local_app_data/Programs/Velmora/WebView2Loader.dll"
    fi
    uninstall "$user_key"
  else
    fail "the real program's installer ended with $?"
  fi
fi

finish installer
