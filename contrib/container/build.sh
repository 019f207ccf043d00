#!/usr/bin/env bash
# Builds an OCI image of the zorv tools from Debian packages only:
#
#   contrib/container/build.sh DEB [OUT_DIR]      OUT_DIR default: build-container/
#
#   1. a minimal Debian bookworm root file system (mmdebstrap, variant
#      minbase: the essential packages and apt) holding the runtime
#      libraries the package DEB depends on and ca-certificates (for key
#      services over HTTPS), taken from the archives this machine's apt uses
#      (security updates included). Documentation and manual pages are left
#      out, the copyright files kept. It is cached as a tarball under
#      ZORV_CONTAINER_CACHE (default /var/cache/zorv-container), keyed by the
#      package list, the archives and this recipe, and made anew once it is
#      ZORV_CONTAINER_MAX_AGE days old (default 7) so that security updates
#      reach the image;
#   2. DEB installed into a copy of it with dpkg, offline; a user "zorv"
#      (uid and gid 1000, home /home/zorv) to run as;
#   3. what the tools do not need taken out: the package managers (apt,
#      dpkg, debconf and perl, which only they use; the packages the image
#      was made from are listed in /usr/share/doc/zorv-tools/image-packages),
#      setuid and setgid bits, device nodes (a runtime mounts its own /dev),
#      logs, caches and the build's apt sources;
#   4. that tree as the one layer of the OCI image OUT_DIR/oci, tag
#      <package version> and "latest" (umoci), running as zorv in /data.
#
# Reproducible: every date in the image (file times, the image's creation
# and history) is SOURCE_DATE_EPOCH, by default the newest file time in
# DEB, and umoci writes the layer's entries in sorted order, so the same DEB
# on the same cached base gives the same image digest. A new base (the
# archives moved on, or the cache expired) is a new input.
#
# Push it with skopeo, for example:
#   skopeo copy oci:OUT_DIR/oci:0.1.2 docker://registry.example.com/zorv-tools:0.1.2
#
# Needs root (chroot, files owned by others). Installs mmdebstrap and umoci
# when they are missing.
set -euo pipefail

die() { echo "container/build.sh: $*" >&2; exit 1; }
step() { printf '==> %s\n' "$*"; }

[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: $0 DEB [OUT_DIR]"
root=$(cd "$(dirname "$0")/../.." && pwd)
deb=$(realpath -e "$1")
out=$(realpath -m "${2:-$root/build-container}")
cache=${ZORV_CONTAINER_CACHE:-/var/cache/zorv-container}
max_age=${ZORV_CONTAINER_MAX_AGE:-7}
suite=bookworm
arch=$(dpkg --print-architecture)
[ "$(id -u)" -eq 0 ] || die "run as root (the root file system holds files of other owners)"

zorv_me=container/build.sh
. "$root/scripts/lib.sh"
zorv_install_packages "${zorv_packages_container[@]}"

package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
# The image's one date: the newest file time in the package, unless given.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  newest=$(dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -tv --full-time | awk '{ print $4 " " $5 }' | LC_ALL=C sort | tail -n 1)
  SOURCE_DATE_EPOCH=$(date -u -d "$newest" +%s)
fi
export SOURCE_DATE_EPOCH
# The names DEB depends on (the first of each set of alternatives); apt
# picks the versions, dpkg checks them when DEB goes in.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\|.*//; s/\(.*\)//; s/:any//; s/[[:space:]]//g' |
          grep -v '^$' | sort -u | tr '\n' ' ')
packages="ca-certificates $depends"

# The archives: this machine's apt sources (deb822 or one-line form).
sources=$(mktemp)
work=$(mktemp -d /tmp/zorv-container-XXXXXX)
cleanup() { rm -rf -- "$work" "$sources"; }
trap cleanup EXIT
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  cp /etc/apt/sources.list.d/debian.sources "$sources.sources"
  rm -f "$sources"; sources=$sources.sources
else
  grep -hE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
    > "$sources" || die "no apt sources on this machine"
fi

# Everything the base depends on, so any change makes a new one.
mmdebstrap_options=(
  --variant=minbase --architectures="$arch" --format=tar
  --dpkgopt='path-exclude=/usr/share/doc/*'
  --dpkgopt='path-include=/usr/share/doc/*/copyright'
  --dpkgopt='path-exclude=/usr/share/man/*'
  --dpkgopt='path-exclude=/usr/share/info/*'
  --dpkgopt='path-exclude=/usr/share/locale/*'
  --dpkgopt='path-exclude=/usr/share/lintian/*'
  --include="$packages"
)
key=$( { echo "$suite"; printf '%s\n' "${mmdebstrap_options[@]}"; cat "$sources"; } | sha256sum | cut -c1-16)
base="$cache/base-$suite-$arch-$key.tar"

fresh_base() {
  step "Base root file system: $suite $arch, minbase + $packages"
  mkdir -p "$cache"
  mmdebstrap --quiet "${mmdebstrap_options[@]}" "$suite" "$base.part" "$sources"
  mv -f "$base.part" "$base"
  # Older bases of this recipe are of no further use.
  find "$cache" -maxdepth 1 -name 'base-*.tar' ! -path "$base" -delete
}
if [ -s "$base" ] && [ -n "$(find "$base" -mtime -"$max_age")" ]; then
  step "Base root file system from the cache ($base)"
  from_cache=1
else
  fresh_base
  from_cache=""
fi

rootfs="$work/rootfs"
install_deb() {
  rm -rf "$rootfs"
  mkdir "$rootfs"
  tar -C "$rootfs" -xpf "$base"
  cp "$deb" "$rootfs/tmp/$package.deb"
  # The copy's dpkg installs it; its dependencies are there already.
  chroot "$rootfs" dpkg --install "/tmp/$package.deb" > "$work/dpkg.log" 2>&1
}
step "Installing $(basename "$deb")"
if ! install_deb; then
  # A cached base can be older than what the package needs.
  [ -n "$from_cache" ] || { cat "$work/dpkg.log" >&2; die "dpkg could not install $deb"; }
  fresh_base
  install_deb || { cat "$work/dpkg.log" >&2; die "dpkg could not install $deb"; }
fi
rm -f "$rootfs/tmp/$package.deb"
chroot "$rootfs" groupadd --gid 1000 zorv
chroot "$rootfs" useradd --uid 1000 --gid 1000 --create-home --home-dir /home/zorv --shell /bin/bash zorv
# The day of the last password change would be today's.
sed -i -E "s/^(zorv:[^:]*:)[0-9]*:/\1$((SOURCE_DATE_EPOCH / 86400)):/" "$rootfs/etc/shadow"
install -d -o 1000 -g 1000 "$rootfs/data"
chroot "$rootfs" zorv-pkg -V >/dev/null || die "zorv-pkg does not run in the image"

step "Taking out what the tools do not need"
# The package managers, and what only they use (perl, debconf, adduser, the
# archive keys). What the image was made from stays listed for scanners and
# readers.
managers=(apt libapt-pkg6.0 dpkg debconf perl-base adduser gpgv debian-archive-keyring)
chroot "$rootfs" dpkg-query -W -f='${db:Status-Abbrev} ${Package} ${Version} ${Architecture}\n' |
  awk -v drop=" ${managers[*]} " '$1 == "ii" && index(drop, " " $2 " ") == 0 { print $2, $3, $4 }' |
  LC_ALL=C sort > "$work/image-packages"
install -D -m 0644 "$work/image-packages" "$rootfs/usr/share/doc/$package/image-packages"
chroot "$rootfs" dpkg-query -L "${managers[@]}" 2>/dev/null | grep -vx -e '/' -e '/\.' |
  LC_ALL=C sort -u > "$work/manager-files" || true
# A folder, or a link to one (/bin, /lib64 and the like on a merged /usr,
# which a package may list), is never removed here: every program needs it.
while IFS= read -r path; do
  if [ -d "$rootfs$path" ]; then continue; fi
  if [ -L "$rootfs$path" ] || [ -e "$rootfs$path" ]; then rm -f -- "$rootfs$path"; fi
done < "$work/manager-files"
# Their folders, deepest first, where nothing else is left in them.
LC_ALL=C sort -r "$work/manager-files" | while IFS= read -r path; do
  if [ -d "$rootfs$path" ] && [ ! -L "$rootfs$path" ]; then rmdir --ignore-fail-on-non-empty -- "$rootfs$path"; fi
done
rm -rf "$rootfs"/etc/apt "$rootfs"/etc/dpkg "$rootfs"/var/lib/apt "$rootfs"/var/lib/dpkg \
       "$rootfs"/var/cache/apt "$rootfs"/var/cache/debconf "$rootfs"/var/log/apt \
       "$rootfs"/usr/share/perl5 "$rootfs"/usr/lib/*/perl-base "$rootfs"/etc/perl "$rootfs"/usr/bin/perl*
# Logs of the installation, caches, the password files' backups.
rm -rf "$rootfs"/var/log/* "$rootfs"/var/cache/ldconfig/aux-cache "$rootfs"/tmp/* "$rootfs"/var/tmp/* \
       "$rootfs"/root/.bash_history "$rootfs"/etc/passwd- "$rootfs"/etc/group- "$rootfs"/etc/shadow- \
       "$rootfs"/etc/gshadow- "$rootfs"/etc/subuid- "$rootfs"/etc/subgid-
# No privilege to gain (su, passwd, mount and the like stay, without it)
# and no device to open: a runtime mounts its own /dev.
find "$rootfs" -xdev -perm /6000 ! -type l -exec chmod ug-s {} +
find "$rootfs/dev" -mindepth 1 -delete
find "$rootfs" -xdev \( -type b -o -type c -o -type p -o -type s \) -delete
# No date after SOURCE_DATE_EPOCH, whatever the cached base was made with.
find "$rootfs" -newermt "@$SOURCE_DATE_EPOCH" -print0 | xargs -0r touch --no-dereference --date="@$SOURCE_DATE_EPOCH"

step "OCI image $out/oci ($package:$version)"
stamp=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)
created=(--history.created="$stamp")
rm -rf "$out/oci"
mkdir -p "$out"
umoci init --layout "$out/oci"
umoci new --image "$out/oci:$version"
umoci unpack --image "$out/oci:$version" "$work/bundle" >/dev/null
rmdir "$work/bundle/rootfs"
mv "$rootfs" "$work/bundle/rootfs"
umoci repack "${created[@]}" --history.comment="$package $version on Debian $suite (minbase)" \
  --image "$out/oci:$version" "$work/bundle"
config=(
  --config.user=1000:1000 --config.workingdir=/data
  --config.env=PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  --config.env=HOME=/home/zorv
  --config.cmd=zorv-batch --config.cmd=--help
  --config.label=org.opencontainers.image.title="$package"
  --config.label=org.opencontainers.image.version="$version"
  --config.label=org.opencontainers.image.description="zorv-pkg, zorv-batch, zorv-unpack and zorv-keyd on Debian $suite"
)
config+=(--created="$stamp")
umoci config "${created[@]}" --image "$out/oci:$version" "${config[@]}"
umoci tag --image "$out/oci:$version" latest
umoci gc --layout "$out/oci"
size=$(du -sh "$out/oci" | cut -f1)
step "Built $out/oci:$version (also :latest), $size"
