#!/usr/bin/env bash
# The MSI package under Wine's msiexec, run through installer_prefix.sh:
#
#   msi_test.sh INSTALLERS TEST_CA
#
# INSTALLERS holds 1.0.0/ and 1.0.1/ with Velmora_{version}_x64.msi and its
# stage-msi-*/ folder, as scripts/package-windows.sh built them, signed with
# the certificate of TEST_CA (test_ca.sh); they package the tests' recording
# program as velmora.exe (app_recorder.cpp says why).
#
# A silent install for the machine (files, licences, signatures, entry,
# shortcut); 1.0.1 over it with the command line the updater uses, which
# replaces it in place and starts the new program with its arguments; an
# older package over a newer one, refused; the uninstall, which leaves what a
# deployment and the user added.
set -uo pipefail
installers="$1"
test_ca="$2"

source "$(dirname "${BASH_SOURCE[0]}")/wine_checks.sh"

package() { echo "$installers/$1/Velmora_$1_x64.msi"; }
package_w() { winepath -w "$(package "$1")" 2>/dev/null; }
product_code() { msiinfo export "$(package "$1")" Property | sed -n 's/^ProductCode\t//p' | tr -d '\r'; }
entry_key() { echo "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$(product_code "$1")"; }
folder_w="$program_files_w\\Velmora"
folder="$(unix_path "$folder_w")"
# Wine's msiexec puts an all-users package's Start menu shortcut in the
# user's Start menu; Windows puts it in the all-users one.
shortcut() { ls "$all_start_menu/Velmora.lnk" "$start_menu/Velmora.lnk" 2>/dev/null | head -n 1; }

# A command line exactly as written, through a batch file: handed to wine as
# words, it would be quoted again.
run_line() { # command line
  local batch="$data.run.bat"
  mkdir -p "$(dirname "$batch")"
  printf '@%s\r\n@exit /b %%errorlevel%%\r\n' "$1" >"$batch"
  wine cmd /c "$(winepath -w "$batch" 2>/dev/null)"
  local code=$?
  rm -f "$batch"
  return $code
}

# Leftovers of an interrupted run.
for version in 1.0.0 1.0.1; do
  ! key_exists "$(entry_key $version)" || wine msiexec /x "$(package_w $version)" /qn
done
rm -rf "$data" "$record" "$folder"

echo "== silent install of 1.0.0 for the machine"
wine msiexec /i "$(package_w 1.0.0)" /qn || fail "msiexec /i ended with $?"
check_same "$installers/1.0.0/stage-msi-1.0.0/velmora.exe" "$folder/velmora.exe"
check_equal "the installed program's installer kind" MSI "$(marker "$folder/velmora.exe")"
check_signed "$folder/velmora.exe"
check_licences "$folder"
[[ -d "$folder/standalone" ]] || fail "no standalone folder for the backend"
[[ -n "$(shortcut)" ]] || fail "no Start menu shortcut"
read_key "$(entry_key 1.0.0)"
for pair in DisplayName=Velmora DisplayVersion=1.0.0 Publisher=velmora NoModify=0x1 NoRepair=0x1; do
  check_equal "the entry's ${pair%%=*}" "${pair#*=}" "$(reg_value "${pair%%=*}")"
done
for key in "$user_key" "$machine_key"; do key_exists "$key" && fail "the MSI wrote the installer's $key"; done

echo "== a deployment's backend and the user's data"
mkdir -p "$data/logs"
echo "a log line" >"$data/logs/Velmora.log"
echo "// the deployment's backend" >"$folder/standalone/server.js"

echo "== 1.0.1 over it, as the updater starts msiexec"
# Wine's msiexec drops the doubled quotes of a property's value that
# Windows' keeps, so arguments with blanks or quotes cannot come through here.
rm -f "$record"
run_line "msiexec /i \"$(package_w 1.0.1)\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--study 1.2.840.10008 /open\"" ||
  fail "the update ended with $?"
if wait_for_record; then
  expected="$(printf '{"arguments":["--study","1.2.840.10008","/open"],"installer_kind":"msi","program":"%s","version":"1.0.1"}' \
    "$(printf '%s' "$folder_w\\velmora.exe" | sed 's/\\/\\\\/g')")"
  check_equal "what the updated installation started" "$expected" "$(cat "$record")"
else
  fail "the update did not start the program"
fi
check_same "$installers/1.0.1/stage-msi-1.0.1/velmora.exe" "$folder/velmora.exe"
key_exists "$(entry_key 1.0.0)" && fail "the upgrade left 1.0.0's entry"
read_key "$(entry_key 1.0.1)"
check_equal "DisplayVersion after the upgrade" 1.0.1 "$(reg_value DisplayVersion)"
check_file "$folder/standalone/server.js"

echo "== 1.0.0 over 1.0.1"
wine msiexec /i "$(package_w 1.0.0)" /qn && fail "an older package replaced a newer one"
check_same "$installers/1.0.1/stage-msi-1.0.1/velmora.exe" "$folder/velmora.exe"
key_exists "$(entry_key 1.0.0)" && fail "the refused downgrade wrote 1.0.0's entry"

echo "== uninstall"
wine msiexec /x "$(package_w 1.0.1)" /qn || fail "msiexec /x ended with $?"
key_exists "$(entry_key 1.0.1)" && fail "the uninstall left its entry"
for gone in velmora.exe licences; do check_no_file "$folder/$gone"; done
[[ -z "$(shortcut)" ]] || fail "the uninstall left $(shortcut)"
check_file "$folder/standalone/server.js"
check_equal "the user's log after the uninstall" "a log line" "$(cat "$data/logs/Velmora.log" 2>/dev/null)"
rm -rf "$folder" "$data" "$record"

finish MSI
