#!/usr/bin/env bash
# The LV2 bundle in hosts nobody on this team wrote.
#
#   tests/lv2/real_hosts.sh native BUNDLE NATIVE_BUILD WORK_DIR
#       jalv runs Velmora live as a JACK client (a private JACK server on its dummy
#       backend) for a few seconds, with settings given on its command line, and ends
#       cleanly on SIGINT
#   tests/lv2/real_hosts.sh arm64|armhf BUNDLE NATIVE_BUILD WORK_DIR
#       the ARM lv2apply of the Debian root (tests/realhost/make_root.sh) renders test
#       files through the ARM bundle under qemu-user, and each output equals what the
#       native velmora-render makes of it through the VST 2 library
#       (tests/lv2/check_bundle.py apply), which the three targets compute alike
#
# NATIVE_BUILD is the native preset's build folder (velmora-render, Velmora.so). The ARM
# root is REALHOST_ROOT (default build/realhost/roots/ARCH in this checkout), the processor
# qemu emulates REALHOST_CPU (default cortex-a15 for armhf, qemu's default for arm64).
set -uo pipefail

arch=${1:-}
bundle=${2:-}
native=${3:-}
work=${4:-}
if [ -z "$work" ] || [ ! -d "$bundle" ]; then
  echo "usage: $0 native|arm64|armhf BUNDLE NATIVE_BUILD WORK_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../realhost/limits.sh"
limit_whole_run VELMORA_LV2_HOSTS_LIMITED "${LV2_HOSTS_LIMIT:-900}" "lv2 hosts $arch" "$0" "$@"

mkdir -p "$work" && work=$(cd "$work" && pwd)
bundle=$(cd "$bundle" && pwd)
say() { echo "lv2 hosts $arch: $*"; }
fail() { say "FAILED: $*"; exit 1; }

# Processes started here end with the script, whatever the way out.
started=()
cleanup() {
  local p
  for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null; done
  sleep 0.5
  for p in "${started[@]}"; do kill -KILL "$p" 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

case "$arch" in
native)
  command -v jalv >/dev/null && command -v jackd >/dev/null || fail "jalv or jackd missing (tools/install-deps.sh)"
  mkdir -p "$work/lv2-path" && ln -sfn "$bundle" "$work/lv2-path/velmora.lv2"
  # A server of our own, so that a JACK server a user runs is never touched.
  export JACK_NO_AUDIO_RESERVATION=1
  start_server() {
    server=velmora-lv2-$$-$1
    export JACK_DEFAULT_SERVER=$server
    jackd -n "$server" -d dummy -r 48000 -p 4096 >"$work/jackd.log" 2>&1 </dev/null &
    started+=($!)
    jackd_pid=$!
    for _ in $(seq 50); do grep -q 'dummy' "$work/jackd.log" 2>/dev/null && break; sleep 0.1; done
    sleep 1
    kill -0 "$jackd_pid" 2>/dev/null || { cat "$work/jackd.log"; fail "jackd did not start"; }
  }
  # jalv reads commands from its standard input: an empty one lets it run until SIGINT.
  # On SIGINT it closes its JACK client, and the server waits two of its timeouts (two
  # periods each) for the client to acknowledge; on a loaded machine that wait can run
  # out, and jalv then aborts in the client close (status 134, with
  # "ClientCloseAux wait error" in the server's log). A long period lengthens the wait;
  # that one signature is retried once, anything else fails at once.
  for attempt in 1 2; do
    start_server $attempt
    LV2_PATH="$work/lv2-path" timeout -k 5 -s INT "${JALV_SECONDS:-4}" \
      jalv -p -n velmora -x -c threshold=-30 -c mode=1 -c output=-3 urn:fallowmere:velmora \
      </dev/null >"$work/jalv.log" 2>&1
    rc=$?
    [ $rc -eq 134 ] && [ $attempt -eq 1 ] && grep -q 'ClientCloseAux wait error' "$work/jackd.log" || break
    say "jalv aborted in JACK's client close after the server's wait ran out; once more, on a new server"
    sed 's/^/  /' "$work/jackd.log"
    kill -TERM "$jackd_pid" 2>/dev/null
    wait "$jackd_pid" 2>/dev/null
  done
  kill -0 "$jackd_pid" 2>/dev/null || { cat "$work/jackd.log"; fail "the JACK server died while jalv ran"; }
  sed 's/^/  /' "$work/jalv.log"
  [ $rc -eq 0 ] || fail "jalv ended with status $rc (after SIGINT; 124 is no exit at all)"
  failed=0
  for want in 'Plugin: *urn:fallowmere:velmora' 'Sample rate: *48000 Hz' 'Block length: *4096 frames' \
              'threshold = -30\.0' 'mode = 1\.0' 'output = -3\.0'; do
    grep -q "$want" "$work/jalv.log" || { say "jalv did not print '$want'"; failed=1; }
  done
  grep -qiE 'error|fail' "$work/jalv.log" && { say "jalv reported an error"; failed=1; }
  [ $failed -eq 0 ] || fail "jalv's run"
  say "jalv ran Velmora for ${JALV_SECONDS:-4} s on a JACK dummy server and ended cleanly"
  ;;
arm64|armhf)
  qemu=qemu-aarch64 cpu=${REALHOST_CPU:-}
  [ "$arch" = armhf ] && qemu=qemu-arm cpu=${REALHOST_CPU:-cortex-a15}
  root=${REALHOST_ROOT:-$here/../../build/realhost/roots/$arch}
  "$here/../realhost/make_root.sh" "$arch" "$root" || fail "no $arch Debian root"
  root=$(cd "$root" && pwd)
  python3 "$here/check_bundle.py" apply "$bundle" "$native/velmora-render" "$native/Velmora.so" "$work/apply" \
    env QEMU_LD_PREFIX="$root" "$qemu" ${cpu:+-cpu "$cpu"} "$root/usr/bin/lv2apply" \
    || fail "lv2apply for $arch${cpu:+ on a qemu $cpu}"
  say "lv2apply for $arch${cpu:+ on a qemu $cpu} renders the VST 2 library's bits"
  ;;
*)
  echo "usage: $0 native|arm64|armhf BUNDLE NATIVE_BUILD WORK_DIR" >&2
  exit 2
  ;;
esac
