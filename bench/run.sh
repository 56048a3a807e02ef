#!/usr/bin/env bash
# The benchmark run: builds the plug-in as it is now and as it was at the baseline
# revision, for x86_64, armhf and arm64, and measures both in one run:
#   - checksums of the 60 s benchmark programme, every case, current vs baseline;
#   - whole-plug-in timing (real-time factor, ns per stereo frame), interleaved runs;
#   - per-component timings (bench_model_bench);
#   - instructions per stereo frame: callgrind on x86_64, qemu-user guest counts on
#     armhf and arm64 (differential: two render lengths, the difference divided);
#   - data-cache misses (cachegrind, ARM-like cache configurations);
#   - the peers (LSP and ZAM compressors and limiters) on the same programme;
#   - the kernel's traced path and its llvm-mca cycles per stereo frame (bench/pipeline.sh);
# then prints the tables (bench/summarise.py). See bench/README.md.
#
#   bench/run.sh [--quick] [--reps N] [--seconds S] [--baseline REV] [--current REV]
#                [--working-tree] [--jobs N] [--no-install] [--skip-build] [--no-pipeline]
#
# "Current" is the committed HEAD (or --current REV), exported from git, so that edits
# in progress in the checkout are not measured; --working-tree builds the checkout as
# it is instead.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/bench
baseline_rev=26d7195
current_rev=HEAD
working_tree=0
reps=5
seconds=60
count_short=1
count_long=2
jobs=$(nproc)
install=1
build=1
pipeline=1
# The baseline's x86_64 build inlines the fused multiply-add, as the current build's
# dispatched kernel does: without it every fused step of that revision is a call to
# the C library's fma, which is not the arithmetic being compared. The ARM builds take
# each revision's toolchain flags (both inline fma: VFPv4 on armhf, ARMv8-A on arm64).
baseline_native_flags="-g -march=x86-64-v3"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) reps=1; seconds=10; count_short=0.5; count_long=1 ;;
    --reps) reps=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --baseline) baseline_rev=$2; shift ;;
    --current) current_rev=$2; shift ;;
    --working-tree) working_tree=1 ;;
    --jobs) jobs=$2; shift ;;
    --no-install) install=0 ;;
    --skip-build) build=0 ;;
    --no-pipeline) pipeline=0 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

log() { echo "=== $*" >&2; }
started=$(date +%s)

# --- Packages: the build's own (tools/install-deps.sh), then the measuring tools and
# the peers, when missing -----------------------------------------------------------
if [ $install -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
  "$root/tools/install-deps.sh"
fi
packages=(cmake ninja-build g++ gcc python3 crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user
          libbenchmark-dev valgrind lsp-plugins-vst zam-plugins)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ $install -eq 1 ] && [ "$(id -u)" -eq 0 ]; then
    log "installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "run.sh: missing packages (the steps needing them are skipped): ${missing[*]}" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
  fi
fi
have() { command -v "$1" >/dev/null 2>&1; }

# --- Sources and builds ---------------------------------------------------------------
# Sources exported from git (nothing in the checkout or its index changes).
export_rev() {  # REV DIR
  local sha
  sha=$(git -C "$root" rev-parse --verify "$1^{commit}")
  if [ "$(cat "$2/.revision" 2>/dev/null)" != "$sha" ]; then
    log "exporting $1 ($(git -C "$root" log -1 --format='%h %s' "$sha" | cut -c1-70)) to $2"
    rm -rf "$2"
    mkdir -p "$2"
    git -C "$root" archive "$sha" | tar -x -C "$2"
    echo "$sha" >"$2/.revision"
  fi
}
mkdir -p "$out"
baseline_src=$out/baseline-src
export_rev "$baseline_rev" "$baseline_src"
if [ $working_tree -eq 1 ]; then
  current_src=$root
  current_desc="working tree of $(git -C "$root" log -1 --format='%h' HEAD) (with uncommitted changes, if any)"
else
  current_src=$out/current-src
  export_rev "$current_rev" "$current_src"
  current_desc=$(git -C "$root" log -1 --format='%h %s' "$current_rev" | cut -c1-90)
fi
baseline_desc=$(git -C "$root" log -1 --format='%h %s' "$baseline_rev" | cut -c1-90)

targets=(native)
for t in armhf arm64; do
  [ -f "$root/cmake/toolchains/$t.cmake" ] && targets+=("$t")
done
qemu_bin() { case "$1" in armhf) echo qemu-arm ;; arm64) echo qemu-aarch64 ;; esac; }
qemu_root() { case "$1" in armhf) echo /usr/arm-linux-gnueabihf ;; arm64) echo /usr/aarch64-linux-gnu ;; esac; }

# configure SRC BUILD TARGET [extra cmake args]
configure() {
  local src=$1 dir=$2 t=$3; shift 3
  # A tree configured from another source directory starts again.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  local args=(-S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
              -DVELMORA_BUILD_TOOLS=OFF)
  if [ "$t" = native ]; then
    # Line tables for the cache attribution; the code is the Release code.
    args+=(-DCMAKE_CXX_FLAGS=-g -DVELMORA_BUILD_BENCH=ON)
  else
    args+=(-DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/$t.cmake" -DVELMORA_BUILD_BENCH=OFF)
  fi
  cmake "${args[@]}" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
}

# build DIR TARGET...: fails the run when the plug-in does not build.
build_targets() {
  local dir=$1; shift
  ninja -C "$dir" -j "$jobs" "$@" >"$dir.build.log" 2>&1 || { tail -40 "$dir.build.log"; exit 1; }
}
if [ $build -eq 1 ]; then
  for t in "${targets[@]}"; do
    log "building the host, current and baseline ($t)"
    # The host from the current revision (from this checkout when that revision has
    # none); the plug-ins from their revisions.
    host_src=$current_src
    [ -f "$current_src/bench/render_driver.cpp" ] || host_src=$root
    configure "$host_src" "$out/host-$t" "$t"
    build_targets "$out/host-$t" velmora-bench-render
    configure "$current_src" "$out/$t" "$t"
    build_targets "$out/$t" Velmora
    if [ "$t" = native ]; then
      configure "$baseline_src" "$out/baseline-$t" "$t" "-DCMAKE_CXX_FLAGS=$baseline_native_flags"
    else
      configure "$baseline_src" "$out/baseline-$t" "$t"
    fi
    build_targets "$out/baseline-$t" Velmora
    if [ "$t" = native ]; then
      # The model benchmark of each revision, where it has one that builds.
      for d in "$out/$t" "$out/baseline-$t"; do
        ninja -C "$d" -j "$jobs" bench_model_bench >>"$d.build.log" 2>&1 || echo "run.sh: no bench_model_bench in $d" >&2
      done
    fi
  done
  gcc -shared -fPIC -O2 -Wall -Wextra -o "$out/qemu_insn_count.so" "$root/bench/qemu_insn_count.c"
fi

driver() { echo "$out/host-$1/velmora-bench-render"; }  # one host for both, every target
plugin() { if [ "$2" = current ]; then echo "$out/$1/Velmora.so"; else echo "$out/baseline-$1/Velmora.so"; fi; }

results=$out/results
rm -rf "$results"
mkdir -p "$results/jobs"
raw=$results/raw.txt
{
  echo "kind=info what=current desc=\"$current_desc\""
  echo "kind=info what=baseline desc=\"$baseline_desc (x86_64: $baseline_native_flags)\""
  echo "kind=info what=machine desc=\"$(uname -m), $(nproc) cores, $(sed -n 's/^model name[^:]*: //p' /proc/cpuinfo | head -1)\""
} >"$raw"
cases=$("$(driver native)" --help | sed -n 's/^cases: //p')
echo "kind=info what=sizing desc=\"$("$(driver native)" --help | sed -n 's/^sizing cases: //p')\"" >>"$raw"

# Runs the commands in the named file, one a line, $jobs at a time (for the
# deterministic counts only; timings run one at a time).
run_parallel() { xargs -P "$jobs" -d '\n' -n 1 bash -c <"$1"; }

# --- Timing: every case, current and baseline interleaved -----------------------------
log "timing: $reps x ${seconds}s of every case, current and baseline interleaved"
for rep in $(seq 1 "$reps"); do
  for c in $cases; do
    order="current baseline"
    [ $((rep % 2)) -eq 0 ] && order="baseline current"
    for v in $order; do
      line=$("$(driver native)" --plugin "$(plugin native $v)" --case "$c" --seconds "$seconds" --label "$v")
      echo "kind=time target=x86_64 version=$v rep=$rep $line" >>"$raw"
    done
  done
done

# --- Peers: the same programme, 512-frame blocks -------------------------------------
# name|library|settings (parameter name=value, by the plug-in's own names)|Velmora case to compare with
peers=(
  "LSP Compressor Stereo|/usr/lib/vst/lsp-plugins/compressor-stereo.so||moderate-compress-512"
  "LSP Limiter Stereo (Full x2 oversampling)|/usr/lib/vst/lsp-plugins/limiter-stereo.so|ovs=display:Full x2|moderate-limit-512"
  "ZamCompX2|/usr/lib/vst/ZamCompX2-vst.so||moderate-compress-512"
  "ZaMaximX2|/usr/lib/vst/ZaMaximX2-vst.so||moderate-limit-512"
)
peer_label() { echo "peer-$(echo "$1" | tr -c 'A-Za-z0-9\n' '-')"; }
log "peers: $reps x ${seconds}s each"
for rep in $(seq 1 "$reps"); do
  for entry in "${peers[@]}"; do
    IFS='|' read -r name lib setting against <<<"$entry"
    if [ ! -f "$lib" ]; then
      [ "$rep" -eq 1 ] && echo "run.sh: $lib not found, peer skipped" >&2
      continue
    fi
    args=(--plugin "$lib" --seconds "$seconds" --block 512 --label "$(peer_label "$name")")
    [ -n "$setting" ] && args+=(--param "$setting")
    if line=$(timeout 300 "$(driver native)" "${args[@]}" 2>/dev/null); then
      echo "kind=peer name=\"$name\" against=$against rep=$rep $line" >>"$raw"
    else
      echo "run.sh: $name failed to render" >&2
    fi
  done
done

# --- Per-component timings --------------------------------------------------------------
log "per-component timings"
filter='BM_CellStep/level_pct:(50|100)/threshold_dB:(20|40)$|BM_TransferStep/level_pct:(50|100)/threshold_dB:(0|20|40)$|BM_OversamplerFilters'
for v in current baseline; do
  dir=$out/native; [ $v = baseline ] && dir=$out/baseline-native
  if [ -x "$dir/bench/bench_model_bench" ]; then
    "$dir/bench/bench_model_bench" --benchmark_filter="$filter" --benchmark_min_time=0.3 \
      --benchmark_format=json >"$results/components-$v.json" 2>/dev/null || true
  fi
done

# --- Instruction counts (deterministic, in parallel) -------------------------------------
# Each case renders count_short and count_long seconds from one programme of
# count_long seconds; the difference over the frame difference is the per-frame cost.
jobfile=$results/count-jobs.txt
: >"$jobfile"
for v in current baseline; do
  for c in $cases; do
    for s in $count_short $count_long; do
      common="--plugin $(plugin native $v) --case $c --seconds $s --programme-seconds $count_long --no-checksum --label $v"
      tag=$v.$c.$s
      if have valgrind; then
        echo "valgrind --tool=callgrind --callgrind-out-file=/dev/null $(driver native) $common \
>$results/jobs/callgrind.$tag.out 2>$results/jobs/callgrind.$tag.err" >>"$jobfile"
        for ll in 1048576 524288; do
          case "$c" in *-512) ;; *) continue ;; esac  # the block size barely matters to the cache
          echo "valgrind --tool=cachegrind --cache-sim=yes --I1=49152,3,64 --D1=32768,2,64 --LL=$ll,16,64 \
--cachegrind-out-file=$results/jobs/cachegrind.$ll.$tag.cg $(driver native) $common \
>$results/jobs/cachegrind.$ll.$tag.out 2>$results/jobs/cachegrind.$ll.$tag.err" >>"$jobfile"
        done
      fi
      for t in armhf arm64; do
        [ -x "$(driver $t)" ] && have "$(qemu_bin $t)" || continue
        echo "$(qemu_bin $t) -L $(qemu_root $t) -plugin $out/qemu_insn_count.so -d plugin \
-D $results/jobs/qemu.$t.$tag.log $(driver $t) --plugin $(plugin $t $v) --case $c --seconds $s \
--programme-seconds $count_long --no-checksum --label $v >$results/jobs/qemu.$t.$tag.out" >>"$jobfile"
      done
      # x86_64 on a processor without fused multiply-add (qemu's Westmere model), where
      # std::fma is the C library's software path; 512-frame cases, the current build
      # only (the baseline's is built for x86-64-v3).
      case "$v.$c" in
        current.*-512)
          have qemu-x86_64 && echo "qemu-x86_64 -cpu Westmere -plugin $out/qemu_insn_count.so -d plugin \
-D $results/jobs/qemu.x86_64-nofma.$tag.log $(driver native) $common >$results/jobs/qemu.x86_64-nofma.$tag.out" >>"$jobfile" ;;
      esac
    done
  done
done
# The peers' x86_64 instructions per frame, the same way.
if have valgrind; then
  for entry in "${peers[@]}"; do
    IFS='|' read -r name lib setting against <<<"$entry"
    [ -f "$lib" ] || continue
    label=$(peer_label "$name")
    for s in $count_short $count_long; do
      args=(--plugin "$lib" --seconds "$s" --programme-seconds "$count_long" --block 512 --no-checksum --label "$label")
      [ -n "$setting" ] && args+=(--param "$setting")
      echo "valgrind --tool=callgrind --callgrind-out-file=/dev/null $(driver native) $(printf '%q ' "${args[@]}") \
>$results/jobs/callgrind.$label.programme.$s.out 2>$results/jobs/callgrind.$label.programme.$s.err" >>"$jobfile"
    done
  done
fi
log "instruction counts and cache simulation: $(wc -l <"$jobfile") runs, $jobs at a time"
run_parallel "$jobfile" || echo "run.sh: some counting runs failed (see $results/jobs)" >&2

# Collects the counts into the raw file.
for f in "$results"/jobs/*.out; do
  base=$(basename "$f" .out)
  IFS=. read -r tool rest <<<"$base"
  line=$(grep '^label=' "$f" || true)
  [ -n "$line" ] || continue
  case "$tool" in
    callgrind)
      n=$(sed -n 's/.*Collected : *\([0-9]*\).*/\1/p' "${f%.out}.err")
      echo "kind=count target=x86_64 insns=$n $line" >>"$raw" ;;
    qemu)
      t=$(echo "$base" | cut -d. -f2)
      n=$(sed -n 's/^guest_insns \([0-9]*\)/\1/p' "${f%.out}.log")
      echo "kind=count target=$t insns=$n $line" >>"$raw" ;;
    cachegrind)
      ll=$(echo "$base" | cut -d. -f2)
      cg=${f%.out}.cg
      # Totals and the per-file:function rows, in the order Ir Dr D1mr DLmr.
      cg_annotate --auto=no --show=Ir,Dr,D1mr,DLmr --threshold=0 "$cg" 2>/dev/null \
        | sed 's/( *[0-9.]*%)//g' >"${f%.out}.annotate" || true
      echo "kind=cache ll=$ll annotate=${f%.out}.annotate $line" >>"$raw" ;;
  esac
done

# --- The traced path and the pipeline model (current and baseline) ----------------------
if [ $pipeline -eq 1 ]; then
  log "traced path and llvm-mca (bench/pipeline.sh)"
  if [ $working_tree -eq 1 ]; then current_arg=(--working-tree); else current_arg=(--rev "$current_rev"); fi
  for v in current baseline; do
    if [ $v = current ]; then args=("${current_arg[@]}"); else args=(--rev "$baseline_rev" --native-flags "$baseline_native_flags"); fi
    "$root/bench/pipeline.sh" "${args[@]}" --label $v --jobs "$jobs" --out "$results/pipeline-$v.txt" \
      >/dev/null 2>"$results/pipeline-$v.err" || echo "run.sh: pipeline ($v) failed, see $results/pipeline-$v.err" >&2
    cat "$results/pipeline-$v.txt" >>"$raw" 2>/dev/null || true
  done
fi

log "done in $(( $(date +%s) - started )) s; raw results in $raw"
python3 "$root/bench/summarise.py" "$results" "$seconds" | tee "$results/summary.txt"
# Each run's summary is kept, named by time and the revision measured.
mkdir -p "$out/summaries"
cp "$results/summary.txt" "$out/summaries/$(date -u +%Y%m%dT%H%MZ)-$(echo "$current_desc" | cut -d' ' -f1).txt"
