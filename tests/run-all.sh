#!/usr/bin/env bash
# The whole test suite: builds the native, armhf and arm64 targets, runs each target's
# suite (the ARM ones under qemu-user), compares what the three targets computed, then
# runs the reliability battery (sanitizers, fuzzing, soak), then the plug-in in a real
# host (Ardour 7 headless, native, and arm64 and armhf under qemu-user), and last the
# Debian packages (checked and installed into throwaway roots) and a reproducible build.
#
# The stages run in two lanes side by side, so that every core has work while one lane
# waits on a single-threaded step (a test under qemu, a fuzzer, Ardour, lintian):
#   lane 1: build native, build armhf, armhf suite; real host native and armhf (Ardour,
#           the ARM LV2 hosts); the Debian packages (once every tree is built);
#   lane 2: build arm64, arm64 suite, native suite (once its tree is built), reliability
#           battery; real host arm64; the reproducible build (once the packages are made);
# then, alone, jalv on a JACK server (real time), and the cross-target comparison. Lane 1
# prints as it goes, lane 2's output follows when it ends (build/stages/lane2.log). Each
# stage's wall and CPU time (user + system, of everything it ran) is listed at the end and
# kept in build/stages/times.
set -uo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh || exit 1
jobs=$(nproc)
stages=build/stages
rm -rf "$stages"
mkdir -p "$stages" build/realhost

# stage NAME COMMAND...: runs COMMAND, notes its wall and CPU time; NAME.failed marks a
# failure, NAME.done the end either way.
stage() {
  local name=$1 t0 t1 rc cpu
  shift
  t0=$(date +%s.%N)
  ( "$@"; rc=$?; times >"$stages/$name.cpu"; exit $rc )
  rc=$?
  t1=$(date +%s.%N)
  cpu=$(awk '{ for (i = 1; i <= NF; ++i) { split($i, t, /[ms]/); s += 60 * t[1] + t[2] } } END { printf "%.0f", s }' \
        "$stages/$name.cpu" 2>/dev/null)
  printf '%-28s %6.0f s wall %6s s CPU%s\n' "$name" "$(awk "BEGIN { print $t1 - $t0 }")" "${cpu:-?}" \
    "$([ $rc -eq 0 ] || echo '  FAILED')" >>"$stages/times"
  [ $rc -eq 0 ] || touch "$stages/$name.failed"
  touch "$stages/$name.done"
  return $rc
}
failed() { [ -e "$stages/$1.failed" ]; }
# await NAME: until the stage NAME (of the other lane) has ended.
await() { while [ ! -e "$stages/$1.done" ]; do sleep 2; done; }
skip() {  # skip NAME REASON: a stage that cannot run counts as failed
  echo "$2"; touch "$stages/$1.failed" "$stages/$1.done"
  printf '%-28s %s\n' "$1" "not run: $2" >>"$stages/times"
}

build_target() {  # build_target PRESET
  echo "=== $1: configure and build"
  if ! cmake --preset "$1" >"build/configure-$1.log" 2>&1; then
    cat "build/configure-$1.log"; return 1
  fi
  rm -rf "build/$1/artefacts"/*
  cmake --build --preset "$1" -j "$jobs"
}
test_target() {  # test_target PRESET
  echo "=== $1: tests"
  ctest --preset "$1" -j "$jobs"
}
# The ARM Debian roots of the real-host stages are made (or found complete) while the
# targets build; every stage that runs a program of the roots then reuses them.
make_roots() {
  local arch pids=() rc=0
  for arch in arm64 armhf; do
    tests/realhost/make_root.sh "$arch" "build/realhost/roots/$arch" >"build/realhost/make_root-$arch.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  return $rc
}
# Velmora in Debian's Ardour 7, headless: scanned, run on a stereo track, exported through,
# saved and restored; with this machine's Ardour, and with Ardour for arm64 (in the
# packages stage, on the installed library) and for armhf (on a Cortex-A9) from the Debian
# roots under qemu-user (tests/realhost/run.sh). Then the
# LV2 bundle in real hosts: jalv live on a JACK dummy server (native); the ARM lv2apply of
# the Debian roots under qemu-user against the native VST 2 render; Ardour 7 as above,
# loading it by URI (native and arm64).
# jalv runs on a JACK server in real time: its stage waits until both lanes have ended, so
# that a busy machine does not starve the server's clients (the others may run beside
# anything: Ardour's dummy backend and lv2apply do not run in real time).
real_host() {  # real_host TARGET
  # arm64: the packages stage runs this Ardour on the library as the package installs it
  # (the same code, stripped); on the build tree's library only when that stage fails.
  if [ "$1" != arm64 ]; then real_host_vst2 "$1"; fi
  [ "$1" = native ] || lv2_hosts "$1"
  if [ "$1" != armhf ]; then
    echo "=== real host: Ardour 7 with the LV2 bundle ($1)"
    if failed "build-$1"; then skip "realhost-lv2-$1" "no $1 bundle built"; return; fi
    stage "realhost-lv2-$1" tests/realhost/run.sh "$1" "build/$1/bundles/velmora.lv2" "build/realhost/lv2-$1"
  fi
}
real_host_vst2() {  # real_host_vst2 TARGET
  echo "=== real host: Ardour 7 ($1)"
  if failed "build-$1"; then
    skip "realhost-$1" "no $1 plug-in built"
  else
    stage "realhost-$1" tests/realhost/run.sh "$1" "build/$1/Velmora.so" "build/realhost/$1"
  fi
}
lv2_hosts() {  # lv2_hosts TARGET
  echo "=== real host: LV2 ($1)"
  if failed "build-$1" || failed build-native; then
    skip "lv2-hosts-$1" "no $1 bundle built"; return
  fi
  stage "lv2-hosts-$1" tests/lv2/real_hosts.sh "$1" "build/$1/bundles/velmora.lv2" build/native "build/lv2-hosts/$1"
}
wait_for_roots() {
  echo "=== real host: the ARM Debian roots"
  await roots
  cat build/realhost/make_root-*.log
}

lane1() {
  stage build-native build_target native
  stage build-armhf build_target armhf
  if failed build-armhf; then skip tests-armhf "no armhf build"; else stage tests-armhf test_target armhf; fi
  wait_for_roots
  real_host native
  real_host armhf
  # The Debian packages of the three trees, checked and installed into throwaway roots
  # (the ARM ones into copies of the Debian roots above).
  echo "=== Debian packages"
  await build-arm64
  if failed build-native || failed build-armhf || failed build-arm64; then
    skip packages "not every target built"
  else
    stage packages tests/tools/package/run.sh build/packages
  fi
}

lane2() {
  stage build-arm64 build_target arm64
  if failed build-arm64; then skip tests-arm64 "no arm64 build"; else stage tests-arm64 test_target arm64; fi
  await build-native
  if failed build-native; then skip tests-native "no native build"; else stage tests-native test_target native; fi
  if [ -x tests/run-reliability.sh ]; then
    echo "=== reliability battery"
    stage reliability tests/run-reliability.sh
  fi
  await roots
  real_host arm64
  # Two trees of this checkout must give the same bytes (tests/tools/package): build/native
  # with the package the packages stage made from it, and a fresh one.
  echo "=== reproducible build"
  await packages
  if failed packages; then
    real_host_vst2 arm64
    stage reproducible tests/tools/package/reproducible.sh build/reproducible
  else
    stage reproducible tests/tools/package/reproducible.sh build/reproducible build/native
  fi
}

stage roots make_roots &
roots=$!
lane2 >"$stages/lane2.log" 2>&1 &
lane2=$!
lane1
wait "$lane2"
echo "=== lane 2 (build/stages/lane2.log)"
cat "$stages/lane2.log"
wait "$roots"

lv2_hosts native
echo "=== cross-target comparison"
stage cross-target python3 tests/compare_targets.py build

echo "=== stages (wall and CPU time)"
cat "$stages/times"
failures=$(cd "$stages" && ls -- *.failed 2>/dev/null | sed 's/\.failed$//' | tr '\n' ' ')
if [ -n "$failures" ]; then
  echo "FAILED: $failures"
  exit 1
fi
echo "all test stages passed"
