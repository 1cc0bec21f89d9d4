# The checks krent's command-line tests share; sourced with $krent set to the program under test.
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run EXPECTED_STATUS ARGS...: runs krent with stdout and stderr kept in out.txt and err.txt.
run() {
  local expected=$1; shift
  "$krent" "$@" >out.txt 2>err.txt </dev/null
  local status=$?
  [ "$status" -eq "$expected" ] || fail "krent $* exited $status, expected $expected: $(cat err.txt)"
}
expect_err() { grep -qF -- "$1" err.txt || fail "stderr lacks '$1': $(cat err.txt)"; }
expect_out() { grep -qF -- "$1" out.txt || fail "stdout lacks '$1': $(cat out.txt)"; }
expect_quiet() { [ ! -s out.txt ] || fail "stdout not empty: $(cat out.txt)"; }
expect_absent() { [ ! -e "$1" ] || fail "$1 was left behind"; }

# Ends the test: its status says whether every check held.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
