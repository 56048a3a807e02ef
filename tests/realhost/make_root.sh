#!/usr/bin/env bash
# A Debian root for arm64 or armhf, made with debootstrap, in which the real-host stages run
# that architecture's own programs under qemu-user: Ardour 7 (its Lua session tool and its
# VST 2 scanner) and lilv's command-line tools (lv2apply, lv2ls, lv2info).
#
#   tests/realhost/make_root.sh arm64|armhf ROOT_DIR
#
# Idempotent: a complete root made for the same architecture, Debian release and packages
# is reused at once; anything else at ROOT_DIR (a partial or an older root) is replaced.
# Several callers at once are serialised by a lock beside the root. Fetched packages are
# kept in ROOT_DIR.debs (or REALHOST_DEB_CACHE), so a root made again fetches nothing that
# has not changed. The whole run is bounded by REALHOST_ROOT_LIMIT seconds (default 1200).
#
# Only debootstrap's first stage runs: it fetches the packages and their dependencies and
# runs nothing foreign. The packages are then unpacked as files; the programs used here need
# no maintainer script. Needs root (debootstrap); installs debootstrap when missing.
set -uo pipefail

arch=${1:-}
root=${2:-}
if [ "$arch" != arm64 ] && [ "$arch" != armhf ] || [ -z "$root" ] || [ $# -ne 2 ]; then
  echo "usage: $0 arm64|armhf ROOT_DIR" >&2
  exit 2
fi
say() { echo "make_root $arch: $*"; }
fail() { say "FAILED: $*"; exit 1; }

# What the stages run in the root. Changing this list makes every existing root be rebuilt.
packages=(ardour lilv-utils)

. "$(dirname "$0")/limits.sh"
limit_whole_run VELMORA_ROOT_LIMITED "${REALHOST_ROOT_LIMIT:-1200}" "make_root $arch" "$0" "$@"

mkdir -p "$(dirname "$root")" && root=$(cd "$(dirname "$root")" && pwd)/$(basename "$root")
cache=${REALHOST_DEB_CACHE:-$root.debs}
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
stamp="$root/.velmora-root-complete"
want="arch=$arch release=$codename packages=${packages[*]}"

# One maker at a time per root; the others wait and then find it complete.
exec 9>"$root.lock"
flock 9 || fail "cannot lock $root.lock"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  say "reusing $root ($want)"
  exit 0
fi

[ "$(id -u)" -eq 0 ] || fail "making a Debian root needs root (debootstrap)"
export DEBIAN_FRONTEND=noninteractive
if ! command -v debootstrap >/dev/null; then
  say "installing debootstrap"
  apt-get update -qq && apt-get install -y -qq --no-install-recommends debootstrap >/dev/null \
    || fail "apt-get install debootstrap failed"
fi
# The same package registry this machine uses, read from its apt configuration.
find_mirror() { apt-cache policy 2>/dev/null | awk -v s="$codename/main" '$3 == s {print $2; exit}'; }
mirror=$(find_mirror)
[ -n "$mirror" ] || { apt-get update -qq; mirror=$(find_mirror); }
[ -n "$mirror" ] || fail "no $codename/main source in this machine's apt configuration"

elapsed() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(date +%s.%N)"; }
t0=$(date +%s.%N)
say "making $root ($want) from $mirror"
partial="$root.partial"
rm -rf "$root" "$partial"
mkdir -p "$cache"
log="$root.debootstrap.log"
include=$(IFS=,; echo "${packages[*]}")
debootstrap --arch="$arch" --variant=minbase --foreign --include="$include" \
    --cache-dir="$(cd "$cache" && pwd)" "$codename" "$partial" "$mirror" >"$log" 2>&1 \
  || { tail -20 "$log"; fail "debootstrap failed (log: $log)"; }
t1=$(date +%s.%N)
for deb in "$partial"/var/cache/apt/archives/*.deb; do
  dpkg-deb -x "$deb" "$partial" || fail "cannot unpack $deb"
done
rm -f "$partial"/var/cache/apt/archives/*.deb
for program in usr/lib/ardour7/luasession usr/lib/ardour7/ardour-vst-scanner \
               usr/bin/lv2apply usr/bin/lv2ls usr/bin/lv2info; do
  [ -x "$partial/$program" ] || fail "the root has no /$program"
done
# Ardour looks for VST 3 folders of its own architecture; empty ones keep it in the root.
mkdir -p "$partial/usr/lib/vst3" "$partial/usr/local/lib/vst3"
echo "$want" >"$partial/.velmora-root-complete"
mv "$partial" "$root" || fail "cannot move the root into place"
say "made $root in $(elapsed "$t0") s (fetching $(python3 -c "print('%.1f' % ($t1 - $t0))") s," \
    "unpacking $(elapsed "$t1") s; $(du -sm "$root" | cut -f1) MB, packages kept in $cache)"
