#!/usr/bin/env bash
# Builds the two deliverables and puts them side by side, each the VST 2 library and
# the LV2 bundle:
#   dist/velmora-armhf/Velmora.so  dist/velmora-armhf/velmora.lv2/
#   dist/velmora-arm64/Velmora.so  dist/velmora-arm64/velmora.lv2/
# and the Debian packages of all three targets, dist/velmora_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
for target in armhf arm64; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" --target Velmora velmora_lv2
  mkdir -p "dist/velmora-$target"
  cp "build/$target/Velmora.so" "dist/velmora-$target/Velmora.so"
  rm -rf "dist/velmora-$target/velmora.lv2"
  cp -r "build/$target/bundles/velmora.lv2" "dist/velmora-$target/velmora.lv2"
  machine=$([ "$target" = armhf ] && echo ARM || echo AArch64)
  tests/check_library.sh "dist/velmora-$target/Velmora.so" "$machine"
  tests/check_library.sh "dist/velmora-$target/velmora.lv2/velmora.so" "$machine" lv2_descriptor
done
for target in native armhf arm64; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" --target deb
done
ls -l dist/velmora-*/Velmora.so dist/velmora-*/velmora.lv2/* dist/velmora_*.deb
