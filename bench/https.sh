#!/usr/bin/env bash
# Many small files over the real HTTPS path: what one file costs when every
# file makes its own connection and TLS handshake to the key service.
#
#   bench/https.sh                  1000 files of 4 KiB, 3 rounds
#   BENCH_FILES=200 BENCH_RUNS=5 bench/https.sh
#   BENCH_PERF=/tmp/https.perf bench/https.sh   also records one full-bundle
#                                               run with perf (linux-perf)
#
# Builds zorv-pkg in Release (build-bench-https/) with the public host set to
# "localhost", twice: with a bundle of the system roots plus a throwaway test
# root made here by openssl, and with a bundle of that test root alone. A TLS
# key service with a certificate under the test root listens on
# 127.0.0.1:443, and zorv-keyd on 127.0.0.1:9000 for the plain-HTTP figure,
# both inside a private network namespace (unshare -n, so this needs root),
# where nothing else can hold the ports and nothing leaves the machine.
#
# The TLS service is bench/tls_key_service.py (Python 3 standard library):
# zorv-keyd serves TLS too (serve --tls-cert/--tls-key), but only the paths
# of the "local" environment, while this build asks under /prod. Nothing
# else in this script depends on which program answers: start_tls_service
# is the one place to change.
#
# Every round runs each configuration once, interleaved, and the table shows
# the median of the rounds:
#   - zorv-pkg, full bundle:   BENCH_FILES files with env = prod;
#   - zorv-pkg, one root:      the same with the one-root build;
#   - curl, full bundle:       as many requests to the same address from one
#                              curl process, each on a fresh connection with a
#                              full handshake (no keep-alive, no TLS session
#                              reuse), trusting the same roots (see run_curl);
#   - zorv-pkg, plain HTTP:    env = local against zorv-keyd.
# Targets: the full bundle within 1.10x of one root, and zorv-pkg within 1.5x
# of curl's fresh-connection cost.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zorv_me=bench
. "$root/scripts/lib.sh"
files=${BENCH_FILES:-1000}
runs=${BENCH_RUNS:-3}
build="$root/build-bench-https"

# Into a private network namespace first: port 443 and 9000 are ours there.
if [ -z "${ZORV_BENCH_NETNS:-}" ]; then
  command -v unshare >/dev/null || { echo "bench: 'unshare' is missing (util-linux)" >&2; exit 1; }
  exec unshare -n env ZORV_BENCH_NETNS=1 "$0" "$@"
fi
ip link set lo up 2>/dev/null || { echo "bench: cannot bring up loopback (iproute2, root)" >&2; exit 1; }
# Nothing may be sent through a proxy from the environment.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

python=$(command -v python3 || true)
[ -n "$python" ] || { echo "bench: 'python3' is missing (Debian package python3)" >&2; exit 1; }
"$python" -c 'import ssl' 2>/dev/null || { echo "bench: $python has no ssl module" >&2; exit 1; }
for tool in openssl cmake curl; do
  command -v "$tool" >/dev/null || { echo "bench: '$tool' is missing (see scripts/install-deps.sh)" >&2; exit 1; }
done
system_roots=/etc/ssl/certs/ca-certificates.crt
[ -r "$system_roots" ] || { echo "bench: $system_roots is missing (ca-certificates)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-bench-https-XXXXXX")
tls_pid=""
cleanup() {
  zorv_keyd_stop
  if [ -n "$tls_pid" ] && kill -0 "$tls_pid" 2>/dev/null; then
    kill -TERM "$tls_pid" 2>/dev/null || true
    wait "$tls_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "==> Throwaway test root and a certificate for localhost under it"
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=zorv bench root" -keyout root.key -out root.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
  openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2 \
    -extfile server.ext -out server.pem 2>/dev/null
  cat "$system_roots" root.pem > full.pem
  # The same roots as a hashed folder, one file each, for curl (see run_curl).
  mkdir hashed
  awk '/BEGIN CERTIFICATE/ { n++ } n { print > ("hashed/root" n ".pem") }' full.pem
  openssl rehash hashed
)
echo "    full bundle: $(grep -c 'BEGIN CERTIFICATE' "$work/full.pem") roots; one-root bundle: 1"

# Builds zorv-pkg against the bundle in $1 and copies it to $2. The bundle
# sits at a fixed path in the build tree, so a rebuild only re-assembles it.
build_pkg() {
  mkdir -p "$build"
  cp "$1" "$build/bench-roots.pem"
  zorv_build "$build" -DCMAKE_BUILD_TYPE=Release -DZORV_BUILD_TESTS=OFF \
    -DZORV_PUBLIC_HOST=localhost -DZORV_CA_BUNDLE="$build/bench-roots.pem" -- zorv-pkg zorv-keyd
  cp "$(zorv_tool "$build" zorv-pkg)" "$2"
}
echo "==> Building zorv-pkg (Release, build-bench-https/): full bundle, then one root"
build_pkg "$work/full.pem" "$work/zorv-pkg-full"
build_pkg "$work/root.pem" "$work/zorv-pkg-one"
keyd=$(zorv_tool "$build" zorv-keyd)

echo "==> Inputs: $files files of 4 KiB"
mkdir -p "$work/in" "$work/out"
head -c $((files * 4096)) /dev/urandom | split -b 4096 -a 6 -d - "$work/in/f"
inputs=("$work"/in/f*)

# Waits until the log $2 of process $1 says "listening".
await_listening() {
  for _ in $(seq 1 100); do
    grep -q "listening" "$2" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  cat "$2" >&2
  echo "bench: the service in $2 did not start" >&2
  exit 1
}

api_key=$(openssl rand -hex 16)
start_tls_service() {
  "$python" "$root/bench/tls_key_service.py" --cert "$work/server.pem" --key "$work/server.key" \
    --listen 127.0.0.1:443 --prefix /prod --app-id bench --api-key "$api_key" 2>"$work/tls.log" &
  tls_pid=$!
  await_listening "$tls_pid" "$work/tls.log"
}
echo "==> TLS key service on 127.0.0.1:443, zorv-keyd on 127.0.0.1:9000"
start_tls_service
local_key=$("$keyd" app add bench --db "$work/keys.db" 2>>"$work/keyd.log")
zorv_keyd_start "$keyd" "$work/keys.db" 127.0.0.1:9000 "$work/keyd.log"

umask 077
printf '[default]\nid = bench\nkey = %s\nenv = prod\n\n[local]\nid = bench\nkey = %s\nenv = local\n' \
  "$api_key" "$local_key" > "$work/.zorvconfig"
umask 022
# curl: one request per address, every one on a new connection.
for f in "${inputs[@]}"; do
  printf 'url = "https://localhost/prod/cp/bench/drm/%s"\noutput = "/dev/null"\n' "${f##*/}"
done > "$work/curl.cfg"

now_us() { echo "${EPOCHREALTIME/./}"; }

# Packages every input with zorv-pkg $1 and profile $2; prints microseconds.
run_pkg() {
  rm -f "$work"/out/*
  local start end
  start=$(now_us)
  (cd "$work" && HOME="$work" "$1" -p "$2" -o out "${inputs[@]}") >"$work/cmd.out" 2>"$work/cmd.err" || true
  end=$(now_us)
  if ! grep -q "Completed: $files / $files" "$work/cmd.out"; then
    tail -n 5 "$work/cmd.out" "$work/cmd.err" >&2
    echo "bench: $1 -p $2 did not package every file" >&2
    exit 1
  fi
  echo $((end - start))
}

# The same number of requests from one curl process, each on a fresh
# connection with a full handshake: the server closes every connection after
# its reply, and no TLS session is reused (--no-sessionid). Given the bundle
# as a file (--cacert), curl parses it again for every transfer, which is
# the cost zorv-pkg no longer pays; so curl gets the same roots as a hashed
# folder (--capath), from which OpenSSL reads only the one root a handshake
# needs. --cacert names the test root alone only because curl would
# otherwise load its default bundle file as well. Prints microseconds.
run_curl() {
  local start end
  start=$(now_us)
  curl -sS --fail --no-sessionid --noproxy '*' --cacert "$work/root.pem" --capath "$work/hashed" \
    -H "X-API-KEY: $api_key" -K "$work/curl.cfg" >"$work/cmd.out" 2>"$work/cmd.err" || {
    cat "$work/cmd.err" >&2
    echo "bench: curl failed" >&2
    exit 1
  }
  end=$(now_us)
  echo $((end - start))
}

echo "==> Checking one packaged file against the TLS service"
run_pkg "$work/zorv-pkg-full" default >/dev/null
# The identifier is SHA-256(file ‖ "bench").
want_id=$( { cat "$work/in/f000000"; printf 'bench'; } | openssl dgst -sha256 -r | cut -c1-64)
got_id=$(od -An -v -tx1 -j20 -N32 "$work/out/f000000" | tr -d ' \n')
[ "$want_id" = "$got_id" ] || { echo "bench: identifier $got_id, expected $want_id" >&2; exit 1; }

# Every round runs all four; the order of the two builds and of curl
# rotates from round to round, so a machine whose load drifts during the
# run does not always favour the same one. The ratios are taken within each
# round and their median shown.
full=() one=() viacurl=() plain=() full_by_one=() full_by_curl=()
for i in $(seq 1 "$runs"); do
  echo "==> Round $i of $runs"
  case $((i % 3)) in
    1) order="full one curl" ;;
    2) order="one curl full" ;;
    0) order="curl full one" ;;
  esac
  for what in $order; do
    case $what in
      full) t_full=$(run_pkg "$work/zorv-pkg-full" default) ;;
      one) t_one=$(run_pkg "$work/zorv-pkg-one" default) ;;
      curl) t_curl=$(run_curl) ;;
    esac
  done
  t_plain=$(run_pkg "$work/zorv-pkg-full" local)
  full+=("$t_full") one+=("$t_one") viacurl+=("$t_curl") plain+=("$t_plain")
  full_by_one+=("$(awk -v a="$t_full" -v b="$t_one" 'BEGIN { print a / b }')")
  full_by_curl+=("$(awk -v a="$t_full" -v b="$t_curl" 'BEGIN { print a / b }')")
  printf '    full %s us, one root %s us, curl %s us, plain HTTP %s us\n' \
    "$t_full" "$t_one" "$t_curl" "$t_plain"
done

if [ -n "${BENCH_PERF:-}" ]; then
  echo "==> Recording one full-bundle run with perf into $BENCH_PERF"
  rm -f "$work"/out/*
  (cd "$work" && HOME="$work" perf record -q -F 2000 -g -o "$BENCH_PERF" -- \
     "$work/zorv-pkg-full" -o out "${inputs[@]}") >/dev/null 2>"$work/perf.err" || cat "$work/perf.err" >&2
fi

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

awk -v f="$(median "${full[@]}")" -v o="$(median "${one[@]}")" -v c="$(median "${viacurl[@]}")" \
    -v p="$(median "${plain[@]}")" -v n="$files" -v runs="$runs" \
    -v ro="$(median "${full_by_one[@]}")" -v rc="$(median "${full_by_curl[@]}")" '
BEGIN {
  f /= n * 1000; o /= n * 1000; c /= n * 1000; p /= n * 1000
  printf "\n%d files of 4 KiB, one key request each, median of %d rounds\n\n", n, runs
  printf "  %-46s %10s\n", "", "ms/file"
  printf "  %-46s %10.2f\n", "zorv-pkg, HTTPS, full bundle", f
  printf "  %-46s %10.2f\n", "zorv-pkg, HTTPS, one-root bundle", o
  printf "  %-46s %10.2f\n", "curl, fresh connection per request, full bundle", c
  printf "  %-46s %10.2f\n", "zorv-pkg, plain HTTP to zorv-keyd", p
  printf "\n  ratios, median of the rounds\n"
  printf "  full bundle / one root   %6.2f   target <= 1.10: %s\n", ro, (ro <= 1.10 ? "met" : "MISSED")
  printf "  zorv-pkg (full) / curl   %6.2f   target <= 1.50: %s\n", rc, (rc <= 1.50 ? "met" : "MISSED")
}'
