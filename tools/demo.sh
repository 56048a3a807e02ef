#!/usr/bin/env bash
# The main job: builds every target (native, armhf, arm64) and the two deliverables,
# then renders the generated demo programme through the plug-in in both modes with
# velmora-render, printing its summaries. The results land in demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
for preset in native armhf arm64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
tools/dist.sh
build/native/velmora-render --demo demo
