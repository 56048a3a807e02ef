#!/usr/bin/env bash
# The Debian packages as a user gets them: made from the three build trees (build/native,
# build/arm64, build/armhf, already built), checked (fields, members, Depends against the
# libraries the binaries need, the `cmake --install` layout, lintian, apt's view of the
# Depends), and installed into throwaway roots:
#   amd64  unpacked into an empty folder: Ardour's VST 2 scanner accepts the installed
#          library, lv2ls lists the installed bundle, and the installed velmora-render
#          finds the installed plug-in by itself and renders a short file;
#   arm64, armhf  unpacked into a copy of the real-host stage's Debian root: the installed
#          velmora-render runs there under qemu-user and renders the same bytes as on
#          x86_64; on arm64 the root's lv2ls lists the installed bundle and the real-host
#          stage loads Velmora from /usr/lib/vst.
#
#   tests/tools/package/run.sh WORK_DIR
#
# Bounded: every program started here has a time limit. Needs root for apt-get and the
# Debian roots (tests/realhost/make_root.sh).
set -uo pipefail
work=${1:?usage: run.sh WORK_DIR}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../../.." && pwd)
cd "$source_dir"
say() { echo "package: $*"; }
failed=()
fail() { say "FAILED: $*"; failed+=("$1"); }
bounded() { local limit=$1; shift; timeout -k 10 "$limit" "$@" </dev/null; }

version=$(sed -n 's/^project(Velmora VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { say "FAILED: no project version in CMakeLists.txt"; exit 1; }
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
with_lv2=()
[ -d lv2 ] && with_lv2=(--lv2)
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

# A short programme for the installed velmora-render: 0.3 s of a stereo sine at -6 dBFS
# with a burst at +3 dB, 48 kHz, 16-bit.
python3 - "$work/input.wav" <<'EOF'
import math, struct, sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    frames = bytearray()
    for i in range(14400):
        level = 0.5 if i < 4800 or i >= 9600 else 0.7
        v = int(round(32767 * level * math.sin(2 * math.pi * 997 * i / 48000)))
        frames += struct.pack("<hh", v, -v)
    w.writeframes(bytes(frames))
EOF
render_settings=(--quiet --set threshold=-30 --set mode=Limit --set output=6)

declare -A preset_of=([amd64]=native [arm64]=arm64 [armhf]=armhf)
declare -A qemu_of=([arm64]="qemu-aarch64" [armhf]="qemu-arm -cpu cortex-a15")
for arch in amd64 arm64 armhf; do
  preset=${preset_of[$arch]}
  deb="dist/velmora_${version}_${arch}.deb"
  say "--- $arch"
  if ! bounded 600 cmake --build --preset "$preset" --target deb >"$work/deb-$arch.log" 2>&1; then
    tail -20 "$work/deb-$arch.log"; fail "$arch-build"; continue
  fi
  prefix="$work/prefix-$arch"
  bounded 120 cmake --install "build/$preset" --prefix "$prefix" --strip >/dev/null \
    || { fail "$arch-install"; continue; }
  python3 "$here/check_package.py" "$deb" "$arch" "$version" "$epoch" "$prefix" "${with_lv2[@]}" \
    || fail "$arch-contents"

  # lintian: no errors; everything it says is shown.
  bounded 300 lintian --display-level '>=pedantic' "$deb" >"$work/lintian-$arch.log" 2>&1; rc=$?
  grep -v 'running with root privileges' "$work/lintian-$arch.log" | sed 's/^/  lintian: /'
  if [ $rc -ne 0 ] || grep -q '^E: ' "$work/lintian-$arch.log"; then fail "$arch-lintian"; fi
  # apt's resolver accepts the Depends for that architecture (simulated, nothing installed).
  if bounded 120 apt-get install -s "./$deb" >"$work/apt-$arch.log" 2>&1 && grep -Eq "^Inst velmora(:$arch)? \(" "$work/apt-$arch.log"
  then say "apt-get install -s ./$deb: installable"
  else tail -5 "$work/apt-$arch.log"; fail "$arch-apt"; fi

  # The throwaway root.
  root="$work/root-$arch"
  if [ "$arch" = amd64 ]; then
    mkdir -p "$root"
    run_in_root=()
  else
    shared="build/realhost/roots/$arch"
    bounded 1300 tests/realhost/make_root.sh "$arch" "$shared" >"$work/make_root-$arch.log" 2>&1 \
      || { tail -5 "$work/make_root-$arch.log"; fail "$arch-root"; continue; }
    cp -al "$shared" "$root" || { fail "$arch-root"; continue; }
    run_in_root=(env QEMU_LD_PREFIX="$root" ${qemu_of[$arch]})
  fi
  dpkg-deb -x "$deb" "$root" || { fail "$arch-unpack"; continue; }

  # The installed velmora-render loads the installed plug-in with no --plugin given.
  listing=$(bounded 120 "${run_in_root[@]}" "$root/usr/bin/velmora-render" --list 2>&1); rc=$?
  library=$(printf '%s\n' "$listing" | sed -n 's/^library *//p')
  if [ $rc -eq 0 ] && [ "$library" = "$root/usr/lib/vst/Velmora.so" ]; then
    say "installed velmora-render --list: loads $library"
  else
    printf '%s\n' "$listing" | head -10; fail "$arch-render-list"
  fi
  if bounded 300 "${run_in_root[@]}" "$root/usr/bin/velmora-render" "${render_settings[@]}" \
       "$work/input.wav" "$work/output-$arch.wav" >"$work/render-$arch.log" 2>&1; then
    if [ "$arch" = amd64 ]; then say "installed velmora-render rendered $(stat -c %s "$work/output-amd64.wav") bytes"
    elif cmp -s "$work/output-amd64.wav" "$work/output-$arch.wav"; then
      say "installed velmora-render rendered the same bytes as on amd64"
    else fail "$arch-render-bits"; fi
  else
    cat "$work/render-$arch.log"; fail "$arch-render"
  fi

  if [ "$arch" = arm64 ] && [ ${#with_lv2[@]} -gt 0 ]; then
    # The root's own lv2ls, on its default path: /usr/lib/lv2 is the root's. (Not for
    # armhf: under qemu-arm on this 64-bit file system the 32-bit C library's readdir
    # stops at the first folder entry whose 64-bit position does not fit, so lilv finds
    # no bundle there at all, not even the root's own.)
    manifest_uri=$(sed -n 's/^<\([^>]*\)>.*/\1/p' "$root/usr/lib/lv2/velmora.lv2/manifest.ttl" | head -1)
    lv2=$(HOME="$work/home-$arch" bounded 120 env -u LV2_PATH "${run_in_root[@]}" "$root/usr/bin/lv2ls" 2>&1)
    if [ -n "$manifest_uri" ] && printf '%s\n' "$lv2" | grep -qxF "$manifest_uri"; then
      say "the root's lv2ls lists $manifest_uri from /usr/lib/lv2"
    else say "lv2ls in the root: '$lv2' (expected '$manifest_uri')"; fail "$arch-lv2ls"; fi
  fi
  if [ "$arch" = amd64 ]; then
    # Ardour's VST 2 scanner, as the real-host stage runs it, on the installed library.
    mkdir -p "$work/home/cache" "$work/home/config"
    if [ -x /usr/lib/ardour7/ardour-vst-scanner ]; then
      HOME="$work/home" XDG_CACHE_HOME="$work/home/cache" XDG_CONFIG_HOME="$work/home/config" \
        bounded 120 env LD_LIBRARY_PATH=/usr/lib/ardour7 ARDOUR_DATA_PATH=/usr/share/ardour7 \
        ARDOUR_CONFIG_PATH=/etc/ardour7 ARDOUR_DLL_PATH=/usr/lib/ardour7 \
        /usr/lib/ardour7/ardour-vst-scanner -v -f "$root/usr/lib/vst/Velmora.so" >"$work/scan.log" 2>&1
      python3 tests/realhost/check.py scan "$work/scan.log" >"$work/scan-check.log" 2>&1 \
        && say "Ardour's VST 2 scanner accepts $root/usr/lib/vst/Velmora.so" \
        || { cat "$work/scan-check.log"; fail "amd64-scanner"; }
    else
      fail "amd64-scanner (no Ardour: the real-host stage installs it)"
    fi
    if [ ${#with_lv2[@]} -gt 0 ]; then
      # The only bundle on LV2_PATH: lv2ls lists one plug-in, the one its manifest names.
      lv2=$(LV2_PATH="$root/usr/lib/lv2" bounded 60 lv2ls 2>&1)
      if [ "$(printf '%s\n' "$lv2" | grep -c .)" -eq 1 ] \
         && grep -qF "<$lv2>" "$root/usr/lib/lv2/velmora.lv2/manifest.ttl"; then
        say "lv2ls lists $lv2 from $root/usr/lib/lv2"
      else say "lv2ls: '$lv2'"; fail "amd64-lv2ls"; fi
    fi
  fi
done

# The arm64 real-host stage with the plug-in as the package installs it.
if [ -d "$work/root-arm64/usr/lib/vst" ] && grep -q -- '--installed' tests/realhost/run.sh; then
  say "--- arm64 real host, Velmora from /usr/lib/vst"
  REALHOST_ROOT="$work/root-arm64" tests/realhost/run.sh arm64 --installed "$work/realhost-arm64" \
    || fail "arm64-realhost-installed"
fi
rm -rf "$work"/root-arm64 "$work"/root-armhf  # the copies only; the shared roots stay

if [ ${#failed[@]} -gt 0 ]; then say "FAILED: ${failed[*]}"; exit 1; fi
say "passed"
