#!/usr/bin/env bash
# Makes the Debian package of one build tree: what `cmake --install` puts under /usr,
# with a control file whose Depends dpkg-shlibdeps computes from the binaries.
#
#   tools/package/make-deb.sh BUILD_DIR DEB_ARCH VERSION OUT_DIR
#
# writes OUT_DIR/velmora_VERSION_DEB_ARCH.deb (the build's `deb` target calls it so).
# The same commit gives the same bytes: every time stamp is SOURCE_DATE_EPOCH (taken from
# the last commit when not set), owners are root, modes are fixed, dpkg-deb sorts the
# members, and the compressors write no names or times.
set -euo pipefail

build=${1:?usage: make-deb.sh BUILD_DIR DEB_ARCH VERSION OUT_DIR}
arch=${2:?DEB_ARCH}
version=${3:?VERSION}
out=${4:?OUT_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
fail() { echo "make-deb: $*" >&2; exit 1; }

for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || fail "$tool is missing (Debian dpkg-dev; tools/install-deps.sh installs it)"
done
changelog_version=$(sed -n '1s/^velmora (\([^)]*\)).*/\1/p' "$here/changelog")
[ "$changelog_version" = "$version" ] \
  || fail "tools/package/changelog starts with version '$changelog_version', the project is $version: add an entry"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) \
    || fail "SOURCE_DATE_EPOCH is not set and $source_dir is not a git checkout"
fi
export SOURCE_DATE_EPOCH

work="$build/package"
stage="$work/root"
rm -rf "$work"
mkdir -p "$stage" "$out"
DESTDIR="$stage" cmake --install "$build" --prefix /usr --strip >"$work/install.log" \
  || { cat "$work/install.log" >&2; fail "cmake --install failed"; }

# Depends from the binaries: dpkg-shlibdeps reads the shared libraries each ELF file
# needs and looks them up in the installed packages of the package's own architecture
# (the multiarch libraries for the ARM packages).
elves=()
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] && elves+=("$f")
done < <(find "$stage" -type f -print0 | sort -z)
[ ${#elves[@]} -gt 0 ] || fail "nothing to package in $build (is it built?)"
mkdir -p "$work/shlibdeps/debian"
printf 'Source: velmora\n\nPackage: velmora\nArchitecture: any\n' >"$work/shlibdeps/debian/control"
depends=$(cd "$work/shlibdeps" && DEB_HOST_ARCH="$arch" dpkg-shlibdeps -O "${elves[@]}" 2>"$work/shlibdeps.log") \
  || { cat "$work/shlibdeps.log" >&2; fail "dpkg-shlibdeps failed"; }
depends=${depends#shlibs:Depends=}
[ -n "$depends" ] || fail "dpkg-shlibdeps found no dependencies"

mkdir -p "$stage/DEBIAN"
# In KiB as dpkg-gencontrol counts it: each file rounded up, each directory one; from the
# sizes alone, not from what a file system allocates.
installed_size=$(find "$stage/usr" -printf '%y %s\n' \
  | awk '$1 == "f" { k += int(($2 + 1023) / 1024) } $1 != "f" { k += 1 } END { print k }')
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
    -e "s/@INSTALLED_SIZE@/$installed_size/" "$here/control.in" >"$stage/DEBIAN/control"
(cd "$stage" && find usr -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
# Modes as Debian's policy has them: directories and programs 755, every other file 644
# (the plug-in libraries too: hosts load them, nobody runs them).
find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f -exec chmod 0644 {} +
find "$stage/usr/bin" -type f -exec chmod 0755 {} +

find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
deb="$out/velmora_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb.partial" >/dev/null
mv "$deb.partial" "$deb"
echo "make-deb: $deb"
