# What the Windows installer tests share, sourced by installer_test.sh and
# msi_test.sh inside installer_prefix.sh: failure counting, checks, where
# Wine keeps its folders, the registry, the uninstaller and the recording
# program's record (app_recorder.cpp).

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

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

# The installed program's installer-kind letters.
marker() { LC_ALL=C grep -aoE 'VELMORA_INSTALLER_KIND_MARKER:[A-Z_]{3}' "$1" | cut -d: -f2; }

# The licence files every package ships, beside the program's own.
expected_licences=(
  WebView2-SDK-LICENSE.txt curl-copyright.txt libsodium-copyright.txt libzip-copyright.txt
  brotli-copyright.txt fmtlib-copyright.txt nlohmann-json3-copyright.txt
  cpp-httplib-copyright.txt libz-mingw-w64-copyright.txt gcc-mingw-w64-copyright.txt
  mingw-w64-copyright.txt
)
check_licences() { # folder
  for licence in "${expected_licences[@]}"; do check_file "$1/licences/$licence"; done
}

# An installed file's Authenticode signature against the test CA, when the
# test has one.
check_signed() { # file
  [[ -z "${test_ca:-}" ]] || osslsigncode verify -CAfile "$test_ca/ca.pem" -in "$1" >/dev/null 2>&1 ||
    fail "$1 is not signed by the test CA"
}
