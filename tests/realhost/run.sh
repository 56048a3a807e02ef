#!/usr/bin/env bash
# Velmora in a host nobody on this team wrote: Debian's Ardour 7, headless (its Lua session
# tool with the "None (Dummy)" audio backend). Ardour's VST 2 scanner must accept the
# library; then one Ardour process makes a 48 kHz session with a stereo track carrying
# Velmora, sets Threshold and Mode, records the backend's test signal, exports the session
# range through the plug-in and saves; a second process loads the session, checks that
# the parameters came back through the plug-in's state chunk and exports again. The
# exported audio is checked (tests/realhost/check.py).
#
#   tests/realhost/run.sh native PLUGIN.so WORK_DIR   Ardour for this machine
#   tests/realhost/run.sh arm64  PLUGIN.so WORK_DIR   Ardour for arm64, or for armhf, from a
#   tests/realhost/run.sh armhf  PLUGIN.so WORK_DIR   Debian root, run under qemu-user
#
# PLUGIN --installed (arm64, armhf): Velmora as its Debian package installs it into the root
# (REALHOST_ROOT): Ardour finds /usr/lib/vst/Velmora.so on its own default VST 2 path, with
# no LXVST_PATH set and nothing copied; the scanner is given that path.
#
# PLUGIN may also be the LV2 bundle (a velmora.lv2 folder): then Ardour finds Velmora by
# its URI on an LV2_PATH that holds only that bundle, there is no scanner step, and the
# port values saved in the session (not a state chunk) must bring the settings back.
#
# The ARM roots are made by tests/realhost/make_root.sh, once, and shared by every stage:
# REALHOST_ROOT names the root (default build/realhost/roots/ARCH in this checkout). The
# processor qemu emulates is REALHOST_CPU (default: cortex-a9 for armhf, a Cortex-A9 with
# VFPv3 and no VFPv4 or NEON, the least Debian armhf promises; qemu's default for arm64).
#
# Installs Ardour (native) or qemu-user when missing, as root; otherwise prints the apt-get
# line and fails. Everything else it makes goes under WORK_DIR. Ardour gets a private HOME
# and XDG folders there, so nothing leaks from or into a user's configuration. Time limits:
# the whole stage (REALHOST_STAGE_LIMIT seconds) and each Ardour process (REALHOST_RUN_LIMIT).
set -uo pipefail

arch=${1:-}
plugin=${2:-}
work=${3:-}
case "$arch" in native|arm64|armhf) ;; *) plugin= ;; esac
if [ -z "$plugin" ] || [ -z "$work" ]; then
  echo "usage: $0 native|arm64|armhf PLUGIN.so WORK_DIR" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work" && work=$(cd "$work" && pwd)
installed=
if [ "$plugin" = --installed ]; then
  [ "$arch" != native ] || { echo "$0: --installed is for a Debian root (arm64, armhf)" >&2; exit 2; }
  installed=1
else
  plugin=$(cd "$(dirname "$plugin")" && pwd)/$(basename "$plugin")
fi
format=
[ -d "$plugin" ] && format=lv2

if [ "$arch" = native ]; then stage_limit=${REALHOST_STAGE_LIMIT:-600}; run_limit=${REALHOST_RUN_LIMIT:-120}
else stage_limit=${REALHOST_STAGE_LIMIT:-1500}; run_limit=${REALHOST_RUN_LIMIT:-400}; fi

# The whole stage runs under its own time limit.
. "$here/limits.sh"
limit_whole_run VELMORA_REALHOST_LIMITED "$stage_limit" "realhost $arch: stage" "$0" "$@"

# Every long step (making the root, the scanner, each Ardour process) runs under a timeout of
# its own, in its own process group; whatever is still running when this script leaves,
# for any reason, is ended.
current=
lv2_path=
cleanup() {
  if [ -n "$current" ]; then kill -TERM -- "-$current" 2>/dev/null; sleep 1; kill -KILL -- "-$current" 2>/dev/null; fi
  [ -n "$lv2_path" ] && rm -rf "$lv2_path"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# bounded SECONDS COMMAND...: the command under its time limit; returns its status.
bounded() {
  local limit=$1 rc; shift
  timeout -k 10 "$limit" "$@" </dev/null &
  current=$!
  wait "$current"; rc=$?
  current=
  return $rc
}

say() { echo "realhost $arch: $*"; }
fail() { say "FAILED: $*"; exit 1; }
stage_start=$(date +%s.%N)
elapsed() { python3 -c "import sys; print('%.1f' % (float(sys.argv[2]) - float(sys.argv[1])))" "$1" "$(date +%s.%N)"; }

[ -f "$plugin" ] || [ "$format" = lv2 ] || [ -n "$installed" ] || fail "no plug-in at $plugin"
export DEBIAN_FRONTEND=noninteractive
apt_install() {
  if [ "$(id -u)" -ne 0 ]; then
    say "missing packages; run:"
    echo "  sudo apt-get install -y --no-install-recommends $*"
    exit 1
  fi
  local t0; t0=$(date +%s.%N)
  say "installing $*"
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@" >"$work/apt-$1.log" 2>&1 \
    || { tail -20 "$work/apt-$1.log"; fail "apt-get install $* failed"; }
  say "installed $* in $(elapsed "$t0") s"
}

# ---- the host: Ardour's programs and how to start them ----------------------------------
ardour_env=(ARDOUR_DATA_PATH=/usr/share/ardour7 ARDOUR_CONFIG_PATH=/etc/ardour7
            ARDOUR_DLL_PATH=/usr/lib/ardour7 VAMP_PATH=/usr/lib/ardour7/vamp)
if [ "$arch" = native ]; then
  [ -x /usr/lib/ardour7/luasession ] && [ -x /usr/lib/ardour7/ardour-vst-scanner ] || apt_install ardour
  host=(env LD_LIBRARY_PATH=/usr/lib/ardour7 "${ardour_env[@]}")
else
  qemu=qemu-aarch64 cpu=${REALHOST_CPU:-}
  [ "$arch" = armhf ] && qemu=qemu-arm cpu=${REALHOST_CPU:-cortex-a9}
  command -v "$qemu" >/dev/null || apt_install qemu-user
  root=${REALHOST_ROOT:-$here/../../build/realhost/roots/$arch}
  bounded $(( ${REALHOST_ROOT_LIMIT:-1200} + 30 )) "$here/make_root.sh" "$arch" "$root" || fail "no $arch Debian root"
  root=$(cd "$root" && pwd)
  if [ -n "$installed" ]; then
    plugin="$root/usr/lib/vst/Velmora.so"
    [ -f "$plugin" ] || fail "Velmora is not installed in $root (no /usr/lib/vst/Velmora.so)"
  fi
  # qemu-user is started directly with the root as its library prefix: it maps the
  # program's absolute paths (/usr/lib/ardour7, /usr/share/ardour7, ...) into the root,
  # and paths that exist only on this machine (the work folder, the plug-in) stay as they
  # are. Ardour starts no helper process here, so binfmt_misc is not needed.
  host=(env "${ardour_env[@]}" QEMU_LD_PREFIX="$root" "$qemu" ${cpu:+-cpu "$cpu"} -E LD_LIBRARY_PATH=/usr/lib/ardour7)
  ardour_root=$root
fi
ardour_dir=${ardour_root:-}/usr/lib/ardour7
version=$(cd "$ardour_dir" && ls -d ardour-[0-9]* 2>/dev/null | head -1)
say "host: ${version:-ardour} for $arch ($ardour_dir)${cpu:+ on a qemu $cpu}"

# ---- private folders, the plug-in and the export preset ----------------------------------
rm -rf "$work/home" "$work/vst" "$work/session" "$work/export" "$work/logs"
mkdir -p "$work/home/config/ardour7/export" "$work/home/cache" "$work/home/data" \
         "$work/vst" "$work/export" "$work/logs"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache" \
       XDG_DATA_HOME="$work/home/data" XDG_RUNTIME_DIR="$work/home"
unset DISPLAY WAYLAND_DISPLAY VST_PATH JACK_DEFAULT_SERVER
# The C library's own message when it aborts (heap corruption) goes to the log too.
export LIBC_FATAL_STDERR_=1
export LXVST_PATH="$work/vst"
[ -n "$installed" ] && unset LXVST_PATH
# No other plug-in folders, as far as the environment decides them (LV2, LADSPA); under
# qemu-user the root's own empty VST 3 folders (make_root.sh) stand in for this machine's.
mkdir -p "$work/no-plugins"
export LV2_PATH="$work/no-plugins" LADSPA_PATH="$work/no-plugins"
if [ "$format" = lv2 ]; then
  # On a tmpfs where there is one: a 32-bit program under qemu-user cannot list an ext4
  # folder (its 64-bit entry offsets do not fit), and would find no bundle in it.
  lv2_path=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "$work")/velmora-lv2-path.XXXXXX")
  ln -s "$plugin" "$lv2_path/velmora.lv2"
  export LV2_PATH="$lv2_path"
elif [ -n "$installed" ]; then
  say "Velmora as installed: $plugin, found on Ardour's default VST 2 path (no LXVST_PATH)"
else
  cp "$plugin" "$work/vst/Velmora.so"
  # Ardour ignores a cache entry for a library modified in the same second as the scan.
  touch -d "@$(( $(date +%s) - 10 ))" "$work/vst/Velmora.so"
fi
preset_id=5d3b7a52-7c1e-4f0e-9a8e-2f6c0b4d9e11
cp "$here/velmora-test-float.preset" "$work/home/config/ardour7/export/"

# Ardour's own complaints, for a failure report; the MP3 formats without an encoder are
# Debian's packaging, not a fault.
ardour_errors() {
  grep -aE '^\[ERROR\]|^\[WARNING\]|^Error|error|Assertion|corruption|free\(\)|malloc|Segmentation|terminate' "$1" \
    | grep -av 'encoder is not available' | tail -20
}

# run LABEL LOG COMMAND...: one Ardour process under the per-process limit. Ardour 7.3
# sometimes corrupts its heap in its export code and dies from it (seen just as often with
# no plug-in on the track); such a crash, recognised by its signal (SIGABRT from the C
# library's heap checks, or SIGSEGV), is reported and the process started again, at most
# twice. Anything else fails at once: an illegal instruction, for one, is code built for
# another processor than the one emulated, and would only happen again.
crashes=0
run() {
  local label=$1 log=$2 rc attempt t0; shift 2
  for attempt in 1 2 3; do
    t0=$(date +%s.%N)
    [ -n "${prepare_attempt:-}" ] && $prepare_attempt
    bounded "$run_limit" "$@" >"$log" 2>&1; rc=$?
    if [ $rc -eq 0 ] && grep -q '^VELMORA-STEP done' "$log"; then
      say "$label: $(elapsed "$t0") s"
      return 0
    fi
    if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
      ardour_errors "$log"; tail -5 "$log"
      fail "$label: time limit of $run_limit s reached (last step: $(grep '^VELMORA-STEP' "$log" | tail -1))"
    fi
    if [ $rc -eq $((128 + 6)) ] || [ $rc -eq $((128 + 11)) ] && ! grep -q '^Error:' "$log"; then
      crashes=$((crashes + 1))
      if grep -q '^VELMORA-STEP done' "$log"; then
        say "WARNING: $label: Ardour died from signal $((rc - 128)) while closing, after all its steps;" \
            "its own lines:"; ardour_errors "$log"
        say "$label: $(elapsed "$t0") s"
        return 0
      fi
      say "WARNING: $label: Ardour died from signal $((rc - 128)) at '$(grep '^VELMORA-STEP' "$log" | tail -1)'" \
          "(attempt $attempt); its own lines:"
      ardour_errors "$log"
      cp "$log" "$log.crash$attempt"
      continue
    fi
    say "$label: Ardour's own lines:"; ardour_errors "$log"; tail -5 "$log"
    if [ $rc -gt 128 ]; then
      local what="signal $((rc - 128))"
      [ $rc -eq $((128 + 4)) ] && what="SIGILL, an instruction the emulated ${cpu:-processor} does not have,"
      fail "$label: Ardour killed by $what at '$(grep '^VELMORA-STEP' "$log" | tail -1)'"
    fi
    fail "$label: exit status $rc at '$(grep '^VELMORA-STEP' "$log" | tail -1)'"
  done
  fail "$label: Ardour died three times"
}

# ---- 1: the scanner (VST 2; Ardour reads LV2 descriptions itself) -------------------------
if [ "$format" != lv2 ]; then
  scanned="$work/vst/Velmora.so"
  # Ardour keys its scan cache by the path it finds the library at: in the root, as the
  # emulated Ardour sees it.
  [ -n "$installed" ] && scanned=/usr/lib/vst/Velmora.so
  t0=$(date +%s.%N)
  bounded 120 "${host[@]}" "$ardour_dir"/ardour-vst-scanner -v -f "$scanned" \
      >"$work/logs/scan.log" 2>&1; rc=$?
  say "scanner: exit status $rc, $(elapsed "$t0") s"
  python3 "$here/check.py" scan "$work/logs/scan.log" || fail "the scanner did not accept Velmora"
fi

# ---- 2: create, record, export, save -----------------------------------------------------
# The take: 1.25 s of the backend's white noise, which leaves a steady second for the level
# and fit checks after the first quarter second. Every sample of it goes through the
# plug-in three times (monitored while recording, then each export), which is what the
# stage costs under emulation.
session="$work/session"
reset_session() { rm -rf "$session" "$work/export"/*; }
prepare_attempt=reset_session
run "session run 1 (create, record, export at 0 dB, save)" "$work/logs/create.log" \
  "${host[@]}" "$ardour_dir"/luasession "$here/create_session.lua" \
  "$session" velmora-test "$work/export" "$preset_id" 1.25 "Uniform White Noise" $format
prepare_attempt=
grep -a '^VELMORA ' "$work/logs/create.log" | sed 's/^VELMORA /  /'

# ---- 3: reload in a second process -----------------------------------------------------
# The session's own copies of Threshold and Mode are reset to their defaults first, so
# the saved values can only come back through the plug-in's state chunk (LV2: its saved
# port values).
cp "$session/velmora-test.ardour" "$work/logs/velmora-test.ardour.saved"
python3 "$here/check.py" prepare-reload "$session/velmora-test.ardour" $format || fail "saved session unusable"
run "session run 2 (load, read parameters, export at -30 dB)" "$work/logs/reload.log" \
  "${host[@]}" "$ardour_dir"/luasession "$here/reload_session.lua" \
  "$session" velmora-test "$work/export" "$preset_id"
grep -a '^VELMORA ' "$work/logs/reload.log" | sed 's/^VELMORA /  /'

# ---- 4: what Ardour read and rendered ----------------------------------------------------
python3 "$here/check.py" session "$arch" "$work/logs/create.log" "$work/logs/reload.log" "$session" "$work/export" \
  $format || { say "Ardour's own lines:"; ardour_errors "$work/logs/create.log"; ardour_errors "$work/logs/reload.log"; fail "checks"; }
[ $crashes -gt 0 ] && say "note: Ardour crashed $crashes time(s) by itself in this stage (see the warnings above)"
say "passed in $(elapsed "$stage_start") s"
