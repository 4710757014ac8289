# Failure counting and the checks the Windows packaging tests share; each
# test ends with `finish WHAT`.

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

finish() {
  if ((failures)); then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all $1 checks passed"
}
