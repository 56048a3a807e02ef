#!/usr/bin/env bash
# Builds the two deliverables and puts them side by side:
#   dist/velmora-armhf/Velmora.so  and  dist/velmora-arm64/Velmora.so
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
for target in armhf arm64; do
  cmake --preset "$target" >/dev/null
  cmake --build --preset "$target" --target Velmora
  mkdir -p "dist/velmora-$target"
  cp "build/$target/Velmora.so" "dist/velmora-$target/Velmora.so"
  tests/check_library.sh "dist/velmora-$target/Velmora.so" "$([ "$target" = armhf ] && echo ARM || echo AArch64)"
done
ls -l dist/velmora-*/Velmora.so
