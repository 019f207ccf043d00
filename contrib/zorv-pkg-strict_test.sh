#!/bin/bash
# Checks zorv-pkg-strict against a stand-in zorv-pkg that prints given
# output and exits with a given status: the exit status for each outcome,
# and that every byte of both streams is passed on.
# Usage: zorv-pkg-strict_test.sh PATH_TO_zorv-pkg-strict
set -u
strict=$1
failures=0
passed=0

work=$(mktemp -d) || exit 2
trap 'rm -rf -- "$work"' EXIT

# The stand-in prints $FAKE_OUT on standard output, $FAKE_ERR on standard
# error, its arguments one per line into args, and exits with $FAKE_STATUS.
cat >"$work/fake-zorv-pkg" <<'FAKE'
#!/bin/bash
printf '%s\n' "$@" >"$FAKE_DIR/args"
printf '%b' "$FAKE_OUT"
printf '%b' "$FAKE_ERR" >&2
exit "$FAKE_STATUS"
FAKE
chmod +x "$work/fake-zorv-pkg"
export ZORV_PKG=$work/fake-zorv-pkg FAKE_DIR=$work

# check name status stdout stderr expected_status
check() {
  local name=$1 out err status
  export FAKE_STATUS=$2 FAKE_OUT=$3 FAKE_ERR=$4
  "$strict" -o "out dir" "a b.mp4" >"$work/out" 2>"$work/err"
  status=$?
  out=$(printf '%b' "$FAKE_OUT"; echo x)
  err=$(printf '%b' "$FAKE_ERR"; echo x)
  if [[ $status -ne $5 ]]; then
    echo "FAIL: $name: status $status, expected $5"
    failures=$((failures + 1))
  elif [[ "$(cat "$work/out"; echo x)" != "$out" || "$(cat "$work/err"; echo x)" != "$err" ]]; then
    echo "FAIL: $name: output changed"
    failures=$((failures + 1))
  elif [[ "$(cat "$work/args")" != $'-o\nout dir\na b.mp4' ]]; then
    echo "FAIL: $name: arguments changed: $(cat "$work/args")"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

check "all done" 0 '\na ...Done\nb ...Done\n\nCompleted: 2 / 2\n\n' '' 0
check "one failed" 0 '\na ...Done\nb\nCompleted: 1 / 2\n\n' ' ...Error: Permission denied (os error 13)\n' 3
check "all failed" 0 '\na\nCompleted: 0 / 1\n\n' ' ...Error: x\n' 3
check "nothing attempted" 0 '\n\nCompleted: 0 / 0\n\n' '' 0
# A file's path that looks like a closing line comes before the real one.
check "the last closing line counts" 0 '\nCompleted: 1 / 1 ...Done\nCompleted: 5 / 5\nCompleted: 1 / 2\n\n' '' 3
check "help" 0 '\nUsage: zorv-pkg [OPTIONS] [FILES]...\n' '' 0
check "run error passed on" 1 '\n' 'Error: Cannot find .zorvconfig or zorvconfig\n\nError: "x"\n' 1
check "usage error passed on" 2 '\n' 'zorv-pkg: bad\n' 2
check "internal fault passed on" 101 '\n' 'zorv-pkg: internal fault: x\n' 101

echo "$passed passed, $failures failed"
[[ $failures -eq 0 ]]
