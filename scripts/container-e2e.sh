#!/usr/bin/env bash
# The container image for real:
#   1. builds it from the Debian package with contrib/container/build.sh
#      (its base root file system cached under /var/cache/zorv-container);
#   2. builds it again from the same package into a second folder and
#      checks that both have the same digest (the second build takes the
#      cached base: it costs the package's installation and the layer);
#   3. unpacks the image as shipped (umoci) and checks that it holds no
#      device node, no setuid or setgid file, no package manager (apt, dpkg,
#      perl) and no leftover of the build (apt sources, logs, temporary
#      files, password file backups), and runs as uid 1000 in /data;
#   4. inside its root file
#      system (chroot, in namespaces of its own: mounts, PIDs and a network
#      with nothing but loopback) as its user zorv (uid 1000):
#      - checks that zorv-pkg -V names the package's version;
#      - starts the image's zorv-keyd on 127.0.0.1:9000 with a fresh store;
#      - packages a few dozen files of mixed sizes in nested folders, one
#        with a line feed in its name, with zorv-batch run from a
#        NUL-separated manifest (find -print0), checks the report, one key
#        request per file, and every output decrypted by zorv-unpack
#        against its input; runs it again to see every entry skipped with
#        no key request; packages one file with zorv-pkg-strict.
#
#   scripts/container-e2e.sh [DEB] [OUT_DIR]
#     DEB      default: zorv-tools_*.deb in the Release build of scripts/lib.sh
#              (cpack -G DEB)
#     OUT_DIR  where the image is written, default: build-container/
#
# Needs root (chroot, mounts). Uses the network namespace for port 9000, so
# it runs beside anything else on this machine.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
say() { echo "==> $*"; }
fail() { echo "container-e2e: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "run as root (chroot and mounts)"
[ $# -le 2 ] || fail "usage: $0 [DEB] [OUT_DIR] (one package only)"

. "$root/scripts/lib.sh"
if [ $# -ge 1 ]; then
  deb=$1
else
  debs=("$zorv_release_dir"/zorv-tools_*.deb)
  [ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single $zorv_release_dir/zorv-tools_*.deb: pass DEB"
  deb=${debs[0]}
fi
out=${2:-$root/build-container}
version=$(dpkg-deb -f "$deb" Version)
started=$(date +%s.%N)
elapsed() { awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

bash "$root/contrib/container/build.sh" "$deb" "$out"
echo "    image built after $(elapsed) s"

work=$(mktemp -d /tmp/zorv-container-e2e-XXXXXX)
trap 'rm -rf -- "$work"' EXIT

# The manifest digest a tag of an OCI layout names.
digest_of() {
  python3 -c 'import json, sys
index = json.load(open(sys.argv[1] + "/index.json"))
print(*[m["digest"] for m in index["manifests"]
        if m.get("annotations", {}).get("org.opencontainers.image.ref.name") == sys.argv[2]])' "$1" "$2"
}
say "Building the image again from the same inputs"
bash "$root/contrib/container/build.sh" "$deb" "$work/again" >/dev/null
first=$(digest_of "$out/oci" "$version")
second=$(digest_of "$work/again/oci" "$version")
[ -n "$first" ] || fail "no manifest tagged $version in $out/oci"
if [ "$first" != "$second" ]; then
  umoci unpack --image "$work/again/oci:$version" "$work/again-bundle" >/dev/null
  umoci unpack --image "$out/oci:$version" "$work/first-bundle" >/dev/null
  diff -r "$work/first-bundle" "$work/again-bundle" | head -n 20 >&2 || true
  fail "two builds from the same inputs differ: $first and $second"
fi
rm -rf "$work/again"
echo "    the same digest twice: $first, after $(elapsed) s"

say "Unpacking $out/oci:$version"
umoci unpack --image "$out/oci:$version" "$work/bundle" >/dev/null
rootfs=$work/bundle/rootfs
# The image's own settings, as a runtime would take them.
grep -q '"uid": *1000' "$work/bundle/config.json" || fail "the image does not run as uid 1000"
grep -q '"cwd": *"/data"' "$work/bundle/config.json" || fail "the image does not start in /data"

say "Checking what the image holds"
found=$(
  cd "$rootfs"
  find . -xdev \( -type b -o -type c \) -printf 'device node: /%P\n'
  find . -xdev -perm /6000 ! -type l -printf 'setuid or setgid: /%P\n'
  for path in usr/bin/apt usr/bin/apt-get usr/bin/dpkg usr/bin/dpkg-query usr/bin/perl usr/bin/debconf \
              etc/apt var/lib/apt var/lib/dpkg var/cache/apt usr/share/perl5; do
    if [ -e "$path" ] || [ -L "$path" ]; then echo "package manager: /$path"; fi
  done
  find usr/bin usr/sbin -maxdepth 1 \( -name 'apt*' -o -name 'dpkg*' -o -name 'perl*' \) -printf 'package manager: /%p\n'
  find tmp var/tmp var/log -mindepth 1 -printf 'build leftover: /%p\n'
  find etc -maxdepth 1 -name '*-' -printf 'build leftover: /%p\n'
  find . -xdev -name '0000tmp.*' -printf 'build leftover: /%P\n'
  if [ -e root/.bash_history ]; then echo "build leftover: /root/.bash_history"; fi
)
[ -z "$found" ] || { echo "$found" >&2; fail "the image holds what the tools do not need"; }
echo "    no device node, setuid or setgid file, package manager or build leftover"

cat > "$rootfs/home/zorv/e2e.sh" <<'INSIDE'
set -euo pipefail
version=$1
fail() { echo "inside the image: $*" >&2; exit 1; }
cd "$HOME"

shown=$(zorv-pkg -V | sed '/^$/d')
[ "$shown" = "zorv-pkg $version" ] || fail "zorv-pkg -V says '$shown', the package is $version"
echo "    $shown"

api_key=$(zorv-keyd app add image --db keys.db 2>/dev/null)
(umask 077 && printf '[default]\nid = image\nkey = %s\nenv = local\n' "$api_key" > .zorvconfig)
zorv-keyd serve --listen 127.0.0.1:9000 --db keys.db 2> keyd.log &
keyd=$!
trap 'kill "$keyd" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do grep -q listening keyd.log && break; sleep 0.1; done
grep -q listening keyd.log || { cat keyd.log; fail "zorv-keyd did not start"; }
key_requests() { grep -c '/local/cp/' keyd.log || true; }

# 0 bytes to about 200 KiB; every fifth crosses a 16 KiB chunk.
for ((i = 0; i < 40; i++)); do
  dir=src/show$((i % 3))/season$((i % 2))
  mkdir -p "$dir"
  size=$(( (i * 7919) % 200000 ))
  [ $((i % 5)) -eq 0 ] && size=$((16384 + i))
  head -c "$size" /dev/urandom > "$dir/clip$i.mp4"
done
head -c 5000 /dev/urandom > "src/show1/season1/two"$'\n'"lines.mp4"
find src -type f -printf '%P\0' | sort -z > manifest
total=$(tr -cd '\0' < manifest | wc -c)

zorv-batch run manifest --null --root src --out out --jobs 2 --report report.jsonl 2> batch.log ||
  { cat batch.log report.jsonl; fail "zorv-batch run failed"; }
grep -q "\"summary\":{\"entries\":$total,\"done\":$total,\"failed\":0,\"skipped\":0,\"missing\":0" report.jsonl ||
  { tail -n 1 report.jsonl; fail "not every one of $total entries done"; }
[ "$(key_requests)" = "$total" ] || fail "$(key_requests) key requests for $total files"
echo "    zorv-batch: $total done, $total key requests"

while IFS= read -r dir; do
  mkdir -p "plain/$dir"
  zorv-unpack -o "plain/$dir" "out/$dir"/*.mp4 > unpack.log || { cat unpack.log; fail "zorv-unpack failed in $dir"; }
  if grep -v -e '(verified)$' -e '^$' -e '^Completed:' unpack.log | grep -q .; then
    cat unpack.log; fail "an output in $dir was not verified"
  fi
done < <(cd out && find . -type f -printf '%h\n' | sed 's|^\./||' | sort -u)
checked=0
while IFS= read -r -d '' rel; do
  cmp -s "src/$rel" "plain/$rel.out" || fail "${rel@Q} does not decrypt to its input"
  checked=$((checked + 1))
done < manifest
[ "$checked" = "$total" ] || fail "checked $checked of $total"
echo "    zorv-unpack: $checked outputs verified, byte for byte"

before=$(key_requests)
zorv-batch run manifest --null --root src --out out --report again.jsonl 2> batch.log ||
  { cat batch.log; fail "the second zorv-batch run failed"; }
grep -q "\"done\":0,\"failed\":0,\"skipped\":$total," again.jsonl || { tail -n 1 again.jsonl; fail "not every entry skipped"; }
[ "$(key_requests)" = "$before" ] || fail "key requests on the second run"
echo "    zorv-batch again: $total skipped, no key request"

zorv-pkg-strict -o single src/show0/season0/clip0.mp4 > strict.log || { cat strict.log; fail "zorv-pkg-strict failed"; }
zorv-unpack -o single-plain single/clip0.mp4 > unpack.log && cmp -s src/show0/season0/clip0.mp4 single-plain/clip0.mp4.out ||
  fail "zorv-pkg's output does not decrypt to its input"
echo "    zorv-pkg-strict: one file packaged and verified"
INSIDE

say "Round trip inside the image (uid 1000, loopback only)"
# Private mounts, PIDs and network: the mounts go and every process left
# is killed when the namespace's first process ends.
unshare --mount --propagation private --pid --fork --net bash -euo pipefail -c '
  r=$1
  ip link set lo up
  mount -t proc proc "$r/proc"
  mount -t tmpfs -o mode=0755 dev "$r/dev"
  for node in null zero random urandom; do
    touch "$r/dev/$node"
    mount --bind "/dev/$node" "$r/dev/$node"
  done
  ln -s /proc/self/fd "$r/dev/fd"  # for <(...)
  mount -t tmpfs -o mode=1777 tmp "$r/tmp"
  exec chroot --userspec=1000:1000 "$r" /usr/bin/env -i HOME=/home/zorv LANG=C.UTF-8 \
    PATH=/usr/local/bin:/usr/bin:/bin bash /home/zorv/e2e.sh "$2"
' container-e2e "$rootfs" "$version"

say "Container image passed in $(elapsed) s: $out/oci:$version"
