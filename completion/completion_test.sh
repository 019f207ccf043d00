#!/bin/bash
# Checks the bash completion scripts: each registers its function for its
# commands (complete -p), and completing a few command lines (COMP_WORDS,
# COMP_CWORD) in a directory of known files gives the expected words.
# Usage: completion_test.sh COMPLETION_DIR [SECTION]
# With SECTION, only the checks of that section run (CTest runs one case
# per section, side by side); it fails when there is no such section.
set -u
dir=$(cd "$1" && pwd) || exit 2
only=${2:-}
failures=0
passed=0
current=""

# section NAME: the checks below belong to NAME (CMakeLists.txt reads these
# lines to make one CTest case of each).
section() { current=$1; }
wanted() { [[ -z $only || $current == "$only" ]]; }

work=$(mktemp -d) || exit 2
trap 'rm -rf -- "$work"' EXIT

for script in zorv-pkg zorv-unpack zorv-keyd zorv-batch; do
  # shellcheck source=/dev/null
  source "$dir/$script" || { echo "FAIL: sourcing $script"; exit 1; }
done

expect_registered() {  # command function
  wanted || return 0
  local got
  got=$(complete -p "$1" 2>&1)
  if [[ $got == "complete -F $2 $1" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL: complete -p $1: $got"
    failures=$((failures + 1))
  fi
}

# expect "command line, the last word being completed" "expected words..."
expect() {
  wanted || return 0
  local line=$1 function
  shift
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  function=$(complete -p "${COMP_WORDS[0]}" | awk '{print $3}')
  COMPREPLY=()
  "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  local got expected
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  if [[ $got == "$expected" ]]; then
    passed=$((passed + 1))
  else
    echo "FAIL: '$line': got [$got], expected [$expected]"
    failures=$((failures + 1))
  fi
}

section registered
expect_registered zorv-pkg _zorv_pkg
expect_registered zorv-pkg-strict _zorv_pkg
expect_registered zorv-unpack _zorv_unpack
expect_registered zorv-keyd _zorv_keyd
expect_registered zorv-batch _zorv_batch

mkdir -p "$work/home" "$work/cwd/clips" "$work/cwd/cache"
touch "$work/cwd/clip.mp4" "$work/cwd/clip.mp4.drm" "$work/cwd/notes.txt"
printf '\xef\xbb\xbf[default]\nid = a\n  [ staging ]  \n; [commented]\n[prod eu]\r\n' \
  >"$work/home/.zorvconfig"
cd "$work/cwd" || exit 2
export HOME=$work/home

section profiles
# Profiles come from the file zorv-pkg would read: HOME's while the current
# directory has none...
expect "zorv-pkg -p " default staging "prod eu"
expect "zorv-pkg --profile st" staging
expect "zorv-pkg --profile = " default staging "prod eu"
expect "zorv-unpack -p d" default
expect "zorv-pkg-strict -p s" staging
# ...and the current directory's once it has one.
printf '[local]\n' >zorvconfig
expect "zorv-pkg -p " local
rm zorvconfig
unset HOME
expect "zorv-pkg -p " # no configuration file found: nothing
export HOME=$work/home

section options
# Options, directories and files.
expect "zorv-pkg --p" --profile
expect "zorv-pkg -" -p --profile -o --out-dir -h --help -V --version --
expect "zorv-pkg -o c" cache clips
expect "zorv-pkg cl" clip.mp4 clip.mp4.drm clips
expect "zorv-pkg -- -" # after "--" only files, and none starts with "-"
expect "zorv-unpack --i" --info
expect "zorv-unpack --j" --json
expect "zorv-unpack --key " # a secret: nothing to offer
expect "zorv-unpack clip.mp4." clip.mp4.drm

section keyd
# zorv-keyd's commands and their options.
expect "zorv-keyd " serve app key backup restore
expect "zorv-keyd backup " cache clip.mp4 clip.mp4.drm clips notes.txt
expect "zorv-keyd restore -" --db -h --help
expect "zorv-keyd app " add list rotate-key remove
expect "zorv-keyd app add -" --db -h --help
expect "zorv-keyd serve --l" --listen
expect "zorv-keyd serve --tls-c" --tls-cert
expect "zorv-keyd app remove -" --db -y --yes -h --help
expect "zorv-keyd --db " cache clip.mp4 clip.mp4.drm clips notes.txt
expect "zorv-keyd serve --db x " # serve takes no further word
expect "zorv-keyd -" -h --help -V --version

section batch
# zorv-batch's subcommands, each with its own options and arguments.
expect "zorv-batch " run verify status merge
expect "zorv-batch -" -h --help -V --version
expect "zorv-batch v" verify
expect "zorv-batch run --" --out --root --shard --jobs --report --profile --null --keep-going --key-service --checksum --delete --help
expect "zorv-batch status --" --out --root --shard --jobs --report --profile --null --keep-going --key-service --checksum --help
expect "zorv-batch verify --" --out --root --shard --jobs --report --profile --null --keep-going --key-service --help
expect "zorv-batch merge -" --manifest --shards --failed --null -h --help
expect "zorv-batch run --k" --keep-going --key-service
expect "zorv-batch run --key-service " # an address: nothing to offer
expect "zorv-batch merge --manifest no" notes.txt
expect "zorv-batch run --out " cache clips
expect "zorv-batch verify --root = c" cache clips
expect "zorv-batch run --report no" notes.txt
expect "zorv-batch run x --out c -p " default staging "prod eu"
expect "zorv-batch verify --profile = st" staging
expect "zorv-batch run --jobs " # a number: nothing to offer
expect "zorv-batch run --shard " # I/N: nothing to offer
# The manifest and the reports are files; only the first word names the
# subcommand.
expect "zorv-batch run cl" clip.mp4 clip.mp4.drm clips
expect "zorv-batch merge a.jsonl n" notes.txt
expect "zorv-batch merge run --" --manifest --shards --failed --null --help

echo "$passed passed, $failures failed"
if ((passed + failures == 0)); then echo "FAIL: no section named '$only'"; exit 1; fi
[[ $failures -eq 0 ]]
