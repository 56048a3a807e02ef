#!/usr/bin/env bash
# The block kernel's real path and a pipeline model of it, on x86_64, armhf and arm64:
# builds the plug-in of a revision with line tables (-g; the code is the Release code),
# renders a case under qemu-user with bench/qemu_block_trace.c recording the executed
# blocks of the plug-in, and hands the trace to bench/pipeline.py (path statistics, the
# commonest frames P0 and P1, llvm-mca cycles per stereo frame and the dependency
# chains). See bench/README.md.
#
#   bench/pipeline.sh [--rev REV | --working-tree] [--label NAME] [--cases A,B,...]
#                     [--seconds S] [--targets "native armhf arm64 arm64-inorder"] [--jobs N]
#                     [--out FILE]
#                     [--native-flags FLAGS]   (the x86_64 build's CMAKE_CXX_FLAGS, default -g)
#
# Writes the result lines to FILE (default build/bench/pipeline/LABEL.txt) and prints
# them; the traces, the frames handed to llvm-mca (.s) and llvm-mca's reports stay in
# build/bench/pipeline/LABEL/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
base=$root/build/bench/pipeline
rev=HEAD
working_tree=0
label=
cases=moderate-compress-512,default-compress-512,hottest-compress-512
seconds=0.5
targets="native armhf arm64 arm64-inorder"
jobs=6
outfile=
native_flags=-g
while [ $# -gt 0 ]; do
  case "$1" in
    --rev) rev=$2; shift ;;
    --working-tree) working_tree=1 ;;
    --label) label=$2; shift ;;
    --cases) cases=$2; shift ;;
    --seconds) seconds=$2; shift ;;
    --targets) targets=$2; shift ;;
    --jobs) jobs=$2; shift ;;
    --out) outfile=$2; shift ;;
    --native-flags) native_flags=$2; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) echo "pipeline.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in llvm-mca-14 llvm-objdump-14 qemu-aarch64 qemu-arm qemu-x86_64 c++filt; do
  command -v "$tool" >/dev/null || { echo "pipeline.sh: $tool is missing (llvm-14, qemu-user)" >&2; exit 1; }
done

if [ $working_tree -eq 1 ]; then
  src=$root
  label=${label:-working-tree}
else
  sha=$(git -C "$root" rev-parse --verify "$rev^{commit}")
  label=${label:-$(git -C "$root" rev-parse --short "$sha")}
  src=$base/src-$label
  if [ "$(cat "$src/.revision" 2>/dev/null)" != "$sha" ]; then
    rm -rf "$src"
    mkdir -p "$src"
    git -C "$root" archive "$sha" | tar -x -C "$src"
    echo "$sha" >"$src/.revision"
  fi
fi
work=$base/$label
mkdir -p "$work"
outfile=${outfile:-$base/$label.txt}
log() { echo "=== pipeline ($label): $*" >&2; }

# The driver from this checkout for every revision measured, so that one host (and
# one set of cases) drives them all.
host_src=$root

build() {  # SRC DIR TARGET TARGETS...
  local s=$1 dir=$2 t=$3; shift 3
  local args=(-S "$s" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF
              -DVELMORA_BUILD_TOOLS=OFF -DVELMORA_BUILD_BENCH=OFF)
  if [ "$t" = native ]; then
    args+=("-DCMAKE_CXX_FLAGS=$native_flags")
  else
    # The toolchain's own flags stay (they come in through CMAKE_CXX_FLAGS_INIT).
    args+=(-DCMAKE_TOOLCHAIN_FILE="$s/cmake/toolchains/$t.cmake" "-DCMAKE_CXX_FLAGS_RELEASE=-O3 -DNDEBUG -g")
  fi
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$s" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake "${args[@]}" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
  ninja -C "$dir" -j "$jobs" "$@" >"$dir.build.log" 2>&1 || { tail -30 "$dir.build.log"; exit 1; }
}
gcc -shared -fPIC -O2 -Wall -Wextra -o "$base/qemu_block_trace.so" "$root/bench/qemu_block_trace.c"

jobfile=$work/jobs.txt
: >"$jobfile"
rm -f "$work"/trace.*.result "$work"/*.built
# arm64 chooses its kernel by the core: "arm64" is traced as a Cortex-A72 runs it,
# "arm64-inorder" as a Cortex-A53 does (the same build), labelled LABEL-inorder.
for t in $targets; do
  b=${t%-inorder}
  tag=$label
  if [ ! -f "$work/$b.built" ]; then
    log "building $b"
    build "$src" "$work/$b" "$b" Velmora
    native_flags=-g build "$host_src" "$work/host-$b" "$b" velmora-bench-render
    touch "$work/$b.built"
  fi
  case $t in
    native) run=(qemu-x86_64 -cpu Haswell) ; pt=x86_64 ;;  # a processor with FMA: the FMA kernel
    armhf) run=(qemu-arm -L /usr/arm-linux-gnueabihf) ; pt=armhf ;;
    arm64) run=(qemu-aarch64 -L /usr/aarch64-linux-gnu -cpu cortex-a72) ; pt=arm64 ;;
    arm64-inorder) run=(qemu-aarch64 -L /usr/aarch64-linux-gnu -cpu cortex-a53) ; pt=arm64 ; tag=$label-inorder ;;
  esac
  for c in ${cases//,/ }; do
    trace=$work/trace.$t.$c
    echo "${run[*]} -plugin $base/qemu_block_trace.so,lib=Velmora.so,out=$trace -d plugin -D $trace.log \
$work/host-$b/velmora-bench-render --plugin $work/$b/Velmora.so --case $c --seconds $seconds --no-checksum \
>$trace.out 2>$trace.err && python3 $root/bench/pipeline.py --target $pt --library $work/$b/Velmora.so \
--trace $trace --frames \$(sed -n 's/.* frames=\([0-9]*\).*/\1/p' $trace.out) --case $c --label $tag \
--source $src --out $work/mca >$trace.result 2>$trace.result.err; rm -f $trace.seq" >>"$jobfile"
  done
done
log "tracing and modelling: $(wc -l <"$jobfile") runs, $jobs at a time"
xargs -P "$jobs" -d '\n' -n 1 bash -c <"$jobfile" || echo "pipeline.sh: some runs failed (see $work/*.err)" >&2
cat "$work"/trace.*.result >"$outfile"
cat "$outfile"
