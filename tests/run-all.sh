#!/usr/bin/env bash
# The whole test suite: builds the native, armhf and arm64 targets, runs each target's
# suite (the ARM ones under qemu-user), compares what the three targets computed, then
# runs the reliability battery (sanitizers, fuzzing, soak), then the plug-in in a real
# host (Ardour 7 headless, native, and arm64 and armhf under qemu-user), and last the
# Debian packages (checked and installed into throwaway roots) and a reproducible build.
set -uo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh || exit 1
jobs=$(nproc)
failed=()

# The ARM Debian roots of the real-host stages are made (or found complete) while the
# targets build; every stage that runs a program of the roots then reuses them.
mkdir -p build/realhost
root_makers=()
for arch in arm64 armhf; do
  tests/realhost/make_root.sh "$arch" "build/realhost/roots/$arch" >"build/realhost/make_root-$arch.log" 2>&1 &
  root_makers+=($!)
done

for preset in native armhf arm64; do
  echo "=== $preset: configure and build"
  mkdir -p build
  if ! cmake --preset "$preset" >"build/configure-$preset.log" 2>&1; then
    cat "build/configure-$preset.log"; failed+=("$preset-configure"); continue
  fi
  rm -rf "build/$preset/artefacts"/*
  if ! cmake --build --preset "$preset" -j "$jobs"; then failed+=("$preset-build"); continue; fi
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs" || failed+=("$preset-tests")
done

echo "=== cross-target comparison"
python3 tests/compare_targets.py build || failed+=("cross-target")

if [ -x tests/run-reliability.sh ]; then
  echo "=== reliability battery"
  tests/run-reliability.sh || failed+=("reliability")
fi

# Velmora in Debian's Ardour 7, headless: scanned, run on a stereo track, exported through,
# saved and restored; once with this machine's Ardour, then with Ardour for arm64 and for
# armhf (on a Cortex-A9) from Debian roots under qemu-user (tests/realhost/run.sh).
echo "=== real host: the ARM Debian roots"
wait "${root_makers[@]}"; cat build/realhost/make_root-*.log
for target in native arm64 armhf; do
  echo "=== real host: Ardour 7 ($target)"
  if [[ " ${failed[*]} " == *" $target-configure "* || " ${failed[*]} " == *" $target-build "* ]]; then
    echo "no $target plug-in built"; failed+=("realhost-$target"); continue
  fi
  tests/realhost/run.sh "$target" "build/$target/Velmora.so" "build/realhost/$target" || failed+=("realhost-$target")
done

# The LV2 bundle in real hosts: jalv live on a JACK dummy server (native); the ARM
# lv2apply of the Debian roots under qemu-user against the native VST 2 render; Ardour 7
# as above, loading it by URI (native and arm64).
for target in native arm64 armhf; do
  echo "=== real host: LV2 ($target)"
  if [[ " ${failed[*]} " == *" $target-build "* || " ${failed[*]} " == *" native-build "* ]]; then
    echo "no $target bundle built"; failed+=("lv2-hosts-$target"); continue
  fi
  tests/lv2/real_hosts.sh "$target" "build/$target/bundles/velmora.lv2" build/native "build/lv2-hosts/$target" \
    || failed+=("lv2-hosts-$target")
  if [ "$target" != armhf ]; then
    tests/realhost/run.sh "$target" "build/$target/bundles/velmora.lv2" "build/realhost/lv2-$target" \
      || failed+=("realhost-lv2-$target")
  fi
done

# The Debian packages of the three trees, checked and installed into throwaway roots (the
# ARM ones into copies of the Debian roots above); then two fresh trees of this checkout
# must give the same bytes (tests/tools/package).
echo "=== Debian packages"
if [[ " ${failed[*]} " == *"-configure "* || " ${failed[*]} " == *"-build "* ]]; then
  echo "not every target built"; failed+=("packages")
else
  tests/tools/package/run.sh build/packages || failed+=("packages")
fi
echo "=== reproducible build"
tests/tools/package/reproducible.sh build/reproducible || failed+=("reproducible")

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"
