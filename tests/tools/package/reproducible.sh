#!/usr/bin/env bash
# Two build trees of the same checkout, in folders of different names and depths, built
# at different times under a different umask, time zone and locale, must give the same
# bytes: the VST 2 library, the LV2 bundle's library, velmora-render and the Debian
# package (x86_64; the ARM trees are built by the same rules).
#
#   tests/tools/package/reproducible.sh WORK_DIR [FIRST_TREE]
#
# FIRST_TREE (tests/run-all.sh gives build/native, built already, its package made by
# tests/tools/package/run.sh into dist/) is the first tree instead of a fresh one; the
# second is then built under a umask, time zone and locale other than this shell's.
set -uo pipefail
work=${1:?usage: reproducible.sh WORK_DIR [FIRST_TREE]}
first_tree=${2:-}
source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
say() { echo "reproducible: $*"; }
fail() { say "FAILED: $*"; exit 1; }
jobs=$(nproc)

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
trees=("$work/a" "$work/second/tree-with-a-longer-name")
dists=("${trees[0]}/dist" "${trees[1]}/dist")
build_tree() {  # build_tree DIR: configure and make the package, the tests left out
  cmake -S "$source_dir" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_DIST_DIR="$1/dist" \
        >"$1.log" 2>&1 \
    && cmake --build "$1" -j "$jobs" --target deb >>"$1.log" 2>&1 \
    || { tail -20 "$1.log"; fail "building $1"; }
}
mkdir -p "${trees[@]}"
t0=$(date +%s)
if [ -n "$first_tree" ]; then
  first_tree=$(cd "$first_tree" && pwd) || fail "no tree $2"
  first_debs=("$source_dir"/dist/velmora_*_amd64.deb)
  [ -f "$first_tree/Velmora.so" ] && [ -f "${first_debs[0]}" ] || fail "$first_tree is not built, or has no package in dist/"
  trees[0]=$first_tree
  dists[0]=$source_dir/dist  # where the first tree's build put its package
  second_umask=077; [ "$(umask)" = 0077 ] && second_umask=022
  second_tz=Pacific/Chatham; [ "${TZ:-}" = Pacific/Chatham ] && second_tz=UTC
  second_locale=C.UTF-8; [ "${LC_ALL:-}" = C.UTF-8 ] && second_locale=C
  (umask $second_umask; TZ=$second_tz LC_ALL=$second_locale build_tree "${trees[1]}") || exit 1
  say "one tree built in $(( $(date +%s) - t0 )) s; the first is $first_tree (umask $(umask), TZ ${TZ:-unset}, LC_ALL ${LC_ALL:-unset}), the second built under umask $second_umask, TZ $second_tz, LC_ALL $second_locale"
else
  (umask 022; TZ=UTC LC_ALL=C build_tree "${trees[0]}") || exit 1
  sleep 1  # so that a time stamp taken from the clock cannot agree by chance
  (umask 077; TZ=Pacific/Chatham LC_ALL=C.UTF-8 build_tree "${trees[1]}") || exit 1
  say "two trees built in $(( $(date +%s) - t0 )) s"
fi

# What is compared: every ELF file the package installs, as built (unstripped) in each
# tree, then the package itself; a differing package names its differing members.
different=0
compare() {  # compare LABEL FILE_A FILE_B
  if [ ! -f "$2" ] || [ ! -f "$3" ]; then say "$1: missing ($2, $3)"; different=1; return; fi
  if cmp -s "$2" "$3"; then say "$1: same bytes ($(stat -c %s "$2") bytes)"
  else say "$1: DIFFERENT"; different=1; fi
}
# The files are listed from the second tree, which holds only what the package needs (the
# first may hold the test suite's libraries too).
built=()
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  case "$f" in */CMakeFiles/*|*/package/*) continue ;; esac
  built+=("${f#"${trees[1]}"/}")
done < <(find "${trees[1]}" -maxdepth 3 -type f \( -name '*.so' -o -name velmora-render \) -print0 | sort -z)
[ ${#built[@]} -ge 2 ] || fail "the second tree has no plug-in or velmora-render"
for f in "${built[@]}"; do compare "$f" "${trees[0]}/$f" "${trees[1]}/$f"; done

debs=("${dists[1]}"/velmora_*_amd64.deb)
[ -f "${debs[0]}" ] || fail "no package in ${dists[1]}"
name=$(basename "${debs[0]}")
compare "$name" "${dists[0]}/$name" "${dists[1]}/$name"
if ! cmp -s "${dists[0]}/$name" "${dists[1]}/$name"; then
  for t in 0 1; do
    mkdir -p "$work/contents$t"
    dpkg-deb -R "${dists[$t]}/$name" "$work/contents$t" 2>/dev/null
    dpkg-deb -c "${dists[$t]}/$name" >"$work/listing$t" 2>/dev/null
  done
  diff "$work/listing0" "$work/listing1" | head -20
  diff -rq "$work/contents0" "$work/contents1" | head -20
fi
[ $different -eq 0 ] || fail "the two trees differ"
say "passed"
