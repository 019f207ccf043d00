#!/bin/bash
# Checks zorv-pkg-strict against a stand-in zorv-pkg that prints given
# output and exits with a given status: the exit status for each outcome,
# and that every byte of both streams is passed on; the arguments that
# were not regular files, named on standard error.
# Usage: zorv-pkg-strict_test.sh PATH_TO_zorv-pkg-strict [NAME]
# With NAME, only the check of that name runs (CTest runs one case per
# check, side by side; CMakeLists.txt reads the names from the lines that
# start with `check "`); it fails when there is no such check.
set -u
strict=$(realpath -e "$1") || exit 2
only=${2:-}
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

# The files the arguments may name, in the directory the wrapper runs in.
mkdir -p "$work/cwd/out dir" "$work/cwd/clips"
touch "$work/cwd/a b.mp4"
ln -s "a b.mp4" "$work/cwd/link.mp4"
ln -s gone.mp4 "$work/cwd/dangling.mp4"
cd "$work/cwd" || exit 2

# check name status stdout stderr expected_status expected_extra_stderr [ARG...]
# Runs the wrapper with the ARGs (default: -o "out dir" "a b.mp4"); its
# standard error must be the stand-in's followed by expected_extra_stderr.
check() {
  local name=$1 out err status expected_status=$5 extra=$6
  [[ -z $only || $name == "$only" ]] || return 0
  export FAKE_STATUS=$2 FAKE_OUT=$3 FAKE_ERR=$4
  shift 6
  (($#)) || set -- -o "out dir" "a b.mp4"
  "$strict" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(printf '%b' "$FAKE_OUT"; echo x)
  err=$(printf '%b' "$FAKE_ERR"; printf '%s' "$extra"; echo x)
  if [[ $status -ne $expected_status ]]; then
    echo "FAIL: $name: status $status, expected $expected_status"
    failures=$((failures + 1))
  elif [[ "$(cat "$work/out"; echo x)" != "$out" ]]; then
    echo "FAIL: $name: output changed"
    failures=$((failures + 1))
  elif [[ "$(cat "$work/err"; echo x)" != "$err" ]]; then
    echo "FAIL: $name: standard error: $(cat "$work/err")"
    failures=$((failures + 1))
  elif [[ "$(cat "$work/args"; echo x)" != "$(printf '%s\n' "$@"; echo x)" ]]; then
    echo "FAIL: $name: arguments changed: $(cat "$work/args")"
    failures=$((failures + 1))
  else
    passed=$((passed + 1))
  fi
}

check "all done" 0 '\na ...Done\nb ...Done\n\nCompleted: 2 / 2\n\n' '' 0 ''
check "one failed" 0 '\na ...Done\nb\nCompleted: 1 / 2\n\n' ' ...Error: Permission denied (os error 13)\n' 3 ''
check "all failed" 0 '\na\nCompleted: 0 / 1\n\n' ' ...Error: x\n' 3 ''
check "nothing named" 0 '\n\nCompleted: 0 / 0\n\n' '' 0 '' -o "out dir"
# A file's path that looks like a closing line comes before the real one.
check "the last closing line counts" 0 '\nCompleted: 1 / 1 ...Done\nCompleted: 5 / 5\nCompleted: 1 / 2\n\n' '' 3 ''
check "help" 0 '\nUsage: zorv-pkg [OPTIONS] [FILES]...\n' '' 0 '' --help
check "run error passed on" 1 '\n' 'Error: Cannot find .zorvconfig or zorvconfig\n\nError: "x"\n' 1 ''
check "usage error passed on" 2 '\n' 'zorv-pkg: bad\n' 2 ''
check "internal fault passed on" 101 '\n' 'zorv-pkg: internal fault: x\n' 101 ''

# Arguments zorv-pkg passes over without a word (not regular files): the
# run fails and names each, and nothing else.
skip() { printf 'zorv-pkg-strict: not a regular file, not packaged: %s\n' "$@"; }
none='\n\nCompleted: 0 / 0\n\n'
one='\na b.mp4 ...Done\n\nCompleted: 1 / 1\n\n'
check "a missing file alone" 0 "$none" '' 3 "$(skip missing.mp4)"$'\n' missing.mp4
check "a folder alone" 0 "$none" '' 3 "$(skip clips)"$'\n' -o "out dir" clips
check "a dangling link" 0 "$none" '' 3 "$(skip dangling.mp4)"$'\n' dangling.mp4
check "only the files passed over are named" 0 "$one" '' 3 "$(skip missing.mp4 clips)"$'\n' \
  missing.mp4 "a b.mp4" clips
check "a failure and a file passed over" 0 '\na b.mp4\nCompleted: 0 / 1\n\n' ' ...Error: x\n' 3 \
  "$(skip "''")"$'\n' "" "a b.mp4"
check "a name with a line end is one quoted word" 0 "$none" '' 3 "$(skip "\$'new\\nline'")"$'\n' \
  $'new\nline'
check "after -- every word is a file" 0 "$one" '' 3 "$(skip -p -)"$'\n' -o clips -- -p "a b.mp4" -
# Option values are no files, however they are attached.
check "values of -o and -p" 0 "$one" '' 0 '' -o clips -p missing "a b.mp4"
check "values of --out-dir and --profile" 0 "$one" '' 0 '' --out-dir clips --profile missing "a b.mp4"
check "attached values" 0 "$one" '' 0 '' --out-dir=clips -pmissing "a b.mp4"
check "attached with =" 0 "$one" '' 0 '' -o=clips --profile= "a b.mp4"
check "a link to a file is a file" 0 '\nlink.mp4 ...Done\n\nCompleted: 1 / 1\n\n' '' 0 '' link.mp4
check "a file named twice is tried twice" 0 '\na ...Done\na ...Done\n\nCompleted: 2 / 2\n\n' '' 0 '' \
  "a b.mp4" "a b.mp4"
check "a file that appeared after it was passed over" 0 "$none" '' 3 \
  $'zorv-pkg-strict: 1 of the 1 files named were not tried\n' "a b.mp4"

echo "$passed passed, $failures failed"
if ((passed + failures == 0)); then echo "FAIL: no check named '$only'"; exit 1; fi
[[ $failures -eq 0 ]]
