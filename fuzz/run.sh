#!/usr/bin/env bash
# Builds the harnesses for AFL++ (GCC's trace-pc coverage, AddressSanitizer
# and UndefinedBehaviorSanitizer) in build-fuzz/ and fuzzes each one for
# SECONDS (default 30), one after another.
#   fuzz/run.sh [SECONDS] [HARNESS...]
# Seeds: fuzz/corpus/<harness>/ plus inputs made from the public test vectors
# in tests/vectors/. Findings
# and statistics stay in build-fuzz/findings/<harness>/. Exits non-zero when
# any harness crashed or hung, or when a harness could not be fuzzed at all.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-30}
shift || true
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then harnesses=(reply url base64 header ini profile); fi
vectors=$root/tests/vectors
build=$root/build-fuzz

bash scripts/install-deps.sh --fuzz

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_WERROR=ON -DZORV_SANITIZE=ON \
  -DZORV_BUILD_TESTS=OFF -DZORV_FUZZ_ENGINE=afl >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" \
  --target fuzz_seeds $(printf 'fuzz_%s ' "${harnesses[@]}")

# Seeds: the vector-made inputs are rebuilt on every run.
rm -rf "$build/seeds"
"$build/fuzz/fuzz_seeds" "$vectors" "$build/seeds/generated" >/dev/null

# A fresh machine, run as root in CI: no CPU frequency tuning, a core
# pattern AFL++ did not set, no free core to bind to, no terminal.
export AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1 AFL_NO_UI=1
# Every sanitizer report must end the process the way AFL++ sees a crash.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=1:allocator_may_return_null=1:detect_odr_violation=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1:symbolize=0

stat_of() { sed -n "s/^$2 *: //p" "$1" | head -n 1; }

status=0
printf '\n%-8s %12s %12s %10s %8s %8s %8s %8s\n' harness execs execs/s bitmap edges corpus crashes hangs
for harness in "${harnesses[@]}"; do
  seeds=$build/seeds/$harness
  mkdir -p "$seeds"
  cp "$root/fuzz/corpus/$harness/"* "$seeds/"
  if [ -d "$build/seeds/generated/$harness" ]; then cp "$build/seeds/generated/$harness/"* "$seeds/"; fi
  # The empty file is a seed the plain driver takes but AFL++ refuses.
  find "$seeds" -type f -empty -delete

  out=$build/findings/$harness
  rm -rf "$out"
  log=$build/findings/$harness.log
  mkdir -p "$build/findings"
  if ! timeout $((seconds + 120)) afl-fuzz -i "$seeds" -o "$out" -V "$seconds" -t 2000+ -m none \
      -- "$build/fuzz/fuzz_$harness" >"$log" 2>&1; then
    echo "fuzz/$harness: afl-fuzz did not run to its end; see $log" >&2
    tail -n 20 "$log" >&2
    status=1
    continue
  fi
  stats=$out/default/fuzzer_stats
  crashes=$(stat_of "$stats" saved_crashes)
  hangs=$(stat_of "$stats" saved_hangs)
  printf '%-8s %12s %12s %10s %8s %8s %8s %8s\n' "$harness" "$(stat_of "$stats" execs_done)" \
    "$(stat_of "$stats" execs_per_sec)" "$(stat_of "$stats" bitmap_cvg)" "$(stat_of "$stats" edges_found)" \
    "$(stat_of "$stats" corpus_count)" "$crashes" "$hangs"
  if [ "${crashes:-0}" != 0 ] || [ "${hangs:-0}" != 0 ]; then
    echo "fuzz/$harness: findings in $out/default/crashes and $out/default/hangs" >&2
    status=1
  fi
done
exit "$status"
